// Single items: a resumed item downloads, a killed run leaves it paused, a lock time-out fails it,
// the engine gets the right source; deletion with its file; the reveal command's arguments.
#include <sys/stat.h>

#include "tests/downloads/ctl_fixture.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tests/support/expect_ok.h"

using namespace ferry;
using namespace ferry::testing;

using SingleItems = CtlFixture;

TEST_F(SingleItems, ResumedItemCompletesWithItsFile) {
  genWorld(3);
  int64_t a = signIn("ns1");
  auto ids = seedTask("t1", a, kChat, 3, "failed", "completed_with_failures");
  EXPECT_OK(db->exec("UPDATE download_items SET status = 'completed' WHERE id = ?", {ids[2]}));
  EXPECT_EQ(call("ResumeDownloadItem", {{"id", ids[2]}})["message"], i18nmsg::Key("common:errors.item_already_done"));
  EXPECT_EQ(call("ResumeDownloadItem", {{"id", 999}})["message"], i18nmsg::Key("common:errors.item_not_found"));

  ASSERT_TRUE(call("ResumeDownloadItem", {{"id", ids[1]}})["success"]);
  ASSERT_TRUE(waitFor([&] { return itemStatus(ids[1]) == "completed"; }));
  std::string saved = text("SELECT saved_path FROM download_items WHERE id = ?", {ids[1]});
  EXPECT_TRUE(hasEngineBytes(saved, kChat, 2, kSize)) << saved;
  EXPECT_EQ(text("SELECT ext FROM download_items WHERE id = ?", {ids[1]}), "bin");
  EXPECT_EQ(taskCol("t1", "status"), "completed_with_failures");
  auto runs = commands("download");
  ASSERT_EQ(runs.size(), 1u);
  auto at = std::find(runs[0].begin(), runs[0].end(), "-c");
  ASSERT_NE(at, runs[0].end());
  EXPECT_EQ(at[1], std::to_string(kChat));
  EXPECT_EQ(at[2], "-m");
  EXPECT_EQ(at[3], "2");
}

TEST_F(SingleItems, SourceHandedToTheEngine) {
  genWorld(2);
  int64_t a = signIn("ns1");
  task("m", a, "failed", "manual");
  struct Case {
    std::string url;
    int64_t dialog;
    std::vector<std::string> want;  // the source arguments
  } cases[] = {
      {"https://t.me/c/123/456", 0, {"-c", "123", "-m", "456"}},
      {"https://t.me/harbor/45/2", 0, {"-u", "https://t.me/harbor/45/2"}},  // a topic message
      {"https://t.me/harbor/1?comment=7", kChat, {"-u", "https://t.me/harbor/1?comment=7"}},
      {"https://t.me/harbor/x", 0, {"-u", "https://t.me/harbor/x"}},
      {"-https://t.me/harbor/1", -100123, {}},  // nothing that reads as an option: the item fails
  };
  for (auto& c : cases) {
    fs::remove(record());
    int64_t id = item("m", a, c.dialog, 0, "failed");
    EXPECT_OK(db->exec("UPDATE download_items SET url = ? WHERE id = ?", {c.url, id}));
    ASSERT_TRUE(call("ResumeDownloadItem", {{"id", id}})["success"]);
    ASSERT_TRUE(workersDone()) << c.url;
    auto runs = commands("download");
    if (c.want.empty()) {
      EXPECT_TRUE(runs.empty()) << c.url;
      EXPECT_EQ(itemStatus(id), "failed");
      continue;
    }
    ASSERT_EQ(runs.size(), 1u) << c.url;
    auto at = std::find(runs[0].begin(), runs[0].end(), c.want[0]);
    ASSERT_NE(at, runs[0].end()) << c.url;
    EXPECT_EQ(std::vector<std::string>(at, at + long(c.want.size())), c.want) << c.url;
  }
}

TEST_F(SingleItems, KilledRunAndLockTimeoutPause) {
  genWorld(2, {{"stall_after", 0}});
  int64_t a = signIn("ns1");
  auto ids = seedTask("t1", a, kChat, 2, "paused");
  ASSERT_TRUE(call("ResumeDownloadItem", {{"id", ids[0]}})["success"]);
  ASSERT_TRUE(waitFor([&] { return commands("download").size() == 1; }));  // the engine runs
  json busy = call("IsNamespaceBusyForDownloadItem", {{"id", ids[1]}});
  EXPECT_EQ(busy, json({{"success", true}, {"busy", true}, {"namespace", "ns1"}}));
  EXPECT_EQ(tdl::NewClient()->CancelSingles(), 1);
  ASSERT_TRUE(workersDone());
  EXPECT_EQ(itemStatus(ids[0]), "paused");

  setDownloadTimings({50ms, 5ms});
  ASSERT_FALSE(nslock::Acquire("ns1", "test", 1s));
  clearEvents();
  ASSERT_TRUE(call("ResumeDownloadItem", {{"id", ids[1]}})["success"]);
  ASSERT_TRUE(workersDone());               // the event follows the status
  EXPECT_EQ(itemStatus(ids[1]), "paused");  // open: a resume fetches it
  nslock::Release("ns1", "test");
  auto ev = events("download:item:update");
  ASSERT_EQ(ev.size(), 2u);
  // The item carries why it paused.
  EXPECT_EQ(ev[1].payload,
            json({{"messageId", 2},
                  {"status", "paused"},
                  {"taskId", "t1"},
                  {"error", i18nmsg::Key("common:errors.namespace_lock_timeout", {{"ns", "ns1"}, {"waited", "0s"}})}}));
  EXPECT_EQ(text("SELECT error FROM download_items WHERE id = ?", {ids[1]}), ev[1].payload["error"]);

  json bad = call("IsNamespaceBusyForDownloadItem", {{"id", 0}});
  EXPECT_EQ(bad["message"], i18nmsg::Key("common:errors.item_id_invalid"));
  EXPECT_EQ(bad["busy"], false);
}

namespace {

void writeFile(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
}

}  // namespace

TEST_F(SingleItems, DeleteRemovesOnlyFilesInsideTheFolder) {
  int64_t a = account("ns1");
  std::string dl = home_ + "/dl", outside = home_ + "/outside";
  auto ids = seedTask("t1", a, kChat, 6, "completed");
  std::string c = std::to_string(kChat);
  // 1: saved path inside; 2: saved path outside; 3: a link inside to a file outside;
  // 4: a path through a linked folder; 5: no saved path, found by the walk; 6: "downloading".
  writeFile(dl + "/sub/a.bin");
  writeFile(outside + "/b.bin");
  fs::create_symlink(outside + "/b.bin", dl + "/link.bin");
  fs::create_directory_symlink(outside, dl + "/linked");
  writeFile(dl + "/deep/x/" + c + "_5_f.bin");
  writeFile(dl + "/" + c + "_50_keep.bin");
  writeFile(outside + "/" + c + "_5_outside.bin");
  std::string saved[] = {dl + "/sub/a.bin", outside + "/b.bin", dl + "/link.bin", dl + "/linked/b.bin", ""};
  for (int i = 0; i < 5; i++)
    EXPECT_OK(db->exec("UPDATE download_items SET saved_path = ? WHERE id = ?", {saved[i], ids[i]}));
  EXPECT_OK(db->exec("UPDATE download_items SET status = 'downloading' WHERE id = ?", {ids[5]}));

  for (int i = 0; i < 5; i++)
    EXPECT_TRUE(call("DeleteDownloadItem", {{"id", ids[i]}, {"removeFile", true}})["success"]);
  EXPECT_FALSE(fs::exists(dl + "/sub/a.bin"));
  EXPECT_TRUE(fs::exists(outside + "/b.bin"));
  EXPECT_TRUE(fs::is_symlink(dl + "/link.bin"));
  EXPECT_FALSE(fs::exists(dl + "/deep/x/" + c + "_5_f.bin"));
  EXPECT_TRUE(fs::exists(dl + "/" + c + "_50_keep.bin"));
  EXPECT_TRUE(fs::exists(outside + "/" + c + "_5_outside.bin"));  // the walk follows no linked folder
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items"), 1);
  EXPECT_EQ(call("DeleteDownloadItem", {{"id", ids[5]}})["message"],
            i18nmsg::Key("common:errors.item_downloading_delete"));

  // The walk refuses a relative or home folder.
  for (std::string folder : std::vector<std::string>{"dl", home_}) {
    int64_t id = item("t1", a, kChat, 7, "failed");
    EXPECT_OK(db->exec("UPDATE download_tasks SET download_path = ? WHERE task_id = 't1'", {folder}));
    writeFile(dl + "/" + c + "_7_f.bin");
    EXPECT_TRUE(call("DeleteDownloadItem", {{"id", id}, {"removeFile", true}})["success"]);
    EXPECT_TRUE(fs::exists(dl + "/" + c + "_7_f.bin")) << folder;
  }
}

// The file of another item, of this task or another, is never removed with an item: neither as
// its saved path nor by the walk for files of its message.
TEST_F(SingleItems, DeleteNeverRemovesAnotherItemsFile) {
  int64_t a = account("ns1");
  std::string dl = home_ + "/dl", c = std::to_string(kChat);
  auto older = seedTask("old", a, kChat, 1, "completed");
  auto again = seedTask("again", a, kChat, 1, "failed");
  std::string file = dl + "/" + c + "_1_f_1.bin", other = dl + "/" + c + "_1_second.bin";
  writeFile(file);
  writeFile(other);
  EXPECT_OK(db->exec("UPDATE download_items SET saved_path = ? WHERE id = ?", {file, older[0]}));

  EXPECT_TRUE(call("DeleteDownloadItem", {{"id", again[0]}, {"removeFile", true}})["success"]);
  EXPECT_TRUE(fs::exists(file));    // the completed item of the other task owns it
  EXPECT_FALSE(fs::exists(other));  // nobody's: removed by the walk

  auto third = seedTask("third", a, kChat, 1, "completed");
  EXPECT_OK(
      db->exec("UPDATE download_items SET saved_path = ? WHERE id = ?", {dl + "/./" + c + "_1_f_1.bin", third[0]}));
  EXPECT_TRUE(call("DeleteDownloadItem", {{"id", third[0]}, {"removeFile", true}})["success"]);
  EXPECT_TRUE(fs::exists(file));  // the same file under another spelling
  EXPECT_TRUE(call("DeleteDownloadItem", {{"id", older[0]}, {"removeFile", true}})["success"]);
  EXPECT_FALSE(fs::exists(file));  // its last owner takes it along
}

TEST_F(SingleItems, RevealOpensTheContainingFolderOrSaysWhyNot) {
  std::string bin = home_ + "/bin", out = home_ + "/reveal.txt";
  fs::create_directories(bin);
  // The stand-in opener records its argument and fails for a folder named "refused".
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << out
                                   << "\ncase \"$1\" in */refused) exit 3;; esac\n";
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  std::string oldPath = getenv("PATH");
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  writeFile(home_ + "/dl/a b.bin");
  fs::create_directories(home_ + "/refused");
  // Each call waits for the opener's answer; the limit only catches a hang.
  DownloadTimings timings = downloadTimings();
  timings.revealWait = std::chrono::seconds(60);
  setDownloadTimings(timings);
  // A file, its folder, and a file that is gone from a folder that is still there.
  std::string paths[] = {home_ + "/dl/a b.bin", home_ + "/dl", home_ + "/dl/gone.bin"};
  for (auto& p : paths) EXPECT_TRUE(call("RevealFile", {{"path", "  " + p + " "}})["success"]) << p;
  EXPECT_EQ(call("RevealFile", {{"path", " "}})["message"], i18nmsg::Key("common:errors.path_required"));
  // Nothing to show: the folder is gone, and no opener is started for it.
  EXPECT_EQ(call("RevealFile", {{"path", home_ + "/missing/x.bin"}})["message"],
            i18nmsg::Key("common:errors.reveal_folder_missing", {{"path", home_ + "/missing"}}));
  // The opener could not show it: its exit status is the detail.
  EXPECT_EQ(call("RevealFile", {{"path", home_ + "/refused"}})["message"],
            i18nmsg::Key("common:errors.reveal_failed",
                         {{"path", home_ + "/refused"}, {"detail", "xdg-open: exit status 3"}}));
  setenv("PATH", oldPath.c_str(), 1);
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want = {home_ + "/dl", home_ + "/dl", home_ + "/dl", home_ + "/refused"};
  EXPECT_EQ(lines, want);
}
