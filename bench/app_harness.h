// What the benchmarks that drive the real program share: a fresh home with the stand-in engine's
// world and a signed-in account, and `ferryline --listen` started in it, called over HTTP and
// measured through /proc.
#pragma once
#include <signal.h>
#include <sys/wait.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/db/db.h"
#include "core/db/init.h"
#include "core/db/settings.h"
#include "tdl/client.h"
#include "bench/bench_util.h"
#include "bench/must.h"

namespace bench {

using json = nlohmann::json;

// `ferryline --listen` in the current HOME.
struct App {
  pid_t pid = -1;
  int port = 0;
  std::string token = "bench-app-token-0123456789abcdef0123";
  Clock::time_point started;
  std::thread drain;  // copies the console after the start line to the log

  json call(const std::string& name, const json& args, double* took = nullptr) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(600, 0);
    auto t0 = Clock::now();
    auto r = c.Post("/call/" + name, {{"X-Ferry-Token", token}}, args.dump(), "application/json");
    if (took) *took = ms(Clock::now() - t0);  // the answer received; the page's own parse is not counted
    if (!r) return json();
    return json::parse(r->body, nullptr, false);
  }
  // The result of a call, or null.
  json result(const std::string& name, const json& args) const {
    json r = call(name, args);
    return r.is_object() && r.contains("result") ? r["result"] : json();
  }

  int64_t peakKB() const { return procValue(pid, "status", "VmHWM:"); }
  int64_t rssAnonKB() const { return procValue(pid, "status", "RssAnon:"); }
  int64_t readBytes() const { return procValue(pid, "io", "rchar:"); }

  // Starts the program and returns once its start line is out (the shell is ready: every start-up
  // step has run), or after 120 s; the time from the spawn to that line in *readyMs.
  bool start(const std::string& program, const std::string& logPath, double* readyMs = nullptr) {
    port = freePort();
    setenv("FERRYLINE_TOKEN", token.c_str(), 1);
    int fd = -1;
    started = Clock::now();
    pid = spawnWith({program, "--listen", "127.0.0.1:" + std::to_string(port)}, logPath, &fd);
    if (pid <= 0 || fd < 0) return false;
    std::string seen;
    bool ready = false;
    char buf[4096];
    while (!ready) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, size_t(n));
      ready = seen.find("listening on ") != std::string::npos;
    }
    if (readyMs) *readyMs = ms(Clock::now() - started);
    drain = std::thread([fd, logPath, seen] {
      std::ofstream log(logPath, std::ios::binary);
      log << seen;
      char b[65536];
      for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) log.write(b, n).flush();
      close(fd);
    });
    return ready;
  }

  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    if (drain.joinable()) drain.join();
  }
};

// A fresh home folder (HOME and TMPDIR; no XDG folders), its database opened in this process with
// the download folder set. The folder is listed in *homes for removal at the end.
inline std::string freshHome(const std::string& tag, std::vector<std::string>* homes) {
  // Below the temporary folder the benchmark started with (TMPDIR becomes the home).
  static const std::string base = fs::temp_directory_path().string();
  std::string home = base + "/ferry-bench-" + tag + "-" + std::to_string(getpid());
  fs::remove_all(home);
  fs::create_directories(home);
  homes->push_back(home);
  setenv("HOME", home.c_str(), 1);
  setenv("TMPDIR", home.c_str(), 1);
  for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) unsetenv(v);
  ferry::database::setHandle(nullptr);
  must(ferry::database::InitDB(), "InitDB");
  must(ferry::database::SaveConfig("downloadPath", home + "/dl"), "SaveConfig");
  return home;
}

// The stand-in engine's world: one account (alice), one chat of `count` generated messages of
// `size` bytes each; `controls` as the engine reads them. Written whole before it replaces the
// last one, so an engine command never reads half a world.
inline void writeWorld(const std::string& home, int64_t chat, int count, int size, const json& controls = json()) {
  json w = {{"speed", "unlimited"},
            {"accounts", {{{"key", "alice"}, {"phone", "+1 555 0100"}, {"code", "12345"}, {"user_id", 7012345601}}}},
            {"chats",
             {{{"id", chat},
               {"title", "Bench"},
               {"type", "group"},
               {"generate",
                {{"count", count}, {"first_id", 1}, {"size", size}, {"name", "f_{id}.bin"}, {"text", "m {id}"}}}}}}};
  if (!controls.is_null()) w["controls"] = controls;
  std::string path = home + "/world.json";
  std::ofstream(path + ".new") << w.dump();
  fs::rename(path + ".new", path);
  setenv("FERRY_SIM_WORLD", path.c_str(), 1);
}

// The engine's session of namespace `ns` (signed in as alice) and its account row; the account id.
inline int64_t signIn(const std::string& engine, const std::string& ns) {
  auto c = std::make_shared<ferry::tdl::Client>(engine);
  c->Run({"login", "-n", ns, "-T", "code", "--phone", "+1 555 0100"}, nullptr);
  c->Run({"login", "-n", ns, "-T", "code", "--code", "12345"}, nullptr);
  int64_t id = 0;
  must(ferry::database::handle()->insert(
           "INSERT INTO accounts (namespace, name, status, is_current) VALUES (?, 'b', 'active', 1)", {ns}, &id),
       "insert account");
  return id;
}

// The text of one column of a task row, read through `db`.
inline std::string taskColumn(ferry::database::Db& db, const std::string& taskId, const char* column) {
  std::vector<ferry::database::Row> rows;
  must(db.query(std::string("SELECT ") + column + " AS v FROM download_tasks WHERE task_id = ?", {taskId}, rows),
       "query");
  return rows.empty() ? "" : rows[0].text("v");
}

inline bool working(const std::string& s) {
  return s == "downloading" || s == "checking_comments" || s == "pending" || s == "preparing";
}

// Waits until the task has left the working statuses, or `limit` passed; its status then. With
// `from` (a task being resumed), the task must first leave that status, within a minute.
inline std::string waitTaskEnd(ferry::database::Db& db, const std::string& taskId, const std::string& from = "",
                               std::chrono::seconds limit = std::chrono::seconds(1800)) {
  auto start = Clock::now();
  bool left = from.empty();
  std::string s;
  while (Clock::now() - start < limit) {
    s = taskColumn(db, taskId, "status");
    left = left || s != from;
    if (!left && Clock::now() - start > std::chrono::minutes(1)) return s + " (never left it)";
    if (left && !s.empty() && !working(s)) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return s + " (did not end within " + std::to_string(limit.count()) + " s)";
}

// The engine and the program: the build's own, FERRY_BENCH_ENGINE and FERRY_BENCH_APP override.
struct Programs {
  std::string engine, app;
  bool ok() const { return !engine.empty() && fs::exists(engine) && !app.empty() && fs::exists(app); }
};
// False, said on standard output, when the benchmark `name` lacks one of them.
inline bool findPrograms(const char* name, Programs* p) {
  *p = {FERRY_ENGINE_PATH, FERRY_APP_PATH};
  if (const char* e = std::getenv("FERRY_BENCH_ENGINE")) p->engine = e;
  if (const char* e = std::getenv("FERRY_BENCH_APP")) p->app = e;
  if (!p->ok()) std::printf("%s: no engine or program (FERRY_BENCH_ENGINE, FERRY_BENCH_APP)\n", name);
  return p->ok();
}

}  // namespace bench
