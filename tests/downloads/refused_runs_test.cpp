// Refused writes in the middle of runs, one table for every status change of every run kind: the
// database refuses the change once (a full disk), the change is kept and lands, the run goes on, and
// the task ends as it would have: every file downloaded, every file on disk claimed by its item, the
// console telling the wait. Then what every call shows while a task's end waits for the database,
// and what Pause and Cancel answer in that window; and Cancel, which leaves no partial file.
//
// Every case prints its figures (status, files done, files no item claims, whether the wait was told).
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/db/settings.h"
#include "core/i18nmsg/i18nmsg.h"
#include "downloads/controls.h"
#include "support/log.h"
#include "tests/downloads/channel_world.h"
#include "tests/downloads/fault_fixture.h"
#include "tests/downloads/refusals.h"
#include "tests/support/expect_ok.h"

using namespace ferry;
using namespace ferry::testing;
namespace fs = std::filesystem;

namespace {

class RefusedRunWrites : public FaultFixture {
 protected:
  void SetUp() override {
    FaultFixture::SetUp();
    {
      std::lock_guard lk(consoleMu);
      console.clear();
    }
    log::setSink([this](log::Stream, std::string_view line) {
      if (line.rfind("[WARN]", 0) != 0 && line.rfind("[ERROR]", 0) != 0) return;
      std::lock_guard lk(consoleMu);
      console.emplace_back(line);
    });
  }
  void TearDown() override {
    Refusals::clear();
    for (pid_t p : enginesOfHome()) ::kill(p, SIGKILL);
    log::setSink(nullptr);
    FaultFixture::TearDown();
  }

 public:
  bool consoleHas(const std::string& words) {
    std::lock_guard lk(consoleMu);
    for (const auto& l : console)
      if (l.find(words) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> links(int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; i++) out.push_back("https://t.me/chan/" + std::to_string(i));
    return out;
  }
  void channel(int posts, int comments, json failures = json::array(), json controls = json::object()) {
    json w = channelWorld(posts, comments, std::move(failures));
    controls["record_file"] = record();
    w["controls"] = controls;
    world(w);
  }
  int64_t done() { return count("SELECT COUNT(*) FROM download_items WHERE status IN ('completed', 'exists')"); }
  // The files in the download folder that no succeeded item records as its file (partial files included).
  int64_t unclaimedFiles() {
    std::set<std::string> claimed;
    std::vector<database::Row> rows;
    EXPECT_OK(db->query("SELECT saved_path FROM download_items WHERE status IN ('completed', 'exists')", {}, rows));
    for (auto& r : rows) claimed.insert(r.text("saved_path"));
    int64_t n = 0;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(home_ + "/dl", ec))
      if (e.is_regular_file() && !claimed.count(e.path().string())) n++;
    return n;
  }
  std::vector<std::string> partialFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(home_ + "/dl", ec))
      if (e.path().extension() == ".part") out.push_back(e.path().string());
    return out;
  }
  // The task's status as GetDownloadList shows it.
  std::string listed(const std::string& taskId) {
    json r = call("GetDownloadList", json::object());
    for (auto& t : r["tasks"])
      if (t.value("taskId", "") == taskId) return t.value("status", "");
    return "";
  }
  std::string waitFinalOrStuck(const std::string& taskId) {
    std::string s;
    waitFor([&] {
      s = taskCol(taskId, "status");
      return s != "preparing" && s != "downloading" && s != "checking_comments" && s != "pending" &&
             waitForKeptWrites(std::chrono::milliseconds(1));
    });
    return s;
  }

  std::mutex consoleMu;
  std::vector<std::string> console;
};

enum class Kind { Manual, Batch, BatchResume, Recovery, SingleItem };

struct Case {
  const char* name;
  Kind kind;
  bool comments;
  std::string when;  // the statements refused once
};

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Manual: return "manual";
    case Kind::Batch: return "batch";
    case Kind::BatchResume: return "batch resume";
    case Kind::Recovery: return "resume all";
    case Kind::SingleItem: return "single item";
  }
  return "";
}

std::string statusChange(const std::string& from, const std::string& to) {
  std::string w = "BEFORE UPDATE OF status ON download_tasks WHEN NEW.status = '" + to + "'";
  if (!from.empty()) w += " AND OLD.status = '" + from + "'";
  return w;
}

}  // namespace

TEST_F(RefusedRunWrites, EveryStatusChangeOfEveryRunKindLandsAndTheRunGoesOn) {
  const std::string commentRows = "BEFORE INSERT ON download_items WHEN NEW.dialog_id = " + std::to_string(kDiscussion);
  const std::vector<Case> cases = {
      {"preparing -> downloading", Kind::Manual, false, statusChange("preparing", "downloading")},
      {"downloading -> checking_comments", Kind::Manual, true, statusChange("downloading", "checking_comments")},
      {"checking_comments -> downloading", Kind::Manual, true, statusChange("checking_comments", "downloading")},
      {"the comment rows", Kind::Manual, true, commentRows},
      {"the final status", Kind::Manual, true, statusChange("", "completed")},
      {"downloading -> checking_comments", Kind::Batch, true, statusChange("downloading", "checking_comments")},
      {"checking_comments -> downloading", Kind::Batch, true, statusChange("checking_comments", "downloading")},
      {"the comment rows", Kind::Batch, true, commentRows},
      {"the final status", Kind::Batch, true, statusChange("", "completed")},
      {"paused -> downloading", Kind::BatchResume, false, statusChange("paused", "downloading")},
      {"the final status", Kind::BatchResume, false, statusChange("", "completed")},
      {"the final status", Kind::Recovery, false, statusChange("", "completed")},
      {"the item's completion", Kind::SingleItem, false,
       "BEFORE UPDATE OF status ON download_items WHEN NEW.status = 'completed'"},
  };
  for (const auto& c : cases) {
    std::string label = std::string(kindName(c.kind)) + ": " + c.name;
    SCOPED_TRACE(label);
    TearDown();
    SetUp();
    int posts = 3, files = c.comments ? 3 + 4 : 3;
    std::string id, status;
    [&] {
      json failures = json::array();
      if (c.kind == Kind::Recovery) failures.push_back(fatalIn(kChan, 2));
      if (c.kind == Kind::SingleItem)
        failures.push_back({{"kind", "unknown"},
                            {"command", "download"},
                            {"chat", kChan},
                            {"message", 2},
                            {"fatal", false},
                            {"times", 1}});
      json controls = c.kind == Kind::BatchResume ? json({{"gate_after", 1}, {"gate_file", gate()}}) : json::object();
      channel(posts, c.comments ? 4 : 0, failures, controls);
      int64_t a = signIn("ns1");
      auto start = [&](bool manual) {
        json r =
            manual
                ? call("Download", {{"namespace", "ns1"}, {"urls", links(1, posts)}, {"downloadReplies", c.comments}})
                : call("StartBatchDownload", {{"accountId", a}, {"chatId", "chan"}, {"downloadReplies", c.comments}});
        EXPECT_TRUE(r["success"]) << r;
        return r.value("taskId", "");
      };
      if (c.kind == Kind::Manual || c.kind == Kind::Batch) {
        ASSERT_FALSE(Refusals::add(*db, "refused", c.when, 1));  // refused from the start
      }
      id = start(c.kind == Kind::Manual || c.kind == Kind::Recovery);
      ASSERT_FALSE(id.empty());
      if (c.kind == Kind::BatchResume) {
        ASSERT_TRUE(gateReached());
        ASSERT_TRUE(call("PauseBatchDownload", {{"taskId", id}})["success"]);
        ASSERT_EQ(waitFinal(id), "paused");
        ASSERT_TRUE(idle("ns1"));
        openGate();
        ASSERT_FALSE(Refusals::add(*db, "refused", c.when, 1));
        ASSERT_TRUE(call("ResumeBatchDownload", {{"taskId", id}})["success"]);
      } else if (c.kind == Kind::Recovery) {
        ASSERT_EQ(waitFinal(id), "paused");  // the engine's error ended the manual run
        ASSERT_TRUE(idle("ns1"));
        ASSERT_FALSE(Refusals::add(*db, "refused", c.when, 1));
        json r = call("ResumeAllDownloads", json::object());
        ASSERT_TRUE(r["success"]) << r;
        id = r.value("taskId", "");
      } else if (c.kind == Kind::SingleItem) {
        ASSERT_EQ(waitFinal(id), "completed_with_failures");
        ASSERT_TRUE(idle("ns1"));
        int64_t item = count("SELECT id FROM download_items WHERE task_id = ? AND message_id = 2", {id});
        ASSERT_FALSE(Refusals::add(*db, "refused", c.when, 1));
        ASSERT_TRUE(call("ResumeDownloadItem", {{"id", item}})["success"]);
        ASSERT_TRUE(waitFor([&] { return itemStatus(item) != "downloading"; }));
      }
      status = waitFinalOrStuck(id);
      ASSERT_TRUE(workersDone());
      ASSERT_TRUE(waitForKeptWrites(kHangLimit));
      status = taskCol(id, "status");
      EXPECT_EQ(Refusals::left("refused"), 0) << "the write was not refused: the case tests nothing";
      if (c.kind == Kind::SingleItem) {
        EXPECT_EQ(status, "completed_with_failures");  // the item's own task keeps its tally
      } else {
        EXPECT_EQ(status, "completed");
      }
      EXPECT_EQ(done(), files);
      EXPECT_EQ(unclaimedFiles(), 0);
      EXPECT_TRUE(partialFiles().empty());
      EXPECT_TRUE(Refusals::left("refused") > 0 || consoleHas("database or disk is full"));
    }();
    std::printf("[REFUSED] %-50s status %-24s done %lld of %d, unclaimed files %lld, wait told: %s\n", label.c_str(),
                taskCol(id, "status").c_str(), (long long)done(), files, (long long)unclaimedFiles(),
                consoleHas("database or disk is full") ? "yes" : "NO");
  }
}

// While a batch's end waits for the database, every call shows the status it writes; a Pause is
// refused as for an ended task, a Cancel answers that the task cannot be cancelled and changes
// nothing, and the end lands as shown. A task whose waiting end pauses it is cancelled as shown.
TEST_F(RefusedRunWrites, AWaitingEndIsWhatEveryCallShows) {
  for (bool pausedEnd : {false, true}) {
    SCOPED_TRACE(pausedEnd ? "a paused end" : "a completed end");
    TearDown();
    SetUp();
    channel(3, 0, pausedEnd ? json::array({fatalIn(kChan, 2)}) : json::array());
    int64_t a = signIn("ns1");
    std::string end = pausedEnd ? "paused" : "completed";
    ASSERT_FALSE(Refusals::add(*db, "refused", statusChange("", end), 1000000));
    json r = call("StartBatchDownload", {{"accountId", a}, {"chatId", "chan"}});
    ASSERT_TRUE(r["success"]) << r;
    std::string id = r["taskId"];
    ASSERT_TRUE(waitFor([&] { return taskEndsLater(id); }));
    ASSERT_TRUE(workersDone());
    EXPECT_EQ(taskCol(id, "status"), "downloading");  // as stored
    json shown = call("GetBatchStatus", {{"taskId", id}})["task"];
    EXPECT_EQ(shown["status"], end);
    EXPECT_NE(shown.value("error", "").find("database or disk is full"), std::string::npos) << shown;
    EXPECT_EQ(listed(id), end);
    EXPECT_EQ(call("HasActiveDownloads", json::object())["active"], false);
    json pause = call("PauseBatchDownload", {{"taskId", id}});
    EXPECT_EQ(pause["message"], i18nmsg::Key("common:errors.task_not_pausable")) << pause;
    json cancel = call("CancelBatchDownload", {{"taskId", id}});
    if (pausedEnd) {
      EXPECT_TRUE(cancel["success"]) << cancel;
      EXPECT_EQ(call("GetBatchStatus", {{"taskId", id}})["task"]["status"], "cancelled");
      EXPECT_EQ(listed(id), "cancelled");
    } else {
      EXPECT_EQ(cancel["message"], i18nmsg::Key("common:errors.task_not_cancellable")) << cancel;
      EXPECT_EQ(call("GetBatchStatus", {{"taskId", id}})["task"]["status"], "completed");
    }
    Refusals::clear();
    ASSERT_TRUE(waitForKeptWrites(kHangLimit));
    EXPECT_EQ(taskCol(id, "status"), pausedEnd ? "cancelled" : "completed");
    EXPECT_EQ(call("GetBatchStatus", {{"taskId", id}})["task"]["status"], taskCol(id, "status"));
    std::printf("[WAITING END] %-18s stored while waiting: downloading, shown: %s, landed: %s\n", end.c_str(),
                end.c_str(), taskCol(id, "status").c_str());
  }
}

// Cancel of a task whose files are being written (or whose killed run left them) removes the
// partial files of the items it cancels, whichever cancel it is.
TEST_F(RefusedRunWrites, CancelLeavesNoPartialFile) {
  struct Case {
    const char* how;
    bool manual, pausedFirst;
  } cases[] = {
      {"CancelBatchDownload of a running batch", false, false},
      {"CancelAllDownloads", false, false},
      {"CancelManualDownload", true, false},
      {"CancelBatchDownload of a batch a kill paused", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TearDown();
    SetUp();
    EXPECT_OK(database::SaveConfig("maxConcurrentDownloads", "2"));
    json w = {{"chats",
               {{{"id", kChan},
                 {"title", "Chan"},
                 {"type", "channel"},
                 {"username", "chan"},
                 {"generate", {{"count", 4}, {"first_id", 1}, {"size", 16 << 20}, {"name", "big_{id}.bin"}}}}}},
              {"speed", "8MB/s"}};
    world(w);
    int64_t a = signIn("ns1");
    json r = c.manual ? call("Download", {{"namespace", "ns1"}, {"urls", links(1, 4)}})
                      : call("StartBatchDownload", {{"accountId", a}, {"chatId", "chan"}});
    ASSERT_TRUE(r["success"]) << r;
    std::string id = r["taskId"];
    // Cancelled once the program has heard of a file the engine is writing: a partial file the engine
    // began without a word about it is found by the chat and message its item knows by then.
    ASSERT_TRUE(waitFor([&] {
      return !partialFiles().empty() &&
             count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = 'downloading'", {id}) > 0;
    }));
    if (c.pausedFirst) {
      for (pid_t p : enginesOfHome()) ::kill(p, SIGKILL);
      ASSERT_EQ(waitFinal(id), "paused");
      ASSERT_TRUE(idle("ns1"));
      ASSERT_FALSE(partialFiles().empty());
    }
    size_t before = partialFiles().size();
    json cancel = std::string(c.how).rfind("CancelAll", 0) == 0 ? call("CancelAllDownloads", json::object())
                  : c.manual                                    ? call("CancelManualDownload", {{"taskId", id}})
                                                                : call("CancelBatchDownload", {{"taskId", id}});
    ASSERT_TRUE(cancel["success"]) << cancel;
    ASSERT_TRUE(workersDone());
    ASSERT_TRUE(waitFor([&] { return enginesOfHome().empty(); }));
    EXPECT_EQ(taskCol(id, "status"), "cancelled");
    EXPECT_TRUE(partialFiles().empty()) << partialFiles().front();
    std::printf("[CANCEL] %-46s partial files before %zu, after %zu\n", c.how, before, partialFiles().size());
  }
}
