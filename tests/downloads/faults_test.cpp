// Faults in the middle of a batch, against the stand-in engine: whatever ends a run early leaves the
// files it did not finish open, pauses the task with the reason (task error, journal, console), and
// one resume fetches them once the fault is gone. Only a file the engine itself reports failed
// fails. After every case the files on disk are compared with the items.
//
// FERRY_FAULT_ITEMS sets the number of files of each batch (default 16); every case prints its
// figures (items failed, items done after one resume, the reason shown).
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "core/db/settings.h"
#include "core/i18nmsg/i18nmsg.h"
#include "platform/threads.h"
#include "support/log.h"
#include "tests/downloads/fault_fixture.h"
#include "tests/support/expect_ok.h"

using namespace ferry;
using namespace ferry::testing;
namespace fs = std::filesystem;

namespace {

int itemsPerBatch() {
  const char* v = std::getenv("FERRY_FAULT_ITEMS");
  int n = v ? std::atoi(v) : 0;
  return n >= 8 ? n : 16;
}

struct FaultCase;
struct Figures;

class Faults : public FaultFixture {
 protected:
  void SetUp() override {
    FaultFixture::SetUp();
    n = itemsPerBatch();
    // The batches run on a copy of the engine, which a case may break and mend.
    fs::create_directories(home_ + "/bin");
    engineCopy = home_ + "/bin/tdl";
    fs::copy_file(enginePath, engineCopy);
    ::chmod(engineCopy.c_str(), 0755);
    enginePath = engineCopy;  // enginesOfHome finds the copy's processes
    useEngine(engineCopy);
    log::setSink([this](log::Stream, std::string_view line) {
      if (line.rfind("[WARN]", 0) != 0 && line.rfind("[ERROR]", 0) != 0 && line.rfind("[CORE:error]", 0) != 0) return;
      std::lock_guard lk(consoleMu);
      console.emplace_back(line);
    });
  }
  void TearDown() override {
    for (pid_t p : enginesOfHome()) ::kill(p, SIGKILL);
    log::setSink(nullptr);
    FaultFixture::TearDown();
  }

 public:
  // What the cases of the table reach.
  std::string folder() { return home_ + "/dl"; }
  database::Db& store() { return *db; }
  bool consoleHas(const std::string& words) {
    std::lock_guard lk(consoleMu);
    for (const auto& l : console)
      if (l.find(words) != std::string::npos) return true;
    return false;
  }
  bool journalHas(const std::string& words) {
    return count("SELECT COUNT(*) FROM log_entries WHERE message LIKE ?", {"%" + words + "%"}) > 0;
  }
  int64_t doneIn(const std::string& where, const std::vector<database::Value>& params) {
    return count("SELECT COUNT(*) FROM download_items WHERE " + where + " AND status IN ('completed', 'exists')",
                 params);
  }
  std::string engineOnly() {
    std::vector<pid_t> engines;
    if (!waitFor([&] { return (engines = enginesOfHome()).size() == 1; })) return "";
    return std::to_string(engines[0]);
  }

  // Every item of the batch's chat is at most once among the items, every finished one has its file
  // byte for byte where it says (or in `moved`, a folder the test moved its folder to), and no file
  // is left half-written. Items in `gone` lost their files to the test itself.
  void expectFilesMatchItems(const std::string& moved = "", const std::set<int64_t>& gone = {}) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT 1 FROM download_items WHERE dialog_id = ? GROUP BY message_id "
                    "HAVING COUNT(*) > 1)",
                    {kChat}),
              0);
    std::vector<database::Row> rows;
    EXPECT_OK(
        db->query("SELECT message_id, saved_path FROM download_items WHERE dialog_id = ? AND status IN "
                  "('completed', 'exists')",
                  {kChat}, rows));
    for (auto& r : rows) {
      int64_t m = r.integer("message_id");
      if (gone.count(m)) continue;
      std::string saved = r.text("saved_path");
      if (!moved.empty() && !fs::exists(saved)) saved = moved + "/" + fs::path(saved).filename().string();
      EXPECT_TRUE(hasEngineBytes(saved, kChat, m, kSize)) << saved;
    }
    for (const std::string& dir : {folder(), moved}) {
      std::error_code ec;
      if (dir.empty() || !fs::exists(dir, ec)) continue;
      for (auto& e : fs::recursive_directory_iterator(dir, ec))
        EXPECT_EQ(e.path().extension(), ".bin") << e.path();  // no ".part"
    }
  }

  void breakEngine(const std::string& how) {
    if (how == "missing") fs::remove(engineCopy);
    if (how == "empty") std::ofstream(engineCopy, std::ios::trunc).flush();
    if (how == "garbage") {
      auto size = fs::file_size(engineCopy);
      std::ofstream out(engineCopy, std::ios::trunc | std::ios::binary);
      for (uintmax_t i = 0; i < size; i++) out.put(char((i * 131 + 7) & 0xff));
    }
    if (how == "not executable") ::chmod(engineCopy.c_str(), 0644);
  }
  // One case of the fault table: the batch, the fault, its end, the one resume, the files.
  void runCase(const FaultCase& c, Figures& f);

  // A batch whose engine was killed half-way: paused, its account free, the gate open.
  void pausedHalfWay(std::string* id) {
    genWorld(n, {{"gate_after", n / 2}, {"gate_file", gate()}});
    int64_t a = signIn("ns1");
    *id = startBatch(a);
    ASSERT_TRUE(gateReached());
    std::string pid = engineOnly();
    ASSERT_FALSE(pid.empty());
    ::kill(pid_t(std::stoi(pid)), SIGKILL);
    ASSERT_EQ(waitFinal(*id), "paused");
    ASSERT_TRUE(idle("ns1"));
    openGate();
  }

  void mendEngine() {
    fs::remove(engineCopy);
    fs::copy_file(FERRY_TEST_ENGINE, engineCopy);
    ::chmod(engineCopy.c_str(), 0755);
  }

  int n = 0;
  std::string engineCopy;
  std::mutex consoleMu;
  std::vector<std::string> console;
};

json fatalAt(const char* kind, int64_t message) {
  return {{"kind", kind},       {"command", "download"}, {"chat", kChat},
          {"message", message}, {"fatal", true},         {"times", 1}};
}

// A refused write: a trigger that aborts the statements it names.
void refuse(database::Db& db, const std::string& name, const std::string& when) {
  ASSERT_FALSE(db.execScript("CREATE TRIGGER " + name + " " + when +
                             " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
}

enum class Resume { Own, All, None };

// What a case shows, printed whatever its checks found.
struct Figures {
  int64_t failed = -1, done = -1;
  bool shown = false, expected = true;
  std::string error;
  void print(const char* name, int n) const {
    std::printf("[FAULT] %-48s failed %3lld of %d, done after one resume %4lld of %d, reason shown: %s (%s)\n", name,
                (long long)failed, n, (long long)done, n,
                !expected ? "-"
                : shown   ? "yes"
                          : "NO",
                error.c_str());
  }
};

struct FaultCase {
  const char* name;
  std::function<json(int n)> failures;  // injected into the world
  // At the gate (half the files done), with the task and the engine's process id; the gate is then
  // opened.
  std::function<void(Faults& t, const std::string& taskId, const std::string& pid)> atGate;
  // After the run ended: the fault goes away.
  std::function<void(Faults& t, const std::string& taskId)> mend;
  Resume resume;
  std::string status;  // the task's status once the run ended
  std::string reason;  // words its error, the journal and the console show ("" none)
  int failed;          // items failed (kHalf: the n/2 files the run had not reached)
  const char* moved;   // the folder the case moved the download folder to, or ""
};
constexpr int kHalf = -1;

}  // namespace

void Faults::runCase(const FaultCase& c, Figures& f) {
  const int failed = c.failed == kHalf ? n / 2 : c.failed;
  bool gated = c.atGate != nullptr;
  json controls = gated ? json({{"gate_after", n / 2}, {"gate_file", gate()}}) : json::object();
  genWorld(n, controls, {{"failures", c.failures(n)}});
  int64_t a = signIn("ns1");
  std::string id = startBatch(a);
  ASSERT_FALSE(id.empty());
  if (gated) {
    ASSERT_TRUE(gateReached());
    std::string pid = engineOnly();
    ASSERT_FALSE(pid.empty());
    ASSERT_TRUE(waitFor([&] { return doneIn("task_id = ?", {id}) == n / 2; }));
    c.atGate(*this, id, pid);
    openGate();
  }
  // The run is over: its status (unless the database refuses it), then the worker's end, which
  // frees the account after its last write.
  std::string status = c.status == "downloading" ? "" : waitFinal(id);
  ASSERT_TRUE(idle("ns1"));
  ASSERT_TRUE(waitFor([&] { return enginesOfHome().empty(); }));
  if (c.status == "downloading") status = taskCol(id, "status");
  EXPECT_EQ(status, c.status);
  f.failed = count("SELECT COUNT(*) FROM download_items WHERE status = 'failed'");
  EXPECT_EQ(f.failed, failed);
  f.error = taskCol(id, "error");
  f.expected = !c.reason.empty();
  if (c.status == "downloading") {
    // The database refuses the task's writes: the console, and the task as the page reads it, say why.
    f.error = call("GetBatchStatus", {{"taskId", id}})["task"].value("error", "");
    f.shown = waitFor([&] { return consoleHas(c.reason); }) && f.error.find(c.reason) != std::string::npos;
  } else {
    f.shown = c.reason.empty() || (journalHas(c.reason) && consoleHas(c.reason) &&
                                   (c.status != "paused" || f.error.find(c.reason) != std::string::npos));
  }
  EXPECT_TRUE(f.shown) << "error: " << f.error;

  if (c.status == "downloading") {
    // The run is over while its end waits for the database: nothing counts it as running.
    EXPECT_EQ(call("GetBatchStatus", {{"taskId", id}})["task"]["status"],
              failed ? "completed_with_failures" : "completed");
    EXPECT_EQ(call("HasActiveDownloads", json::object())["active"], false);
    EXPECT_EQ(call("PauseBatchDownload", {{"taskId", id}})["message"], i18nmsg::Key("common:errors.task_not_pausable"));
    json other = call("StartBatchDownload", {{"accountId", a}, {"chatId", std::to_string(kChat2)}});
    EXPECT_TRUE(other["success"]) << other;
    if (other["success"] == true) {
      EXPECT_EQ(waitFinal(other["taskId"]), "completed");
    }
  }
  if (c.mend) c.mend(*this, id);
  std::string last = id;
  f.done = doneIn("dialog_id = ?", {kChat});  // what a resume that is refused leaves
  if (c.resume == Resume::Own) {
    json r = call("ResumeBatchDownload", {{"taskId", id}});
    if (r["success"] != true) f.error += " / resume: " + r.value("message", "");
    ASSERT_TRUE(r["success"]) << r;
    ASSERT_TRUE(waitFor([&] { return taskCol(id, "status") != "paused"; }));
  } else if (c.resume == Resume::All) {
    json r = call("ResumeAllDownloads", json::object());
    if (r["success"] != true) f.error += " / resume all: " + r.value("message", "");
    ASSERT_TRUE(r["success"]) << r;
    last = r.value("taskId", "");
  }
  std::string end = waitFinal(last);
  EXPECT_TRUE(waitFor([&] { return taskCol(last, "status") == end && waitForKeptWrites(1ms); }));
  f.done = doneIn("dialog_id = ?", {kChat});
  EXPECT_EQ(f.done, n - failed);
  EXPECT_EQ(end, failed ? "completed_with_failures" : "completed");
  expectFilesMatchItems(*c.moved ? folder() + c.moved : "");
}

TEST_F(Faults, NoFaultTurnsResumableWorkIntoFailedWork) {
  auto none = [](int) { return json::array(); };
  auto signal = [](int sig) {
    return [sig](Faults&, const std::string&, const std::string& pid) { ::kill(pid_t(std::stoi(pid)), sig); };
  };
  // The export lists the newest message first: message n/2 comes after about half the files.
  const std::vector<FaultCase> cases = {
      {"the engine's own error: a dead proxy",
       [](int n) { return json::array({fatalAt("connection_refused", n / 2)}); }, nullptr, nullptr, Resume::Own,
       "paused", "connect: connection refused", 0, ""},
      {"the engine's own error: FLOOD_WAIT", [](int n) { return json::array({fatalAt("flood_wait", n / 2)}); }, nullptr,
       nullptr, Resume::Own, "paused", "FLOOD_WAIT_30", 0, ""},
      // A chat that refuses the account refuses every resume too: what the run had not reached fails
      // with the reason, and nothing is left for "resume all".
      {"the engine's own error: CHANNEL_PRIVATE",
       [](int n) { return json::array({fatalAt("channel_private", n / 2)}); }, nullptr, nullptr, Resume::None,
       "completed_with_failures", "CHANNEL_PRIVATE", kHalf, ""},
      {"the engine reports its database locked",
       [](int) {
         return json::array(
             {{{"kind", "unknown"}, {"text", "open db: database is locked"}, {"command", "download"}, {"times", 1}}});
       },
       nullptr, nullptr, Resume::None, "completed", "database is locked", 0, ""},
      {"SIGTERM from another program", none, signal(SIGTERM), nullptr, Resume::Own, "paused", "download interrupted", 0,
       ""},
      {"SIGKILL from another program", none, signal(SIGKILL), nullptr, Resume::All, "paused", "signal: killed", 0, ""},
      {"the download folder renamed", none,
       [](Faults& t, const std::string&, const std::string&) { fs::rename(t.folder(), t.folder() + "-moved"); },
       nullptr, Resume::Own, "paused", "/dl", 0, "-moved"},
      {"the final status write refused", none,
       [](Faults& t, const std::string& id, const std::string&) {
         refuse(
             t.store(), "refuse_end",
             "BEFORE UPDATE OF status ON download_tasks WHEN OLD.task_id = '" + id + "' AND NEW.status <> OLD.status");
       },
       [](Faults& t, const std::string&) { EXPECT_FALSE(t.store().execScript("DROP TRIGGER refuse_end")); },
       Resume::None, "downloading", "database or disk is full", 0, ""},
      {"the database refuses completions (a full disk)", none,
       [](Faults& t, const std::string& id, const std::string&) {
         refuse(
             t.store(), "refuse_done",
             "BEFORE UPDATE OF status ON download_items WHEN NEW.task_id = '" + id + "' AND NEW.status = 'completed'");
       },
       [](Faults& t, const std::string&) { EXPECT_FALSE(t.store().execScript("DROP TRIGGER refuse_done")); },
       Resume::None, "downloading", "database or disk is full", 0, ""},
      {"a file error the engine reports (its file fails)",
       [](int n) {
         return json::array(
             {{{"kind", "unknown"}, {"command", "download"}, {"chat", kChat}, {"message", n / 2}, {"fatal", false}}});
       },
       nullptr, nullptr, Resume::None, "completed_with_failures", "", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database, home and engine state for every case.
    TearDown();
    SetUp();
    Figures f;
    runCase(c, f);
    f.print(c.name, n);
  }
}

// An engine that cannot start when a resume begins (its file missing, empty, garbage or not
// executable): the resume pauses with the start error and fails nothing; once the engine is back
// one resume finishes the batch.
TEST_F(Faults, AnEngineThatCannotStartPausesTheResume) {
  struct Case {
    const char* how;
    const char* words;  // of the start error (errno text)
  } cases[] = {
      {"missing", "no such file or directory"},
      {"empty", "exec format error"},
      {"garbage", "exec format error"},
      {"not executable", "permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TearDown();
    SetUp();
    Figures f;
    [&] {
      std::string id;
      ASSERT_NO_FATAL_FAILURE(pausedHalfWay(&id));

      breakEngine(c.how);
      json broken = call("ResumeBatchDownload", {{"taskId", id}});
      ASSERT_TRUE(broken["success"]) << broken;
      ASSERT_TRUE(waitFor([&] { return taskCol(id, "error").find(c.words) != std::string::npos; }));
      EXPECT_EQ(waitFinal(id), "paused");
      ASSERT_TRUE(idle("ns1"));  // the worker's last write is in
      f.error = taskCol(id, "error");
      EXPECT_EQ(json::parse(f.error)["key"], "common:errors.command_start_failed");
      f.failed = count("SELECT COUNT(*) FROM download_items WHERE status = 'failed'");
      EXPECT_EQ(f.failed, 0);
      f.shown = waitFor([&] { return journalHas(c.words) && consoleHas(c.words); });  // written after the status
      EXPECT_TRUE(f.shown);

      mendEngine();
      f.done = doneIn("task_id = ?", {id});  // what a resume that is refused leaves
      json r = call("ResumeBatchDownload", {{"taskId", id}});
      if (r["success"] != true) f.error += " / resume: " + r.value("message", "");
      ASSERT_TRUE(r["success"]) << r;
      ASSERT_TRUE(waitFor([&] { return taskCol(id, "status") != "paused"; }));
      EXPECT_EQ(waitFinal(id), "completed");
      f.done = doneIn("task_id = ?", {id});
      EXPECT_EQ(f.done, n);
      EXPECT_EQ(taskCol(id, "error"), "");
      expectFilesMatchItems();
    }();
    f.print((std::string("the engine ") + c.how + " when a resume starts").c_str(), n);
  }
}

// A pause of a batch whose run has not begun (its worker waits for the account) pauses it: the
// worker leaves it paused, and its resume downloads it. A pause the database refuses says so and
// changes nothing.
TEST_F(Faults, PauseOfABatchWaitingForItsAccountPausesIt) {
  genWorld(n);
  int64_t a = signIn("ns1");
  ASSERT_FALSE(nslock::Acquire("ns1", "test", 1s));
  std::string id = startBatch(a);
  ASSERT_FALSE(id.empty());
  refuse(store(), "refuse_pause", "BEFORE UPDATE OF status ON download_tasks WHEN NEW.status = 'paused'");
  json refused = call("PauseBatchDownload", {{"taskId", id}});
  EXPECT_FALSE(refused["success"]) << refused;
  EXPECT_NE(refused.value("message", "").find("database or disk is full"), std::string::npos) << refused;
  EXPECT_EQ(taskCol(id, "status"), "downloading");
  ASSERT_FALSE(store().execScript("DROP TRIGGER refuse_pause"));

  ASSERT_TRUE(call("PauseBatchDownload", {{"taskId", id}})["success"]);
  EXPECT_EQ(taskCol(id, "status"), "paused");
  nslock::Release("ns1", "test");
  ASSERT_TRUE(waitFor([&] { return journal("namespace_lock_released") >= 2; }));  // the worker came and went
  ASSERT_TRUE(idle("ns1"));
  EXPECT_EQ(taskCol(id, "status"), "paused");
  EXPECT_TRUE(commands("download").empty());

  ASSERT_TRUE(call("ResumeBatchDownload", {{"taskId", id}})["success"]);
  ASSERT_TRUE(waitFor([&] { return taskCol(id, "status") != "paused"; }));
  EXPECT_EQ(waitFinal(id), "completed");
  EXPECT_EQ(doneIn("task_id = ?", {id}), n);
  expectFilesMatchItems();
}

// A thread the system refuses (the process's thread limit) when a resume begins: for its worker, or
// for the engine's own threads (readers, waiter, watchdog) inside the worker. The program goes on,
// the resume pauses with the refused start as its reason and fails nothing, and one resume once the
// limit is gone finishes the batch.
TEST_F(Faults, ARefusedThreadStartPausesTheResume) {
  struct Case {
    const char* name;
    bool workerToo;   // every start refused, the worker's own included; else only those off this thread
    const char* key;  // the reason's key
  } cases[] = {
      {"the worker's thread", true, "common:errors.worker_start_failed"},
      {"the engine's threads", false, "common:errors.command_start_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::string id;
    ASSERT_NO_FATAL_FAILURE(pausedHalfWay(&id));

    auto self = std::this_thread::get_id();
    bool workerToo = c.workerToo;
    platform::setThreadStartRefusal(
        [self, workerToo] { return workerToo || std::this_thread::get_id() != self ? EAGAIN : 0; });
    json refused = call("ResumeBatchDownload", {{"taskId", id}});
    if (c.workerToo) {
      EXPECT_FALSE(refused["success"]) << refused;
      EXPECT_NE(refused.value("message", "").find("resource temporarily unavailable"), std::string::npos) << refused;
    } else {
      EXPECT_TRUE(refused["success"]) << refused;
    }
    ASSERT_TRUE(
        waitFor([&] { return taskCol(id, "error").find("resource temporarily unavailable") != std::string::npos; }));
    EXPECT_EQ(waitFinal(id), "paused");
    ASSERT_TRUE(idle("ns1"));
    platform::setThreadStartRefusal(nullptr);
    EXPECT_EQ(json::parse(taskCol(id, "error"))["key"], c.key);
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE status = 'failed'"), 0);
    EXPECT_TRUE(waitFor([&] { return enginesOfHome().empty(); }));

    json r = call("ResumeBatchDownload", {{"taskId", id}});
    ASSERT_TRUE(r["success"]) << r;
    ASSERT_TRUE(waitFor([&] { return taskCol(id, "status") != "paused"; }));
    EXPECT_EQ(waitFinal(id), "completed");
    EXPECT_EQ(doneIn("task_id = ?", {id}), n);
    expectFilesMatchItems();
  }
}

namespace {

// Reads the database refuses: while the budget lasts, a statement that reads a task's status is
// refused as it is prepared (an authorizer on every connection the program opens). A schema change
// makes the cached statements prepare again, so the next read meets it.
struct UnreadableStatus {
  static std::atomic<int>& budget() {
    static std::atomic<int> b{0};
    return b;
  }
  static int authorize(void*, int action, const char* table, const char* column, const char*, const char*) {
    bool status = action == SQLITE_READ && table && column && std::string_view(table) == "download_tasks" &&
                  std::string_view(column) == "status";
    if (status && budget().load() > 0 && budget().fetch_sub(1) > 0) return SQLITE_DENY;
    return SQLITE_OK;
  }
  static int install(sqlite3* db, char**, const void*) { return sqlite3_set_authorizer(db, authorize, nullptr); }
  UnreadableStatus() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  // The next `times` reads of a task's status fail.
  static void refuse(database::Db& db, int times) {
    budget() = times;
    EXPECT_FALSE(db.execScript("CREATE TABLE unreadable_now (x); DROP TABLE unreadable_now;"));
  }
};
const UnreadableStatus kUnreadableInstalled;

}  // namespace

// One read of the batch's status that fails when its worker starts: the worker ends its run through
// the run end, paused with the read's reason, so the batch slot is free, nothing failed, and one
// resume finishes the batch.
TEST_F(Faults, AFailedReadOfTheStatusPausesTheBatch) {
  genWorld(n);
  int64_t a = signIn("ns1");
  ASSERT_FALSE(nslock::Acquire("ns1", "test", 1s));  // the worker waits for the account
  std::string id = startBatch(a);
  ASSERT_FALSE(id.empty());
  UnreadableStatus::refuse(*db, 1);
  nslock::Release("ns1", "test");
  ASSERT_TRUE(waitFor([&] { return UnreadableStatus::budget().load() <= 0; }));  // the worker's read
  ASSERT_TRUE(waitFor([&] { return taskCol(id, "status") == "paused"; }));
  ASSERT_TRUE(idle("ns1"));
  EXPECT_NE(taskCol(id, "error").find("prohibited"), std::string::npos) << taskCol(id, "error");
  EXPECT_TRUE(commands("download").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE status = 'failed'"), 0);
  EXPECT_EQ(call("HasActiveDownloads", json::object())["active"], false);

  ASSERT_TRUE(call("ResumeBatchDownload", {{"taskId", id}})["success"]);
  ASSERT_TRUE(waitFor([&] { return taskCol(id, "status") != "paused"; }));
  EXPECT_EQ(waitFinal(id), "completed");
  EXPECT_EQ(doneIn("task_id = ?", {id}), n);
}
