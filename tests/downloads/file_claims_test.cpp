// Claims are on the chat itself: a chat named by its username in one run and by its id in another is
// one chat once either's engine reports say so, and until then a file of a chat no one knows yet is
// held apart from the same message's file of every other chat in the folder. A file another run
// finished is taken as done when the disk holds it whole.
#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <string>

#include "downloads/file_claims.h"
#include "downloads/items.h"
#include "tdl/parser.h"

namespace ferry {
namespace {

TEST(FileClaims, TwoNamesOfOneChatAreOneClaim) {
  const std::string folder = claimFolderOf("/tmp/ferry-claims-two-names");
  const int64_t chat = 1700000077;
  FileClaims byName, byId, other, whole;
  // Not known yet: the username's file of message 5 and the id's file of message 5 may be one file.
  ASSERT_TRUE(byName.claimFree({{claimChatOf(folder, 0, "twonames"), 5}}).empty());
  EXPECT_EQ(byId.claimFree({{claimChatOf(folder, chat, ""), 5}, {claimChatOf(folder, chat, ""), 6}}),
            std::vector<size_t>{0});
  // Another message, or another folder, is another file.
  EXPECT_TRUE(other.claimFree({{claimChatOf(folder, 1700000099, ""), 7}}).empty());
  EXPECT_TRUE(other.claimFree({{claimChatOf(claimFolderOf("/tmp/elsewhere"), chat, ""), 5}}).empty());
  other.release();

  // The engine's report ties the name to the chat: the name's claims are the chat's, and a run that
  // names the chat by either keeps out of them.
  noteChatOf("twonames", chat);
  EXPECT_EQ(knownChatOf("twonames"), chat);
  EXPECT_EQ(claimChatOf(folder, 0, "twonames"), claimChatOf(folder, chat, ""));
  EXPECT_EQ(whole.claimFree({{claimChatOf(folder, chat, ""), 0}}), std::vector<size_t>{0});
  EXPECT_EQ(byId.claimFree({{claimChatOf(folder, 0, "twonames"), 5}}), std::vector<size_t>{0});
  // Given back, the file is free for the other name.
  byName.release();
  EXPECT_TRUE(byId.claimFree({{claimChatOf(folder, chat, ""), 5}}).empty());
  byId.release();
  EXPECT_TRUE(whole.claimFree({{claimChatOf(folder, chat, ""), 0}}).empty());
}

TEST(FileEnd, AFileErrorOverAWholeFileIsTheFile) {
  char tmpl[] = "/tmp/ferry-claims-disk-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/1_5_a.bin";
  std::ofstream(path, std::ios::trunc) << std::string(100, 'x');
  tdl::ProgressInfo p;
  p.Event = "file.error";
  p.MsgKey = "1:5";
  p.FullPath = path;
  p.Err = "save " + path + ": no such file or directory";
  struct Case {
    int64_t size;
    std::string status;
  } cases[] = {{100, "exists"}, {200, "failed"}};
  for (const auto& c : cases) {
    p.TotalBytes = c.size;
    ItemChange change = fileEndChange(p);
    EXPECT_EQ(change.status.value_or(""), c.status) << c.size;
    if (c.status == "exists") EXPECT_EQ(change.savedPath.value_or(""), path);
  }
  std::filesystem::remove(path);
  p.TotalBytes = 100;
  EXPECT_EQ(fileEndChange(p).status.value_or(""), "failed");  // no file at all
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ferry
