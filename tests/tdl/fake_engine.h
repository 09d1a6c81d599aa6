// A temporary HOME and small shell scripts standing in for the engine where a test needs output
// timing the stand-in engine does not offer (split reads, silence, echoing its arguments).
#pragma once
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/i18nmsg/i18nmsg.h"
#include "tdl/client.h"
#include "tdl/login.h"
#include "tests/support/wait.h"
#include "tests/support/temp_dir.h"

namespace ferry::testing {

using namespace std::chrono_literals;

inline std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string keyOf(const Err& e) {
  auto m = i18nmsg::asError(e);
  return m ? m->key() : errText(e);
}

// Polls until pred holds or the limit (where a hang is caught) has passed.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kHangLimit) {
  return waitUntil(pred, limit);
}

// True once the process is gone and reaped (a zombie still answers signal 0).
inline bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Shuts the client down when it goes out of scope. Declared after a run started on another thread, it
// ends the run's engines before the run is waited for, whatever the outcome of the case.
struct ShutdownAtEnd {
  std::shared_ptr<tdl::Client> client;
  ~ShutdownAtEnd() { client->Shutdown(); }
};

// Short delays for every sign-in run.
inline void fastLoginTimings(std::chrono::nanoseconds probeLimit = 1500ms) {
  tdl::LoginTimings t;
  t.desktopPreDelay = t.desktopRunDelay = t.logoutDelay = 0ns;
  t.ptyStartDelay = 20ms;
  t.choiceAnswerDelay = 30ms;
  t.logoutAnswerDelay = 20ms;
  t.probeLimit = probeLimit;
  t.readerDrainGrace = 300ms;
  tdl::setLoginTimings(t);
}

class FakeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = ferry::testing::makeTempDir("ferry-acct-");
    setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR", "TDL_PROXY",
                          "TDL_RECONNECT_TIMEOUT", "TDL_NO_OUTPUT_TIMEOUT"})
      unsetenv(v);
    fastLoginTimings();
  }
  void TearDown() override {
    tdl::setTimings(tdl::Timings{});
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  // A client whose engine is the given shell script body (bash).
  std::shared_ptr<tdl::Client> engine(const std::string& body) {
    std::string path = home + "/engine" + std::to_string(++n_) + ".sh";
    std::ofstream(path) << "#!/bin/bash\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return std::make_shared<tdl::Client>(path);
  }
  pid_t pidFrom(const std::string& file) {
    pid_t pid = 0;
    eventually([&] { return !readFile(file).empty(); });
    std::istringstream(readFile(file)) >> pid;
    return pid;
  }

  std::string home;

 private:
  int n_ = 0;
};

}  // namespace ferry::testing
