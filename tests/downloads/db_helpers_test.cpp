// Helpers and callbacks that write task and item rows: the lock-time-out pause, counters,
// start-up repairs, purges, the batch and manual progress callbacks and the reply-file reading.
#include <filesystem>
#include <fstream>
#include <functional>

#include "downloads/task_helpers.h"
#include "core/db/task_queries.h"
#include "downloads/items.h"
#include "downloads/reply_files.h"
#include "downloads/manual.h"
#include "downloads/batch.h"
#include "downloads/must_write.h"
#include "downloads/run_end.h"
#include "core/purge.h"
#include "core/registry.h"
#include "core/db/settings.h"
#include "tests/downloads/fixture.h"
#include "tests/support/wait.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/nslock.h"
#include "tdl/parser.h"
#include "tests/support/expect_ok.h"

using namespace ferry;
using namespace std::chrono_literals;
using ferry::testing::DbFixture;

namespace {

// A record; a file.done names a file of 16 bytes that is there (made in the home folder).
tdl::ProgressInfo rec(const std::string& event, const std::string& key, int current = 0) {
  tdl::ProgressInfo p;
  p.Event = event;
  p.MsgKey = key;
  p.CurrentFile = current;
  if (event == "file.done") {
    std::string name = key;
    std::replace(name.begin(), name.end(), ':', '_');
    p.FullPath = std::string(std::getenv("HOME")) + "/" + name + ".bin";
    std::ofstream(p.FullPath) << std::string(16, 'x');
    p.TotalBytes = 16;
  }
  return p;
}

}  // namespace

using TaskHelpers = DbFixture;

// A relative folder of an older database (and the fall-back for a blank one) lies in the home folder.
TEST_F(TaskHelpers, RelativeDownloadFolderLiesInTheHomeFolder) {
  const std::string home = getenv("HOME");
  struct Case {
    std::string stored, want;
  } cases[] = {
      {"../../x", std::filesystem::path(home + "/../../x").lexically_normal().string()},
      {"media/y", home + "/media/y"},
      {"  ", home + "/downloads"},
      {"/srv/z", "/srv/z"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(database::SaveConfig("downloadPath", c.stored));
    EXPECT_EQ(configuredDownloadFolder(), c.want) << c.stored;
  }
}

// One folder rule for every download folder, through every door: SetDownloadPath, SetConfig with the
// key downloadPath, a manual download's own folder, and the stored folder a download reads when it
// names none. Anywhere on the user's disks (the home, another disk, a link to one) is allowed and made
// where a setting door is used; system trees, the program's own folders, hidden folders of the home,
// ".." steps and relative paths are refused with the reason, and nothing is made or stored; links are
// judged where they lead. Download checks the folder before the account, so a namespace without an
// account leaves no folder behind.
TEST_F(TaskHelpers, OneFolderRuleAtEveryDoor) {
  namespace fs = std::filesystem;
  const std::string disk = home_ + "-disk", data = home_ + "-data", cache = home_ + "-cache";
  setenv("XDG_DATA_HOME", data.c_str(), 1);    // the engine's install folder outside the hidden ones
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);  // so is the lock's
  const std::string before = home_ + "/Downloads/FerryHold";
  ASSERT_FALSE(database::SaveConfig("downloadPath", before));
  account("ns1");
  for (const std::string& d :
       {disk + "/videos", home_ + "/.config", home_ + "/.ssh", data + "/Ferry/bin", cache + "/Ferryline"})
    fs::create_directories(d);
  fs::create_symlink(disk, home_ + "/External");            // a drive linked into the home
  fs::create_symlink(disk + "/videos", home_ + "/Videos");  // a home folder on another disk
  fs::create_symlink(home_ + "/.config", home_ + "/cfg");   // a link to a hidden folder of the home
  fs::create_symlink("/etc", home_ + "/system");            // a link to a system tree
  std::string name = fs::path(home_).filename().string();
  fs::create_symlink("/etc/ferry-" + name, home_ + "/gone");  // one whose target is missing
  const std::string relative = i18nmsg::Key("common:errors.download_path_relative");
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {home_ + "/dl/x", true},
      {home_ + "/Downloads/y", true},
      {disk + "/Films", true},
      {home_ + "/External/Films", true},
      {home_ + "/Videos", true},
      {cache + "/other", true},
      {home_ + "/.config/autostart", false},
      {home_ + "/.ssh", false},
      {home_ + "/.local/share/x", false},
      {home_ + "/cfg/autostart", false},
      {home_ + "/.ferry", false},
      {home_ + "/.tdl/data", false},
      {data + "/Ferry/bin", false},
      {cache + "/Ferryline/x", false},
      {home_ + "/system/ferry-" + name, false},
      {home_ + "/gone/x", false},
      {"/etc/ferry-" + name, false},
      {"/", false},
      {home_ + "/dl/../../" + name + "-up", false},
      {"../../tmp/" + name + "-up", false},
      {"sub/x", false},
  };
  auto call = [](const char* op, const json& args) { return (*findOperation(op))(json::array({args})); };
  // What Download answers for the folder: the refusal, or (allowed) the missing account.
  auto download = [&](const json& folder) {
    json args = {{"namespace", "nobody"}, {"urls", {"https://t.me/chan/1"}}};
    if (!folder.is_null()) args["downloadPath"] = folder;
    json r = call("Download", args);
    EXPECT_FALSE(r["success"]);
    return r.value("message", "");
  };
  const std::string noAccount = i18nmsg::Key("common:errors.account_not_found", {{"namespace", "nobody"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string refused =
        c.path[0] != '/' ? relative : i18nmsg::Key("common:errors.download_path_refused", {{"path", c.path}});
    json no = {{"success", false}, {"message", refused}};
    EXPECT_EQ(download(c.path), c.allowed ? noAccount : refused) << "Download's own folder";
    for (const char* door : {"SetDownloadPath", "SetConfig"}) {
      json r = door == std::string("SetConfig") ? call(door, {{"key", "downloadPath"}, {"value", c.path}})
                                                : call(door, {{"path", c.path}});
      json want = c.allowed ? json{{"success", true}} : no;
      EXPECT_EQ(r, want) << door;
      EXPECT_EQ(database::GetConfig("downloadPath"), c.allowed ? c.path : before) << door;
      if (c.allowed) EXPECT_TRUE(fs::is_directory(c.path)) << door;
      ASSERT_FALSE(database::SaveConfig("downloadPath", before));
    }
    // A folder stored earlier (by an older version): every download that reads it is held to the rule.
    ASSERT_FALSE(database::SaveConfig("downloadPath", c.path));
    if (c.path[0] == '/') EXPECT_EQ(download(nullptr), c.allowed ? noAccount : refused) << "the stored folder";
    ASSERT_FALSE(database::SaveConfig("downloadPath", before));
  }
  for (const std::string& left : {home_ + "/.config/autostart", home_ + "/.local", home_ + "/.tdl",
                                  cache + "/Ferryline/x", "/etc/ferry-" + name, home_ + "-up", home_ + "/sub"})
    EXPECT_FALSE(fs::exists(left)) << left;
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_tasks"), 0);
  for (const std::string& d : {disk, data, cache}) fs::remove_all(d);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CACHE_HOME");
}

// The rule where no test may write: drives and shares mounted for the user are allowed, the system's
// own trees are not (however they are reached).
TEST_F(TaskHelpers, FolderRuleOnTheMachinesOwnTrees) {
  std::string gvfs = "/run/user/" + std::to_string(::geteuid()) + "/gvfs";
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {"/mnt/disk/Films", true},
      {"/media/ann/USB", true},
      {"/run/media/ann/USB/Films", true},
      {"/srv/nas/media", true},
      {"/var/mnt/disk", true},
      {"/opt/media", true},
      {gvfs + "/smb-share:server=nas,share=media/Films", true},
      {"/etc/x", false},
      {"/usr/local/share/x", false},
      {"/bin/x", false},
      {"/sbin", false},
      {"/lib/x", false},
      {"/lib64/x", false},
      {"/boot/x", false},
      {"/proc/self/cwd", false},
      {"/sys/x", false},
      {"/dev/shm/x", false},
      {"/run/x", false},
      {"/run/user/" + std::to_string(::geteuid()) + "/x", false},
      {"/var/lib/x", false},
      {"/var/tmp/x", false},
      {"/mnt/../etc/x", false},
  };
  for (const auto& c : cases) {
    Err e = checkDownloadFolder(c.path);
    EXPECT_EQ(!e, c.allowed) << c.path << ": " << errText(e);
  }
}

// A worker that did not get its namespace lock in time pauses its task with the reason; its items stay
// open for a resume (only a downloading one becomes paused).
TEST_F(TaskHelpers, LockTimeoutPausesTaskAndLeavesItemsOpen) {
  int64_t a = account("ns1");
  task("t1", a, "downloading");
  int64_t w = item("t1", a, 1, 1, "waiting"), d = item("t1", a, 1, 2, "downloading"),
          c = item("t1", a, 1, 3, "completed");
  Err lockErr = wrapError("acquire: ", std::make_shared<nslock::TimeoutError>("", "batch", 600s + 400ms));
  endRun({RunKind::Batch, "t1"}, RunOutcome::of(namespaceTimeoutFault("ns1", lockErr)), dbNow());
  std::string reason = i18nmsg::Key("common:errors.namespace_lock_timeout", {{"ns", "ns1"}, {"waited", "10m0s"}});
  EXPECT_EQ(taskCol("t1", "status"), "paused");
  EXPECT_EQ(taskCol("t1", "error"), reason);
  EXPECT_FALSE(taskCol("t1", "completed_at").empty());
  EXPECT_EQ(itemStatus(w), "waiting");
  EXPECT_EQ(itemStatus(d), "paused");
  EXPECT_EQ(itemStatus(c), "completed");
  EXPECT_EQ(taskCol("t1", "downloaded_files"), "1");
  auto ev = events("download:task:update");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, json({{"taskId", "t1"}, {"status", "paused"}, {"message", reason}}));

  // Any other error: the given namespace, no waited text. A cancelled task stays cancelled.
  task("t2", a, "preparing");
  endRun({RunKind::Batch, "t2"}, RunOutcome::of(namespaceTimeoutFault("ns1", makeError("boom"))), dbNow());
  EXPECT_EQ(taskCol("t2", "status"), "paused");
  EXPECT_EQ(taskCol("t2", "error"),
            i18nmsg::Key("common:errors.namespace_lock_timeout", {{"ns", "ns1"}, {"waited", ""}}));
  task("t3", a, "cancelled");
  int64_t cw = item("t3", a, 1, 1, "cancelled");
  endRun({RunKind::Batch, "t3"}, RunOutcome::of(namespaceTimeoutFault("ns1", lockErr)), dbNow());
  EXPECT_EQ(taskCol("t3", "status"), "cancelled");
  EXPECT_EQ(taskCol("t3", "error"), "");
  EXPECT_EQ(itemStatus(cw), "cancelled");
  endRun({RunKind::Batch, "  "}, RunOutcome::of(namespaceTimeoutFault("ns1", lockErr)), dbNow());  // blank id: nothing
  EXPECT_TRUE(waitForKeptWrites(5s));
}

TEST_F(TaskHelpers, RecalcCounters) {
  int64_t a = account("ns1");
  task("t0", a, "paused");
  recalcDownloadTaskCounters(db, " t0 ");
  EXPECT_EQ(taskCol("t0", "total_files"), "0");
  EXPECT_EQ(std::stod(taskCol("t0", "progress")), 0.0);
  task("t4", a, "paused");
  for (auto s : {"completed", "exists", "no_permission", "waiting"}) item("t4", a, 1, 1, s);
  recalcDownloadTaskCounters(db, "t4");
  EXPECT_EQ(taskCol("t4", "total_files"), "4");
  EXPECT_EQ(taskCol("t4", "downloaded_files"), "3");
  EXPECT_DOUBLE_EQ(std::stod(taskCol("t4", "progress")), 75.0);

  // One finished file at a time, on the task's row alone: 3 of 4, then 4 of 4, never past 100.
  EXPECT_OK(database::countFinishedFile(*db, "t4"));
  EXPECT_EQ(taskCol("t4", "downloaded_files"), "4");
  EXPECT_DOUBLE_EQ(std::stod(taskCol("t4", "progress")), 100.0);
  EXPECT_OK(database::countFinishedFile(*db, "t4"));
  EXPECT_EQ(taskCol("t4", "downloaded_files"), "5");
  EXPECT_DOUBLE_EQ(std::stod(taskCol("t4", "progress")), 100.0);
  EXPECT_OK(database::countFinishedFile(*db, "t0"));  // no total: no progress
  EXPECT_EQ(taskCol("t0", "downloaded_files"), "1");
  EXPECT_DOUBLE_EQ(std::stod(taskCol("t0", "progress")), 0.0);
  EXPECT_EQ(taskCol("t4", "total_files"), "4");
}

// The partial files a cancel removes: its items' own by name, and the engine's files of their chat
// and message that no report named yet; never another item's, a folder's or a link's.
TEST_F(TaskHelpers, ACancelRemovesItsItemsPartialFilesOnly) {
  namespace fs = std::filesystem;
  int64_t a = account("ns1");
  std::string folder = std::string(std::getenv("HOME")) + "/dl";
  fs::create_directories(folder);
  EXPECT_OK(
      db->exec("INSERT INTO download_tasks (task_id, account_id, type, status, download_path, created_at) "
               "VALUES ('tc', ?, 'manual', 'cancelled', ?, '2024-01-01 00:00:00+00:00')",
               {a, folder}));
  task("other", a, "paused");
  item("tc", a, 5, 1, "cancelled", "5_1_named.bin");  // its name known
  item("tc", a, 5, 2, "cancelled");                   // only its chat and message
  item("tc", a, 0, 3, "cancelled");                   // a link whose chat is not known yet
  item("tc", a, 5, 4, "completed");
  item("tc", a, 5, 6, "cancelled");  // its partial file is another open item's too
  item("other", a, 5, 6, "paused", "5_6_shared.bin");
  struct File {
    std::string name;
    bool removed;
  };
  const File files[] = {
      {".5_1_named.bin.part", true},
      {".5_2_begun before its report.mp4.part", true},
      {".5_3_x.part", false},  // message 3 of chat 5 is no item of the task
      {".7_2_x.part", false},  // another chat, the same message
      {".5_4_done.bin.part", false},
      {".5_6_shared.bin.part", false},
      {".5_2_", false},      // no partial file
      {"5_2_x.bin", false},  // a finished file
      {".5_20_x.part", false},
  };
  for (const auto& f : files) std::ofstream(folder + "/" + f.name) << "x";
  fs::create_directory(folder + "/.5_2_folder.part");
  fs::create_symlink(folder + "/5_2_x.bin", folder + "/.5_2_link.part");
  removeCancelledPartials("tc");
  for (const auto& f : files) EXPECT_EQ(!fs::exists(folder + "/" + f.name), f.removed) << f.name;
  EXPECT_TRUE(fs::is_directory(folder + "/.5_2_folder.part"));
  EXPECT_TRUE(fs::is_symlink(folder + "/.5_2_link.part"));
}

using StartupRepairs = DbFixture;

TEST_F(StartupRepairs, WorkingTasksBecomePausedWithRestartKey) {
  int64_t a = account("ns1");
  for (auto s : {"downloading", "preparing", "checking_comments", "completed", "cancelled"}) task(s, a, s);
  int64_t d = item("downloading", a, 1, 1, "downloading"), w = item("downloading", a, 1, 2, "waiting");
  ASSERT_FALSE(recoverInterruptedDownloads(db));
  for (auto s : {"downloading", "preparing", "checking_comments"}) {
    EXPECT_EQ(taskCol(s, "status"), "paused") << s;
    EXPECT_EQ(taskCol(s, "error"), R"({"args":{},"key":"common:status.interrupted_by_restart"})");
  }
  EXPECT_EQ(taskCol("completed", "status"), "completed");
  EXPECT_EQ(taskCol("cancelled", "status"), "cancelled");
  EXPECT_EQ(itemStatus(d), "paused");
  EXPECT_EQ(itemStatus(w), "waiting");
  EXPECT_FALSE(recoverInterruptedDownloads(nullptr));
}

// A crash leaves the counters of a task behind its items: the repair counts them again, only for
// the tasks it repairs.
TEST_F(StartupRepairs, RepairedTasksCountTheirItemsAgain) {
  int64_t a = account("ns1");
  task("lagging", a, "downloading");
  task("done", a, "completed");
  for (auto s : {"completed", "completed", "exists", "downloading", "waiting"}) item("lagging", a, 1, 1, s);
  item("done", a, 1, 1, "waiting");
  task("empty", a, "preparing");
  EXPECT_OK(db->exec("UPDATE download_tasks SET downloaded_files = 1, progress = 20"));
  ASSERT_FALSE(recoverInterruptedDownloads(db));
  EXPECT_EQ(taskCol("lagging", "downloaded_files"), "3");
  EXPECT_DOUBLE_EQ(std::stod(taskCol("lagging", "progress")), 60.0);
  EXPECT_EQ(taskCol("empty", "downloaded_files"), "0");
  EXPECT_DOUBLE_EQ(std::stod(taskCol("empty", "progress")), 0.0);
  EXPECT_EQ(taskCol("done", "downloaded_files"), "1");  // not repaired: left as it was
}

// A batch's export file lives while a resume may read it: a status that ends the task removes it, and
// so does the removal of the task; a paused batch, a monitor task and a file not of this program keep theirs.
TEST_F(StartupRepairs, EndedOrRemovedBatchesLoseTheirExportFile) {
  int64_t a = account("ns1"), b = account("ns2");
  auto withFile = [&](const std::string& id, int64_t acc, const std::string& status, std::string file = "",
                      const std::string& type = "batch") {
    task(id, acc, status, type);
    if (file.empty())
      EXPECT_OK(createTempFile("FRY-export-filtered-", "{}", &file));
    else
      std::ofstream(file) << "{}";
    EXPECT_OK(db->exec("UPDATE download_tasks SET stats_json = ? WHERE task_id = ?", {file, id}));
    return file;
  };
  std::string done = withFile("done", a, "downloading"), failed = withFile("failed", a, "downloading"),
              paused = withFile("paused", a, "downloading"), purged = withFile("purged", b, "paused"),
              older = withFile("older", a, "superseded"),
              monitor = withFile("monitor", a, "downloading", "", "monitor"),
              foreign = withFile("foreign", a, "completed", home_ + "/mine.json");
  auto write = [&](const std::string& id, const std::string& status) {
    int64_t changed = 0;
    EXPECT_OK(writeTaskUnlessStopped(db, id, {{"status", status}}, &changed));
    return changed;
  };
  EXPECT_EQ(write("done", "completed_with_failures"), 1);
  EXPECT_EQ(write("failed", "failed"), 1);
  EXPECT_EQ(write("paused", "paused"), 1);
  EXPECT_EQ(write("monitor", "completed"), 1);
  EXPECT_FALSE(std::filesystem::exists(done));
  EXPECT_FALSE(std::filesystem::exists(failed));
  EXPECT_EQ(taskCol("done", "stats_json"), "");
  EXPECT_TRUE(std::filesystem::exists(older));  // ended before: the start-up sweep takes it
  Err err;
  purgeAccountData(db, uint64_t(b), &err);
  EXPECT_FALSE(err);
  EXPECT_FALSE(std::filesystem::exists(purged));
  removeSpentExportFiles(db);
  EXPECT_FALSE(std::filesystem::exists(older));
  for (const auto& kept : {paused, monitor, foreign}) EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
}

TEST_F(StartupRepairs, PurgeOrphans) {
  Err err;
  purgeCounts none = purgeOrphanedData(db, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(none.Tasks + none.Items + none.MonitorRules, 0);
  int64_t a = account("ns1");
  task("orphan0", 0, "paused");
  item("orphan0", a, 1, 1, "waiting");  // valid account, orphan task
  item("orphan0", 0, 1, 2, "waiting");
  task("gone", 999, "paused");
  item("gone", 999, 1, 1, "waiting");
  task("kept", a, "paused");
  item("kept", a, 1, 1, "waiting");
  task("untyped", 0, "paused");  // a task without a type is no recovery task
  EXPECT_OK(db->exec("UPDATE download_tasks SET type = NULL WHERE task_id = 'untyped'"));
  item("untyped", a, 1, 3, "waiting");
  EXPECT_OK(db->exec("INSERT INTO monitor_configs (account_id, chat_id, enabled, status) VALUES (0, 'x', 1, 'idle')"));
  purgeCounts c = purgeOrphanedData(db, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(c.Tasks, 3);
  EXPECT_EQ(c.Items, 4);
  EXPECT_EQ(c.MonitorRules, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_tasks WHERE task_id = 'untyped'"), 0);
  EXPECT_EQ(json(c).dump(), R"({"items":4,"monitorRules":1,"tasks":3})");

  // A recovery task of a removed account that holds an existing account's items is that account's.
  task("rec", 999, "paused", "recovery");
  item("rec", a, 1, 9, "paused");
  purgeOrphanedData(db, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(taskCol("rec", "account_id"), std::to_string(a));
}

TEST_F(StartupRepairs, PurgeAccount) {
  int64_t a = account("ns1"), b = account("ns2");
  for (auto t : {"a1", "a2"}) {
    task(t, a, "completed");
    for (int i = 0; i < 5; i++) item(t, a, 1, i, "completed");
  }
  task("b1", b, "completed");
  item("b1", b, 1, 1, "completed");
  EXPECT_OK(
      db->exec("INSERT INTO monitor_configs (account_id, chat_id, enabled, status) VALUES (?, 'x', 1, 'idle')", {a}));
  Err err;
  purgeCounts c = purgeAccountData(db, uint64_t(a), &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(c.Tasks, 2);
  EXPECT_EQ(c.Items, 10);
  EXPECT_EQ(c.MonitorRules, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE id = ?", {a}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items"), 1);

  // A recovery task of the account that holds an item of another account passes to that account:
  // no item is left in a task that is gone.
  int64_t c2 = account("ns3");
  task("rec", b, "paused", "recovery");
  item("rec", b, 1, 1, "paused");
  item("rec", c2, 1, 2, "paused");
  c = purgeAccountData(db, uint64_t(b), &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(taskCol("rec", "account_id"), std::to_string(c2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id NOT IN (SELECT task_id FROM download_tasks)"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = 'rec'"), 1);

  // No account row: nothing goes, not even rows that carry the id.
  task("x1", 77, "completed");
  item("x1", 77, 1, 1, "completed");
  c = purgeAccountData(db, 77, &err);
  EXPECT_EQ(err, ErrRecordNotFound());
  EXPECT_EQ(errText(err), "record not found");
  EXPECT_EQ(c.Items, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_tasks WHERE task_id = 'x1'"), 1);
  c = purgeAccountData(db, 0, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 1);
}

using BatchCallbacks = DbFixture;

TEST_F(BatchCallbacks, CountersAndItemMatching) {
  int64_t a = account("ns1");
  task("t", a, "downloading");
  int64_t other = item("t", a, 999, 45, "waiting"), mine = item("t", a, 123, 45, "waiting"),
          link = item("t", a, 0, 46, "waiting");
  tdl::ProgressInfo p = rec("file.progress", "123:45", 3);
  p.Progress = 40, p.TotalBytes = 1000, p.Bps = 10, p.Speed = "10 B/s";
  onBatchProgress("t", 10, p);
  EXPECT_EQ(taskCol("t", "downloaded_files"), "3");
  EXPECT_DOUBLE_EQ(std::stod(taskCol("t", "progress")), 30.0);
  EXPECT_EQ(taskCol("t", "speed"), "10 B/s");
  EXPECT_EQ(itemStatus(mine), "downloading");
  EXPECT_EQ(itemStatus(other), "waiting");
  auto ev = events("download:task:progress").back().payload;
  EXPECT_EQ(ev["msgKey"], "123:45");
  EXPECT_EQ(ev["totalFiles"], 10);
  EXPECT_EQ(events("download:item:update").back().payload["size"], 1000);

  // A chat part of 0 matches the first item whatever its chat; a key naming a chat matches only an
  // item of that chat (never one of another chat or without one); a key without ":" changes no item.
  onBatchProgress("t", 10, rec("file.skip.deleted", "0:45"));
  EXPECT_EQ(itemStatus(other), "deleted");
  onBatchProgress("t", 10, rec("file.done", "555:46"));
  EXPECT_EQ(itemStatus(link), "waiting");
  clearEvents();
  onBatchProgress("t", 10, rec("file.done", "45"));
  EXPECT_TRUE(events("download:item:update").empty());
  // CurrentFile 0 still writes total and progress 0.
  EXPECT_DOUBLE_EQ(std::stod(taskCol("t", "progress")), 0.0);

  struct Case {
    const char* event;
    const char* status;
  } cases[] = {{"file.skip.duplicate", "exists"},
               {"file.skip.other", "exists"},
               {"file.invalid", "no_permission"},
               {"file.error", "failed"}};
  for (const auto& c : cases) {
    int64_t id = item("t", a, 7, 900, "waiting");
    onBatchProgress("t", 10, rec(c.event, "7:900"));
    EXPECT_EQ(itemStatus(id), c.status) << c.event;
    EXPECT_DOUBLE_EQ(std::stod(text("SELECT progress FROM download_items WHERE id = ?", {id})), 100.0);
    EXPECT_OK(db->exec("DELETE FROM download_items WHERE id = ?", {id}));
  }
  // Each file's own end and reason: a file.done counts only with its file there at the size it
  // reports; the engine's words of a failed file are its reason.
  auto keyOf = [&](int64_t id) {
    json e = json::parse(text("SELECT error FROM download_items WHERE id = ?", {id}), nullptr, false);
    return e.is_object() ? e.value("key", "") : "";
  };
  struct End {
    const char* name;
    std::function<void(tdl::ProgressInfo&)> shape;
    const char* status;
    const char* reason;
  } ends[] = {
      {"file there", [](tdl::ProgressInfo&) {}, "completed", ""},
      {"file missing", [](tdl::ProgressInfo& p) { std::filesystem::remove(p.FullPath); }, "failed",
       "common:errors.file_missing"},
      {"half the file", [](tdl::ProgressInfo& p) { std::filesystem::resize_file(p.FullPath, 8); }, "failed",
       "common:errors.file_size_mismatch"},
      {"no path", [](tdl::ProgressInfo& p) { p.FullPath.clear(); }, "failed", "common:errors.file_missing"},
      {"error in words",
       [](tdl::ProgressInfo& p) {
         p.Event = "file.error", p.Err = "rpc error code 420: FLOOD_WAIT_5";
         std::filesystem::remove(p.FullPath);
       },
       "failed", "common:errors.flood_wait"},
      {"error without words",
       [](tdl::ProgressInfo& p) {
         p.Event = "file.error";
         std::filesystem::remove(p.FullPath);
       },
       "failed", "common:errors.file_failed"},
      // Another run of the same file finished it first: the disk decides.
      {"error over the whole file",
       [](tdl::ProgressInfo& p) { p.Event = "file.error", p.Err = "save: no such file or directory"; }, "exists", ""},
      {"not permitted", [](tdl::ProgressInfo& p) { p.Event = "file.invalid"; }, "no_permission",
       "common:errors.file_no_permission"},
      {"deleted", [](tdl::ProgressInfo& p) { p.Event = "file.skip.deleted"; }, "deleted",
       "common:errors.message_deleted"},
  };
  for (const auto& e : ends) {
    int64_t id = item("t", a, 7, 902, "waiting");
    tdl::ProgressInfo p = rec("file.done", "7:902");
    e.shape(p);
    onBatchProgress("t", 10, p);
    EXPECT_EQ(itemStatus(id), e.status) << e.name;
    EXPECT_EQ(keyOf(id), e.reason) << e.name;
    EXPECT_OK(db->exec("DELETE FROM download_items WHERE id = ?", {id}));
  }
  int64_t added = item("t", a, 7, 901, "waiting");
  onBatchProgress("t", 10, rec("file.add", "7:901"));
  EXPECT_EQ(itemStatus(added), "waiting");

  onBatchProgress("t", 10, rec("reply.export.start", ""));
  EXPECT_EQ(taskCol("t", "status"), "checking_comments");
}

TEST_F(BatchCallbacks, NeverBringBackCancelledRows) {
  int64_t a = account("ns1");
  task("t", a, "cancelled");
  int64_t it = item("t", a, 1, 5, "cancelled");
  onBatchProgress("t", 10, rec("reply.export.start", ""));
  onBatchProgress("t", 10, rec("file.done", "1:5", 1));
  EXPECT_EQ(taskCol("t", "status"), "cancelled");
  EXPECT_EQ(taskCol("t", "downloaded_files"), "0");
  EXPECT_EQ(itemStatus(it), "cancelled");
  EXPECT_TRUE(events().empty());

  task("u", a, "downloading");
  int64_t ci = item("u", a, 1, 5, "cancelled");
  onBatchProgress("u", 10, rec("file.done", "1:5", 1));
  EXPECT_EQ(itemStatus(ci), "cancelled");
  EXPECT_TRUE(events("download:item:update").empty());
}

TEST_F(BatchCallbacks, ReplyPassCounters) {
  int64_t a = account("ns1");
  task("t", a, "downloading");
  int64_t it = item("t", a, 1, 5, "waiting");
  onReplyProgress("t", 12, 8, rec("file.progress", "1:5", 2));
  EXPECT_EQ(taskCol("t", "downloaded_files"), "10");
  EXPECT_NEAR(std::stod(taskCol("t", "progress")), 83.333, 0.01);
  onReplyProgress("t", 12, 8, rec("file.invalid", "1:5", 6));
  EXPECT_EQ(taskCol("t", "downloaded_files"), "12");
  EXPECT_EQ(itemStatus(it), "no_permission");  // as in the main run
  EXPECT_OK(db->exec("UPDATE download_tasks SET downloaded_files = 0 WHERE task_id = 't'"));
  onReplyProgress("t", 12, 0, rec("file.add", "", 0));
  EXPECT_EQ(taskCol("t", "downloaded_files"), "0");
}

TEST_F(BatchCallbacks, OverallSpeed) {
  tdl::OverallProgressInfo o;
  o.Done = 5, o.Total = 10, o.SpeedHR = "1 MB/s";
  emitOverallSpeed("t", o);
  emitOverallSpeed("", o);
  auto ev = events("download:overall:speed");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload["taskId"], "t");
  EXPECT_FALSE(ev[1].payload.contains("taskId"));
  EXPECT_EQ(ev[1].payload["speedHR"], "1 MB/s");
}

using ManualCallbacks = DbFixture;

TEST_F(ManualCallbacks, RunningCountAndItems) {
  int64_t a = account("ns1");
  task("m", a, "downloading", "manual");
  EXPECT_OK(db->exec("UPDATE download_tasks SET download_path = '/dl' WHERE task_id = 'm'"));
  int64_t first = item("m", a, 100, 7, "waiting", "chan_7"), second = item("m", a, 100, 7, "waiting", "chan_7b");
  int64_t bad = item("m", a, 1, 8, "waiting", "../escape");
  ManualProgressState st;
  st.taskId = "m", st.totalFiles = 4, st.downloadPath = "/dl";
  for (int cur : {1, 2, 2, 3}) onManualProgress(st, rec("file.progress", "", cur));
  EXPECT_EQ(st.doneFiles, 3);
  onManualProgress(st, rec("file.progress", "", 5));
  onManualProgress(st, rec("file.progress", "", 2));
  EXPECT_EQ(st.doneFiles, 4);  // clamped to the total
  EXPECT_EQ(taskCol("m", "downloaded_files"), "4");
  EXPECT_DOUBLE_EQ(std::stod(taskCol("m", "progress")), 100.0);

  // The first of two items of one chat and message (the comment pass's rows: found by their chat);
  // "exists" without a path gets folder/expected name.
  onManualProgress(st, rec("file.skip", "100:7"));
  EXPECT_EQ(itemStatus(first), "exists");
  EXPECT_EQ(itemStatus(second), "waiting");
  EXPECT_EQ(text("SELECT saved_path FROM download_items WHERE id = ?", {first}), "/dl/chan_7");
  // An expected name that would leave the folder gives no saved path.
  onManualProgress(st, rec("file.skip.finished", "1:8"));
  EXPECT_EQ(itemStatus(bad), "exists");
  EXPECT_EQ(text("SELECT saved_path FROM download_items WHERE id = ?", {bad}), "");

  tdl::ProgressInfo add = rec("file.add", "100:7");
  add.FullPath = "/dl/x/Clip.MKV", add.TotalBytes = 9;
  onManualProgress(st, add);
  EXPECT_EQ(text("SELECT ext FROM download_items WHERE id = ?", {first}), "mkv");

  // With no total, a record's percentage goes to the task.
  task("n", a, "downloading", "manual");
  ManualProgressState zero;
  zero.taskId = "n";
  tdl::ProgressInfo p = rec("file.progress", "");
  p.Progress = 37.5;
  onManualProgress(zero, p);
  EXPECT_DOUBLE_EQ(std::stod(taskCol("n", "progress")), 37.5);
  EXPECT_EQ(taskCol("n", "downloaded_files"), "0");

  zero.downloadReplies = true;
  onManualProgress(zero, rec("reply.export.start", ""));
  EXPECT_EQ(taskCol("n", "status"), "checking_comments");
}

using ReplyFiles = DbFixture;

TEST_F(ReplyFiles, ItemsAndRunCopies) {
  auto write = [&](const std::string& name, const json& j) {
    std::string path = home_ + "/" + name;
    std::ofstream(path) << j.dump();
    return path;
  };
  std::string withChat = write("r1.json", {{"chat_id", "55"},
                                           {"messages",
                                            {{{"id", 1}, {"text", "hi"}, {"file", "a.mp4"}, {"size", 10}},
                                             {{"id", 2}, {"text", "no file"}},
                                             {{"id", 3}, {"media", {{"name", "b.JPG"}, {"size", 5}}}},
                                             {{"id", 0}, {"file", "skip.mp4"}}}}});
  std::string noChat = write("r2.json", {{"messages", {{{"id", 9}, {"file", "c.mp4"}}}}});
  std::string broken = write("r3.json", json::array());

  ReplyItems manual = readReplyExportFiles({withChat, " ", noChat, broken, home_ + "/missing"}, "t", 4, false, true);
  ASSERT_EQ(manual.items.size(), 3u);
  EXPECT_EQ(manual.items[0].ExpectedName, "55_1_a.mp4");
  EXPECT_EQ(manual.items[0].URL, "https://t.me/c/55/1");
  EXPECT_EQ(manual.items[1].Ext, "jpg");
  EXPECT_EQ(manual.items[2].ExpectedName, "0_9_c.mp4");
  EXPECT_EQ(manual.items[2].URL, "");
  EXPECT_EQ(manual.sizeSum, 15);
  EXPECT_EQ(manual.messages, 3);
  ASSERT_EQ(manual.runFiles.size(), 2u);
  std::ifstream in(manual.runFiles[0]);
  json copy = json::parse(in);
  EXPECT_EQ(copy["chat_id"], "55");
  ASSERT_EQ(copy["messages"].size(), 2u);  // only the messages that gave items
  EXPECT_EQ(copy["messages"][1]["id"], 3);

  ReplyItems batch = readReplyExportFiles({withChat, noChat}, "t", 4, true, false);
  EXPECT_EQ(batch.items.size(), 2u);
  EXPECT_EQ(batch.items[0].URL, "");
  EXPECT_EQ(batch.items[0].AccountID, 4u);

  ASSERT_FALSE(insertItems(db, batch.items));
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = 't' AND status = 'waiting'"), 2);
}

TEST_F(ReplyFiles, InsertManyInOneTransaction) {
  std::vector<NewItem> items(123);
  for (size_t i = 0; i < items.size(); i++) items[i].TaskID = "big", items[i].MessageID = int64_t(i);
  ASSERT_FALSE(insertItems(db, items));
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = 'big'"), 123);
  EXPECT_EQ(count("SELECT MAX(message_id) FROM download_items WHERE task_id = 'big'"), 122);
}

// The records of one read share one transaction: the counters and items are written record by
// record inside it, other connections see them only at the commit, and the events follow it in order.
TEST_F(BatchCallbacks, OneReadIsOneTransactionWithTheEventsAfterItsCommit) {
  int64_t a = account("ns1");
  task("t", a, "downloading");
  int64_t first = item("t", a, 1, 5, "waiting"), second = item("t", a, 1, 6, "waiting");
  tdl::DownloadOptions o;
  groupWritesPerRead(o);
  ASSERT_TRUE(o.EachRead);
  auto seenByReader = [](const char* sql, const std::vector<database::Value>& params) {
    std::vector<database::Row> rows;
    EXPECT_OK(database::reader()->query(sql, params, rows));
    return rows.empty() ? std::string() : rows[0].text("v");
  };
  o.EachRead([&] {
    onBatchProgress("t", 10, rec("file.done", "1:5", 1));
    EXPECT_EQ(taskCol("t", "downloaded_files"), "1");  // written at once, no hold-back
    onBatchProgress("t", 10, rec("file.done", "1:6", 2));
    EXPECT_EQ(seenByReader("SELECT downloaded_files AS v FROM download_tasks WHERE task_id = ?", {"t"}), "0");
    EXPECT_EQ(seenByReader("SELECT status AS v FROM download_items WHERE id = ?", {first}), "waiting");
    EXPECT_TRUE(events().empty());
  });
  EXPECT_EQ(seenByReader("SELECT downloaded_files AS v FROM download_tasks WHERE task_id = ?", {"t"}), "2");
  EXPECT_EQ(seenByReader("SELECT status AS v FROM download_items WHERE id = ?", {second}), "completed");
  std::vector<std::string> order;
  for (auto& e : events())
    order.push_back(e.name + " " + e.payload.value("msgKey", std::to_string(e.payload.value("messageId", 0))));
  EXPECT_EQ(order, (std::vector<std::string>{"download:task:progress 1:5", "download:item:update 5",
                                             "download:task:progress 1:6", "download:item:update 6"}));

  // A control's word between two reads stands: the next read writes and sends nothing.
  EXPECT_OK(db->exec("UPDATE download_tasks SET status = 'cancelled' WHERE task_id = 't'"));
  EXPECT_OK(db->exec("UPDATE download_items SET status = 'cancelled' WHERE task_id = 't'"));
  clearEvents();
  o.EachRead([&] { onBatchProgress("t", 10, rec("file.done", "1:5", 3)); });
  EXPECT_EQ(taskCol("t", "downloaded_files"), "2");
  EXPECT_EQ(itemStatus(first), "cancelled");
  EXPECT_TRUE(events().empty());
}

// Completions the database refuses (a full disk) are kept with their events and written, in order,
// once it takes writes again; the end of the task's run waits behind them, and nothing counts the
// task as running meanwhile.
TEST_F(BatchCallbacks, RefusedCompletionsAreKeptAndTheEndWaitsBehindThem) {
  setDownloadTimings({5s, 5ms, 120, 100ms, 5ms});
  int64_t a = account("ns1");
  task("t", a, "downloading");
  int64_t first = item("t", a, 1, 5, "waiting"), second = item("t", a, 1, 6, "waiting");
  task("other", a, "downloading");
  int64_t third = item("other", a, 1, 7, "waiting");
  ASSERT_FALSE(
      db->execScript("CREATE TRIGGER full BEFORE UPDATE OF status ON download_items WHEN NEW.task_id = 't' "
                     "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
  tdl::DownloadOptions o;
  groupWritesPerRead(o);
  o.EachRead([&] {
    onBatchProgress("t", 2, rec("file.done", "1:5", 1));
    onBatchProgress("t", 2, rec("file.done", "1:6", 2));
  });
  o.EachRead([&] { onBatchProgress("other", 1, rec("file.done", "1:7", 1)); });
  closeRun({RunKind::Batch, "t"}, dbNow());
  EXPECT_EQ(itemStatus(third), "completed");  // another task's writes go on
  EXPECT_EQ(itemStatus(first), "waiting");
  EXPECT_EQ(taskCol("t", "status"), "downloading");
  EXPECT_TRUE(taskEndsLater("t"));
  // What the end writes once the kept completions are in, and why it waits.
  EXPECT_EQ(waitingStatusOf("t").status, "completed");
  EXPECT_NE(waitingStatusOf("t").lastError.find("database or disk is full"), std::string::npos);
  EXPECT_FALSE(waitForKeptWrites(50ms));
  clearEvents();
  ASSERT_FALSE(db->execScript("DROP TRIGGER full"));
  ASSERT_TRUE(waitForKeptWrites(ferry::testing::kHangLimit));
  EXPECT_EQ(itemStatus(first), "completed");
  EXPECT_EQ(itemStatus(second), "completed");
  EXPECT_EQ(taskCol("t", "status"), "completed");
  EXPECT_FALSE(taskEndsLater("t"));
  std::vector<std::string> order;
  for (auto& e : events()) order.push_back(e.name + " " + std::to_string(e.payload.value("messageId", 0)));
  EXPECT_EQ(order,
            (std::vector<std::string>{"download:item:update 5", "download:item:update 6", "download:task:update 0"}));
}

// The end of a run that reported success: open items pause the task, otherwise the items' tally
// decides its status and counters.
TEST_F(BatchCallbacks, SucceededRunEndsByTheItems) {
  int64_t a = account("ns1");
  struct Case {
    std::vector<const char*> items;
    const char* status;
    const char* downloaded;
  } cases[] = {
      {{"completed", "exists", "downloading"}, "paused", "0"},
      {{"completed", "waiting"}, "paused", "0"},
      {{"completed", "exists"}, "completed", "2"},
      {{"completed", "failed", "deleted"}, "completed_with_failures", "1"},
      {{"no_permission", "failed"}, "failed", "0"},
      {{}, "completed", "0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "end" + std::to_string(n++);
    task(id, a, "downloading");
    for (size_t i = 0; i < c.items.size(); i++) item(id, a, 1, int64_t(i + 1), c.items[i]);
    closeRun({RunKind::Batch, id}, dbNow());
    EXPECT_EQ(taskCol(id, "status"), c.status) << id;
    EXPECT_EQ(taskCol(id, "downloaded_files"), c.downloaded) << id;
  }
}
