// The bridge against the stand-in engine: runner, export, download in both modes, controls.
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/i18nmsg/i18nmsg.h"
#include "platform/process.h"
#include "tdl/client.h"
#include "tests/support/wait.h"
#include "platform/folders.h"
#include "tests/support/temp_dir.h"

using namespace ferry;
using namespace ferry::tdl;
using namespace std::chrono_literals;
using ferry::testing::kHangLimit;
using ferry::testing::waitUntil;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Args = std::vector<std::string>;

namespace {

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += {kHex[md[i] >> 4], kHex[md[i] & 15]};
  return out;
}

// Whether two files hold the same bytes; when they differ, each one's size and SHA-256 (a line each),
// never their contents.
::testing::AssertionResult sameBytes(const std::string& a, const std::string& b) {
  std::string x = readFile(a), y = readFile(b);
  if (x == y) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the files differ\n  " << a << ": " << x.size() << " bytes, sha256 "
                                       << sha256Hex(x) << "\n  " << b << ": " << y.size() << " bytes, sha256 "
                                       << sha256Hex(y);
}

std::string keyOf(const Err& e) {
  auto m = i18nmsg::asError(e);
  return m ? m->key() : std::string();
}

std::string detailOf(const Err& e) {
  auto m = i18nmsg::asError(e);
  return m && m->args().contains("detail") ? m->args()["detail"].get<std::string>() : std::string();
}

// Byte i of the stand-in's file for (chat, msg).
unsigned char engineByte(int64_t chat, int64_t msg, uint64_t i) {
  uint64_t k = static_cast<uint64_t>(chat) * 1000003ull + static_cast<uint64_t>(msg);
  uint64_t x = (k + i) * 0x9E3779B97F4A7C15ull;
  return static_cast<unsigned char>(x >> 56);
}

constexpr int64_t kChat = 1700000001;

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    home = ferry::testing::makeTempDir("ferry-tdl-engine-");
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_DOWNLOAD_DIR", "TDL_PROXY", "TDL_RECONNECT_TIMEOUT",
                          "TDL_NO_OUTPUT_TIMEOUT"})
      unsetenv(v);
    setenv("HOME", home.c_str(), 1);
    fs::create_directories(home + "/tmp");
    setenv("TMPDIR", (home + "/tmp").c_str(), 1);
    Timings t;
    t.second = 100ms;
    t.stopKillDelay = 20ms;
    t.pauseKillDelay = 300ms;
    t.shutdownGrace = 10ms;
    t.watchdogTick = 50ms;
    setTimings(t);
    world(json::object());
    fs::create_directories(home + "/.tdl/data/acc");
    std::ofstream(home + "/.tdl/data/acc/session.json") << R"({"account":"a"})";
    client = std::make_shared<Client>(FERRY_ENGINE_PATH);
  }
  void TearDown() override {
    client->Shutdown();
    fs::remove_all(home);
  }
  // A world with 4 media messages (ids 1..4, 3000 bytes each) and a text message (id 5).
  void world(json controls, json failures = json::array(), const std::string& name = "world.json") {
    json msgs = json::array();
    for (int i = 1; i <= 4; ++i)
      msgs.push_back({{"id", i},
                      {"date", 1785747600 + i * 3600},
                      {"text", "m" + std::to_string(i)},
                      {"media", {{"name", "f" + std::to_string(i) + ".bin"}, {"size", 3000}}}});
    msgs.push_back({{"id", 5}, {"date", 1785747600 + 5 * 3600}, {"text", "plain"}});
    json w = {
        {"accounts",
         {{{"key", "a"}, {"phone", "+1 555 0100"}, {"code", "12345"}, {"user_id", 7012345601}, {"username", "alice"}}}},
        {"chats", {{{"id", kChat}, {"title", "News"}, {"type", "channel"}, {"username", "news"}, {"messages", msgs}}}},
        {"controls", controls},
        {"failures", failures}};
    std::ofstream(home + "/" + name) << w.dump();
    setenv("FERRY_SIM_WORLD", (home + "/" + name).c_str(), 1);
  }
  std::string exportAll() {
    ExportRequest r;
    r.Namespace = "acc";
    r.Chat = std::to_string(kChat);
    r.Output = home + "/tmp/all.json";
    Output o = client->ExportMessages(r);
    EXPECT_FALSE(o.err) << errText(o.err);
    return r.Output;
  }
  DownloadOptions options(bool batch) {
    DownloadOptions o;
    o.Namespace = "acc";
    o.Dir = home + "/dl";
    o.IsBatch = batch;
    o.ProgressCallback = [this](const ProgressInfo& p) {
      std::lock_guard<std::mutex> lk(mu);
      records.push_back(p);
    };
    return o;
  }
  int doneCount() {
    std::lock_guard<std::mutex> lk(mu);
    int n = 0;
    for (auto& r : records) n += r.Event == "file.done";
    return n;
  }
  std::string home;
  std::shared_ptr<Client> client;
  std::mutex mu;
  std::vector<ProgressInfo> records;
};

}  // namespace

TEST_F(Engine, RunnerOutputsFailuresAndTimeout) {
  Output ok = client->Run({"chat", "ls", "-n", "acc", "-o", "json"}, nullptr);
  ASSERT_FALSE(ok.err) << errText(ok.err) << ok.text;
  EXPECT_TRUE(json::parse(ok.text).is_array());

  Output fail = client->executeCommandWithStdin({"chat", "ls", "-n", "nobody", "-o", "json"}, 30, nullptr, "");
  EXPECT_EQ(errText(fail.err), "exit status 1");
  EXPECT_NE(fail.text.find("not authorized"), std::string::npos);  // standard error on failure

  std::vector<std::string> lines;
  Output withCb = client->Run({"chat", "ls", "-n", "nobody"}, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(withCb.err);
  EXPECT_FALSE(lines.empty());
  EXPECT_EQ(withCb.text, lines[0] + "\n");  // one stream: everything printed

  // An export that hangs until it is killed: only the runner's time-out (3 seconds of 100 ms) ends it,
  // and not before.
  world({{"export_hang", true}});
  auto t0 = std::chrono::steady_clock::now();
  Output slow =
      client->executeCommandWithStdin({"chat", "export", "-n", "acc", "-c", std::to_string(kChat)}, 3, nullptr, "");
  EXPECT_EQ(keyOf(slow.err), "common:errors.command_timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

  Client none("");
  EXPECT_EQ(keyOf(none.Run({"chat", "ls"}, nullptr).err), "common:errors.kernel_missing");
  Client missing("/nonexistent/tdl");
  EXPECT_EQ(keyOf(missing.Run({"chat", "ls"}, nullptr).err), "common:errors.command_start_failed");
}

TEST_F(Engine, EnvironmentAndFlagsReachTheEngine) {
  setenv("TDL_PROXY", "socks5://u:p@127.0.0.1:1", 1);
  setenv("TDL_STORAGE", "/elsewhere", 1);
  world({{"record_file", home + "/record.jsonl"}});
  client->Run({"logout", "-n", "acc"}, nullptr);
  unsetenv("TDL_PROXY");
  unsetenv("TDL_STORAGE");
  json rec = json::parse(readFile(home + "/record.jsonl"));
  Args argv = rec["argv"].get<Args>();
  // A proxy with credentials stays off the command line, which every local user can read.
  for (auto& a : argv) EXPECT_EQ(a.find("u:p@"), std::string::npos) << a;
  Args env = rec["env"].get<Args>();
  EXPECT_EQ(std::count(env.begin(), env.end(), "TDL_PROXY=socks5://u:p@127.0.0.1:1"), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "TDL_NS=acc"), env.end());
  for (auto& e : env) EXPECT_NE(e.rfind("TDL_STORAGE=", 0), 0u) << e;
}

TEST_F(Engine, Exports) {
  struct Case {
    const char* type;
    std::string input;
    std::vector<int64_t> ids;
  } cases[] = {
      {"last", "2", {5, 4}},
      {"time", std::to_string(1785747600 + 2 * 3600) + "," + std::to_string(1785747600 + 3 * 3600), {3, 2}},
      {"", "", {4, 3, 2, 1}},
  };
  for (auto& c : cases) {
    ExportRequest r;
    r.Namespace = "acc";
    r.Chat = std::to_string(kChat);
    r.Output = home + "/tmp/e.json";
    r.Type = c.type;
    r.Input = c.input;
    r.All = std::string(c.type) == "last";
    r.WithContent = true;
    Output o = client->ExportMessages(r);
    ASSERT_FALSE(o.err) << errText(o.err);
    EXPECT_NE(o.text.find("Exported"), std::string::npos);
    auto f = readExportFile(r.Output);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->id, kChat);
    std::vector<int64_t> ids;
    for (auto& m : f->messages) ids.push_back(m.id);
    EXPECT_EQ(ids, c.ids) << c.type;
  }

  ExportFileResult range = client->ExportMessagesIDRangeToFile("acc", std::to_string(kChat), 2, 3, 1);
  ASSERT_FALSE(range.err) << errText(range.err);
  EXPECT_EQ(range.path.find(home + "/.ferry/tmp/FRY-export-"), 0u);  // the program's own folder
  EXPECT_EQ(fs::status(range.path).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(readExportFile(range.path)->messages.size(), 2u);

  LatestChatInfo latest = client->GetLatestChatInfo("acc", std::to_string(kChat), 0, "");
  ASSERT_FALSE(latest.err) << errText(latest.err);
  EXPECT_EQ(latest.chatID, std::to_string(kChat));
  EXPECT_EQ(latest.latestID, "5");
  EXPECT_EQ(latest.path, "");

  // Failures: the general export says what the engine's words mean, the words as its detail; a
  // failed range export leaves no file.
  ExportRequest bad;
  bad.Namespace = "acc";
  bad.Chat = "999";
  bad.Output = home + "/tmp/bad.json";
  Output o = client->ExportMessages(bad);
  EXPECT_EQ(keyOf(o.err), "common:errors.chat_not_found");
  EXPECT_NE(detailOf(o.err).find("CHAT_ID_INVALID"), std::string::npos);
  ExportFileResult badRange = client->ExportMessagesIDRangeToFile("acc", "999", 1, 2, 0);
  EXPECT_EQ(keyOf(badRange.err), "common:errors.chat_not_found");
  size_t left = 0;
  for (auto& e : fs::directory_iterator(platform::programTempDir()))
    left += e.path().filename().string().rfind("FRY-export-", 0) == 0;
  EXPECT_EQ(left, 1u);  // only the successful range export's file
}

TEST_F(Engine, DownloadBothModesWithStopAfterFiles) {
  std::string all = exportAll();
  world({{"linger", true}});  // the engine stays alive after the last file: the stop ends it
  for (bool batch : {true, false}) {
    records.clear();
    fs::remove_all(home + "/dl");
    DownloadOptions o = options(batch);
    o.JSONFiles = {all};
    o.StopAfterFiles = true;
    std::atomic<int> overall{0};
    o.OverallProgressCallback = [&](const OverallProgressInfo&) { ++overall; };
    Err e = client->Download(o);
    EXPECT_FALSE(e) << errText(e);
    EXPECT_EQ(doneCount(), 4);
    EXPECT_EQ(records.back().CurrentFile, 4);
    EXPECT_EQ(records.back().TotalFiles, 4);
    EXPECT_GT(overall.load(), 0);
    std::string bytes = readFile(home + "/dl/" + std::to_string(kChat) + "_3_f3.bin");
    ASSERT_EQ(bytes.size(), 3000u);
    for (uint64_t i = 0; i < bytes.size(); ++i)
      ASSERT_EQ(static_cast<unsigned char>(bytes[i]), engineByte(kChat, 3, i)) << i;
  }
  EXPECT_EQ(keyOf(client->PauseBatch()), "common:errors.no_batch_running");
  EXPECT_EQ(keyOf(client->CancelBatch()), "common:errors.no_batch_running");
  EXPECT_EQ(client->CancelSingles(), 0);
}

// Nothing of a run outlives it: once Download has returned (and the run's own threads have ended),
// what the caller handed it is let go (here the caller's EachRead, which the run's output callback
// holds), in either mode and also when the run stopped the engine after its files; the console's
// table of percentages keeps no entry of a file that ended.
TEST_F(Engine, NothingOfARunIsKeptOnceItHasReturned) {
  std::string all = exportAll();
  struct Case {
    bool batch, stopAfterFiles;
  } cases[] = {{true, false}, {true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.batch ? "batch" : "single") + (c.stopAfterFiles ? ", stop after files" : ""));
    world(c.stopAfterFiles ? json{{"linger", true}} : json::object());
    records.clear();
    auto keeper = std::make_shared<int>(0);
    std::weak_ptr<int> kept = keeper;
    {
      DownloadOptions o = options(c.batch);
      o.JSONFiles = {all};
      o.StopAfterFiles = c.stopAfterFiles;
      o.EachRead = [keeper](const std::function<void()>& records) { records(); };
      keeper.reset();
      ASSERT_FALSE(client->Download(o));
    }
    EXPECT_EQ(doneCount(), 4);
    for (int i = 0; i < 1000 && !kept.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(kept.expired());
    // Nor does the console's table keep the files that ended.
    for (const char* key : {"1700000001:1", "1700000001:4"}) EXPECT_EQ(client->lastPct(key), 0) << key;
  }
}

// A batch run hands its records to the caller read by read: every record's callback runs inside
// one EachRead call; a message count given by the caller is taken as it stands.
TEST_F(Engine, BatchRecordsArriveInsideTheirRead) {
  std::string all = exportAll();
  DownloadOptions o = options(true);
  o.JSONFiles = {all};
  o.ExportMessages = 9;  // not the file's 4: the run does not count them again
  int reads = 0, outside = 0;
  bool inRead = false;
  o.EachRead = [&](const std::function<void()>& records) {
    ++reads;
    inRead = true;
    records();
    inRead = false;
  };
  auto keep = o.ProgressCallback;
  o.ProgressCallback = [&](const ProgressInfo& p) {
    outside += !inRead;
    keep(p);
  };
  ASSERT_FALSE(client->Download(o));
  EXPECT_EQ(doneCount(), 4);
  EXPECT_GE(reads, 1);
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(records.back().TotalFiles, 9);
}

// A run's failure in either mode carries the engine's own last error line, with the exit error as
// its cause (in batch mode with the engine's report of storage held by another process in front of
// it); an engine that cannot start gives the start error itself.
TEST_F(Engine, FailuresInBothModes) {
  for (bool batch : {true, false}) {
    DownloadOptions o = options(batch);
    o.Chat = "999";
    o.MsgExprs = {"1"};
    Err e = client->Download(o);
    EXPECT_EQ(keyOf(e), "common:errors.download_failed");
    EXPECT_EQ(detailOf(e), "get result from 999: rpc error code 400: CHAT_ID_INVALID") << batch;
    ASSERT_TRUE(e->cause());
    EXPECT_EQ(errText(e->cause()), "exit status 1");
  }
  for (bool batch : {true, false}) {
    Client gone(home + "/no-engine-here");
    DownloadOptions o = options(batch);
    o.Chat = std::to_string(kChat);
    o.MsgExprs = {"1"};
    Err e = gone.Download(o);
    EXPECT_EQ(keyOf(e), "common:errors.command_start_failed") << batch;
    EXPECT_EQ(detailOf(e), "fork/exec " + home + "/no-engine-here: no such file or directory") << batch;
  }

  world({{"busy_first", 1}});
  DownloadOptions o = options(true);
  o.Chat = std::to_string(kChat);
  o.MsgExprs = {"1"};
  Err e = client->Download(o);
  EXPECT_EQ(keyOf(e), "common:errors.download_failed");
  EXPECT_NE(errText(e).find("used by another process"), std::string::npos) << errText(e);
  auto exit = findError<platform::ExitError>(e);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signalNumber(), 0);
}

TEST_F(Engine, PauseInterruptsThenKills) {
  // The engine ignores the interrupt: the kill after the (injected) pause delay ends it.
  world({{"ignore_sigint", true}, {"stall_after", 1}});
  DownloadOptions o = options(true);
  o.URLs = {"https://t.me/news/1", "https://t.me/news/2"};
  auto run = std::async(std::launch::async, [&] { return client->Download(o); });
  EXPECT_TRUE(waitUntil([&] { return doneCount() >= 1; }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->PauseBatch());
  Err e = run.get();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_EQ(keyOf(e), "common:errors.download_failed");
  EXPECT_EQ(detailOf(e), "interrupted");
  EXPECT_EQ(keyOf(client->PauseBatch()), "common:errors.no_batch_running");  // the slot is empty again
}

TEST_F(Engine, CancelBatchCancelSinglesWatchdogAndShutdown) {
  world({{"stall_after", 0}});
  auto startRun = [&](bool batch) {
    return std::async(std::launch::async, [this, batch] {
      DownloadOptions o = options(batch);
      o.URLs = {"https://t.me/news/1"};
      return client->Download(o);
    });
  };
  auto batch = startRun(true);
  Err cancel;  // retried until the run has filled the batch slot
  EXPECT_TRUE(waitUntil([&] { return !(cancel = client->CancelBatch()); })) << errText(cancel);
  Err e = batch.get();
  EXPECT_EQ(keyOf(e), "common:errors.download_failed");
  EXPECT_EQ(errText(e->cause()), "signal: killed");

  auto single = startRun(false);
  int killed = 0;
  EXPECT_TRUE(waitUntil([&] { return (killed = client->CancelSingles()) != 0; }));
  EXPECT_EQ(killed, 1);
  EXPECT_EQ(errText(single.get()->cause()), "signal: killed");

  world({{"stall_after", 0}, {"record_file", home + "/stuck.jsonl"}});
  auto stuck = startRun(true);
  EXPECT_TRUE(waitUntil([&] { return fs::exists(home + "/stuck.jsonl"); }));  // its engine runs
  client->Shutdown();
  EXPECT_EQ(errText(stuck.get()->cause()), "signal: killed");
  Output after = client->Run({"chat", "ls", "-n", "acc"}, nullptr);  // killed at once after Shutdown
  EXPECT_EQ(errText(after.err), "signal: killed");
}

// The stall watchdog ends a run that gets no new bytes for the no-output time, whether its engine
// falls silent or goes on printing progress for ever, in both modes; its error says so and keeps the
// kill as its cause. A run whose bytes keep coming, however slowly, is left alone.
TEST_F(Engine, StallWatchdogEndsRunsThatGetNoNewBytes) {
  struct Case {
    const char* name;
    json controls;
    bool batch;
  } cases[] = {
      {"silent, batch", {{"stall_after", 1}}, true},
      {"silent, single", {{"stall_after", 1}}, false},
      {"printing without bytes, batch", {{"spin_after", 1}}, true},
      {"printing without bytes, single", {{"spin_after", 1}}, false},
  };
  setenv("TDL_NO_OUTPUT_TIMEOUT", "400ms", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world(c.controls);
    records.clear();
    std::atomic<int> overall{0};
    DownloadOptions o = options(c.batch);
    o.URLs = {"https://t.me/news/1", "https://t.me/news/2"};
    o.ProgressInterval = "20ms";
    o.OverallProgressCallback = [&](const OverallProgressInfo&) { overall++; };
    auto run = std::async(std::launch::async, [&] { return client->Download(o); });
    ASSERT_EQ(run.wait_for(kHangLimit), std::future_status::ready) << "the watchdog did not end the run";
    Err e = run.get();
    EXPECT_EQ(keyOf(e), kEngineStalledKey) << errText(e);
    EXPECT_EQ(e->text(), i18nmsg::Key(kEngineStalledKey, {{"duration", "400ms"}}));
    auto exit = findError<platform::ExitError>(e);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signalNumber(), SIGKILL);
    EXPECT_EQ(doneCount(), 1);
    // The printing engine went on reporting the whole run (every 20 ms) until the kill.
    if (c.controls.contains("spin_after")) {
      EXPECT_GE(overall.load(), 3);
    }
  }

  // Slow but moving: 4 files of 3000 bytes at 2000 bytes a second take 6 s, and every 20 ms brings
  // bytes.
  json w = json::parse(std::ifstream(home + "/world.json"));
  w["speed"] = 2000;
  w["controls"] = json::object();
  std::ofstream(home + "/world.json") << w.dump();
  DownloadOptions o = options(true);
  o.URLs = {"https://t.me/news/1", "https://t.me/news/2", "https://t.me/news/3", "https://t.me/news/4"};
  o.ProgressInterval = "20ms";
  records.clear();
  Err slow = client->Download(o);
  EXPECT_FALSE(slow) << errText(slow);
  EXPECT_EQ(doneCount(), 4);
  unsetenv("TDL_NO_OUTPUT_TIMEOUT");
}

// An export that hangs silently is ended by the same watchdog; the export of a batch being started
// ends with PauseBatch or CancelBatch too (no other export does), and says it was stopped.
TEST_F(Engine, HangingExportIsEndedByTheWatchdogOrAStop) {
  world({{"export_hang", true}});
  ExportRequest r;
  r.Namespace = "acc";
  r.Chat = std::to_string(kChat);
  r.Output = home + "/tmp/hang.json";
  setenv("TDL_NO_OUTPUT_TIMEOUT", "300ms", 1);
  Output stalled = client->ExportMessages(r);
  EXPECT_EQ(keyOf(stalled.err), kEngineStalledKey) << errText(stalled.err);
  ExportFileResult range = client->ExportMessagesIDRangeToFile("acc", std::to_string(kChat), 1, 4, 0);
  EXPECT_EQ(keyOf(range.err), "common:errors.export_messages_failed");
  EXPECT_TRUE(endedByStall(range.err));
  unsetenv("TDL_NO_OUTPUT_TIMEOUT");

  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "pause");
    for (bool batchStart : {false, true}) {
      r.BatchStart = batchStart;
      auto run = std::async(std::launch::async, [&] { return client->ExportMessages(r); });
      if (batchStart) {
        Err stop;  // retried until the export stands where the stop finds it
        EXPECT_TRUE(waitUntil([&] { return !(stop = cancel ? client->CancelBatch() : client->PauseBatch()); }))
            << errText(stop);
        ASSERT_EQ(run.wait_for(kHangLimit), std::future_status::ready);
        Output o = run.get();
        EXPECT_EQ(keyOf(o.err), "common:errors.export_stopped");
        ASSERT_TRUE(stoppedByClient(o.err));
        EXPECT_EQ(stoppedByClient(o.err)->reason, cancel ? StopReason::Cancel : StopReason::Pause);
      } else {
        // Not a batch's: the stops find nothing to end; the shut-down ends it.
        EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
        EXPECT_EQ(keyOf(cancel ? client->CancelBatch() : client->PauseBatch()), "common:errors.no_batch_running");
        EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
        client->Shutdown();
        ASSERT_EQ(run.wait_for(kHangLimit), std::future_status::ready);
        EXPECT_TRUE(run.get().err);
        client = std::make_shared<Client>(FERRY_ENGINE_PATH);
      }
    }
  }
}

TEST_F(Engine, NewClientInstallsTheEmbeddedEngine) {
  setClientForTest(nullptr);
  std::shared_ptr<Client> c = NewClient();
  EXPECT_EQ(NewClient(), c);
  std::string dir = home + "/.local/share/Ferry/bin/";
  ASSERT_EQ(c->tdlPath().rfind(dir + "tdl-", 0), 0u) << c->tdlPath();
  EXPECT_EQ(c->tdlPath().size(), dir.size() + 16);
  EXPECT_NE(readFile(dir + ".client_fingerprint").find(":" + c->tdlPath().substr(dir.size())), std::string::npos);
  EXPECT_TRUE(sameBytes(c->tdlPath(), FERRY_ENGINE_PATH));  // the unpacked stand-in itself
  Output o = c->Run({"chat", "ls", "-n", "acc", "-o", "json"}, nullptr);
  EXPECT_FALSE(o.err) << errText(o.err);

  // Garbage of the same size in its place: the build's checksum finds it before the next run.
  std::ofstream(c->tdlPath(), std::ios::binary | std::ios::trunc) << std::string(fs::file_size(FERRY_ENGINE_PATH), 'x');
  o = c->Run({"chat", "ls", "-n", "acc", "-o", "json"}, nullptr);
  EXPECT_FALSE(o.err) << errText(o.err);
  EXPECT_TRUE(sameBytes(c->tdlPath(), FERRY_ENGINE_PATH));
  c->Shutdown();
  setClientForTest(nullptr);
}

// Every download run passes the folder rule at the engine's door: into a folder it refuses (a hidden
// folder of the home, a system tree, a relative one) no engine starts and nothing is made.
TEST_F(Engine, NoRunStartsIntoAFolderTheRuleRefuses) {
  std::string record = home + "/record.jsonl";
  world({{"record_file", record}});
  struct Case {
    std::string dir, key;
  } cases[] = {{home + "/.config/autostart", "common:errors.download_path_refused"},
               {"/etc/ferry-engine-test", "common:errors.download_path_refused"},
               {"", "common:errors.download_path_relative"},
               {"dl", "common:errors.download_path_relative"}};
  for (const auto& c : cases)
    for (bool batch : {false, true}) {
      DownloadOptions o = options(batch);
      o.URLs = {"https://t.me/news/1"};
      o.Dir = c.dir;
      EXPECT_EQ(keyOf(client->Download(o)), c.key) << c.dir << (batch ? " (batch)" : "");
    }
  EXPECT_FALSE(fs::exists(home + "/.config"));
  EXPECT_FALSE(fs::exists("/etc/ferry-engine-test"));
  EXPECT_EQ(readFile(record), "");
  EXPECT_TRUE(records.empty());
}

// The loopback transport's token (and the program's other FERRYLINE_* variables) reach no engine,
// whichever runner starts it.
TEST_F(Engine, EnginesGetNoneOfTheProgramsOwnVariables) {
  std::string record = home + "/record.jsonl";
  world({{"record_file", record}});
  setenv("FERRYLINE_TOKEN", "loopback-secret-token-0123456789abcdef", 1);
  setenv("FERRYLINE_FAKE_FOLDER", "/somewhere", 1);
  Output ls = client->Run({"chat", "ls", "-n", "acc", "-o", "json"}, nullptr);  // pipe runner
  exportAll();                                                                  // export
  DownloadOptions batch = options(true);                                        // batch-mode download
  batch.URLs = {"https://t.me/news/1"};
  Err dl = client->Download(batch);
  Output probe = client->TestDesktopLogin("acc", home + "/nowhere");  // pseudo-terminal
  unsetenv("FERRYLINE_TOKEN");
  unsetenv("FERRYLINE_FAKE_FOLDER");
  EXPECT_FALSE(ls.err) << errText(ls.err);
  EXPECT_FALSE(dl) << errText(dl);
  std::istringstream lines(readFile(record));
  std::set<std::string> commands;
  for (std::string line; std::getline(lines, line);) {
    json rec = json::parse(line);
    commands.insert(rec["argv"][1].get<std::string>());
    bool ns = false;
    for (const auto& e : rec["env"]) {
      std::string v = e.get<std::string>();
      EXPECT_NE(v.rfind("FERRYLINE_", 0), 0u) << v << " in " << rec["argv"].dump();
      ns = ns || v == "TDL_NS=acc";
    }
    EXPECT_TRUE(ns) << rec["argv"].dump();
  }
  EXPECT_EQ(commands, (std::set<std::string>{"chat", "download", "login"}));
}

TEST_F(Engine, EndOfAnOlderBatchRunLeavesTheNewerInTheSlot) {
  fs::create_directories(home + "/.tdl/data/acc2");
  std::ofstream(home + "/.tdl/data/acc2/session.json") << R"({"account":"a"})";
  std::string gate = home + "/gate";
  world({{"gate_after", 1}, {"gate_file", gate}});
  auto first = std::async(std::launch::async, [&] {
    DownloadOptions o = options(true);
    o.URLs = {"https://t.me/news/1", "https://t.me/news/2"};
    return client->Download(o);
  });
  EXPECT_TRUE(waitUntil([&] { return fs::exists(gate + ".waiting"); }));
  // The newer run (its own world) falls silent and stays in the slot.
  world({{"stall_after", 0}, {"record_file", home + "/second.jsonl"}}, json::array(), "world2.json");
  auto second = std::async(std::launch::async, [&] {
    DownloadOptions o = options(true);
    o.Namespace = "acc2";
    o.URLs = {"https://t.me/news/3"};
    return client->Download(o);
  });
  // Its engine runs, so the run is in the slot (filled as the engine starts).
  EXPECT_TRUE(waitUntil([&] { return fs::exists(home + "/second.jsonl"); }));
  std::ofstream(gate) << "go";
  EXPECT_FALSE(first.get());
  Err paused = client->PauseBatch();  // still the newer run's slot
  EXPECT_FALSE(paused);
  if (paused) client->Shutdown();  // end the silent run all the same
  Err e = second.get();
  EXPECT_EQ(detailOf(e), "interrupted");
}

TEST_F(Engine, RunsTheClientStoppedCarryItsRecordOthersDoNot) {
  // Each run is held after its first file; then the client stops it, or something else kills it.
  using Stop = std::function<void(Client&, pid_t)>;
  struct Case {
    const char* name;
    bool batch;
    Stop stop;
    StopReason want;
  };
  const std::vector<Case> cases = {
      {"batch pause", true, [](Client& c, pid_t) { EXPECT_FALSE(c.PauseBatch()); }, StopReason::Pause},
      {"batch pause of its task", true, [](Client& c, pid_t) { EXPECT_FALSE(c.PauseBatchOf("t1")); },
       StopReason::Pause},
      {"batch cancel", true, [](Client& c, pid_t) { EXPECT_FALSE(c.CancelBatch()); }, StopReason::Cancel},
      {"batch cancel of its task", true, [](Client& c, pid_t) { EXPECT_FALSE(c.CancelBatchOf("t1")); },
       StopReason::Cancel},
      {"single cancel of its namespace", false, [](Client& c, pid_t) { EXPECT_EQ(c.CancelSinglesOf("acc"), 1); },
       StopReason::Cancel},
      {"single cancel of all", false, [](Client& c, pid_t) { EXPECT_EQ(c.CancelSingles(), 1); }, StopReason::Cancel},
      {"batch at shut-down", true, [](Client& c, pid_t) { c.Shutdown(); }, StopReason::Shutdown},
      {"single at shut-down", false, [](Client& c, pid_t) { c.Shutdown(); }, StopReason::Shutdown},
      {"batch killed from outside", true, [](Client&, pid_t pid) { ::kill(pid, SIGKILL); }, StopReason::None},
      {"single killed from outside", false, [](Client&, pid_t pid) { ::kill(pid, SIGKILL); }, StopReason::None},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string gate = home + "/gate" + std::to_string(++n), rec = home + "/rec" + std::to_string(n);
    world({{"gate_after", 1}, {"gate_file", gate}, {"record_file", rec}});
    auto own = std::make_shared<Client>(FERRY_ENGINE_PATH);
    auto run = std::async(std::launch::async, [&] {
      DownloadOptions o = options(c.batch);
      o.TaskID = "t1";
      o.URLs = {"https://t.me/news/1", "https://t.me/news/2"};
      return own->Download(o);
    });
    EXPECT_TRUE(waitUntil([&] { return fs::exists(gate + ".waiting"); }));
    pid_t pid = json::parse(readFile(rec).substr(0, readFile(rec).find('\n')))["pid"].get<pid_t>();
    c.stop(*own, pid);
    Err e = run.get();
    ASSERT_TRUE(e);
    EXPECT_EQ(keyOf(e), "common:errors.download_failed");
    auto record = stoppedByClient(e);
    EXPECT_EQ(record ? record->reason : StopReason::None, c.want) << errText(e);
    if (c.want == StopReason::None) {
      EXPECT_EQ(errText(e->cause()), "signal: killed");  // reads like a kill all the same
    }
    own->Shutdown();
  }
}
