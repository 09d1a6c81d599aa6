// Account records and management against the stand-in engine: list, current account, verification,
// logout, deletion with its purge and storage removal, the chat list and its cache.
#include <sys/stat.h>

#include "tests/accounts/accounts_fixture.h"
#include "tdl/nslock.h"
#include "tests/support/expect_ok.h"

using namespace ferry;
using namespace ferry::testing;
namespace fs = std::filesystem;

namespace {
bool hasKey(const json& r, const std::string& key) {
  // Error replies carry their translation key inside the message text, serialized as JSON, so a
  // substring test is enough.
  return r.value("message", "").find("\"key\":\"" + key + "\"") != std::string::npos;
}
}  // namespace

TEST_F(AccountsTest, ListCurrentAccountAndVerification) {
  int64_t a = account("alice");
  int64_t b = account("ghost");  // no engine session
  // Sets a fixed created_at on the ghost row; the list below is expected to put ghost first.
  EXPECT_OK(db->exec("UPDATE accounts SET created_at = '2025-01-01 00:00:00.000000000+00:00' WHERE id = ?", {b}));
  json list = call("GetAccounts");
  ASSERT_EQ(list["accounts"].size(), 2u);
  EXPECT_EQ(list["accounts"][0]["namespace"], "ghost");  // newest first

  EXPECT_EQ(call1("SetCurrentAccount", {{"namespace", ""}}),
            json({{"success", false}, {"message", "namespace required"}}));
  EXPECT_EQ(call1("SetCurrentAccount", {{"namespace", "alice"}})["success"], true);
  EXPECT_EQ(accountCol("alice", "is_current"), "1");
  // Naming an unknown namespace still succeeds, and it leaves no account marked current.
  EXPECT_EQ(call1("SetCurrentAccount", {{"namespace", "nobody"}})["success"], true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE is_current = 1"), 0);

  EXPECT_TRUE(hasKey(call1("VerifyAccountStatus", {{"accountId", 0}}), "common:errors.account_id_required"));
  EXPECT_TRUE(hasKey(call1("VerifyAccountStatus", {{"accountId", 999}}), "common:errors.account_missing"));
  EXPECT_TRUE(hasKey(call1("VerifyAccountStatus", {{"namespace", "nobody"}}), "common:errors.account_missing"));

  signIn("alice", "+1 555 0100", "12345");
  clearEvents();
  // A fractional accountId still resolves to alice's row, as the success shows.
  EXPECT_EQ(call1("VerifyAccountStatus", {{"accountId", a + 0.7}})["success"], true);
  // An accountId of 0 alongside a namespace falls back to the namespace lookup.
  EXPECT_EQ(call1("VerifyAccountStatus", {{"accountId", 0}, {"namespace", "ghost"}})["success"], true);
  auto checking = events("account:status");
  ASSERT_EQ(checking.size(), 2u);  // "checking" at once for both
  EXPECT_EQ(checking[0].payload, json({{"namespace", "alice"}, {"status", "checking"}}));
  // The checks finish later: the signed-in account turns active and the one without a session
  // turns inactive, each sending a second status event, for four in all.
  EXPECT_TRUE(eventually([&] { return accountCol("alice", "status") == "active"; }));
  EXPECT_TRUE(eventually([&] { return accountCol("ghost", "status") == "inactive"; }));
  EXPECT_TRUE(eventually([&] { return events("account:status").size() == 4; }));
}

TEST_F(AccountsTest, DeleteAccountPurgesOnlyItsOwnRowsAndStorage) {
  signIn("alice", "+1 555 0100", "12345");
  int64_t alice = std::stoll(accountCol("alice", "id"));
  int64_t bob = account("bob");
  task("t-a", alice, "completed");
  item("t-a", alice, 1, 1, "completed");
  item("t-a", alice, 1, 2, "completed");
  // An item owned by the second account inside the first account's task, used to show that
  // deletion never removes another account's items.
  int64_t bobsInAlicesTask = item("t-a", bob, 1, 3, "completed");
  task("t-b", bob, "completed");
  int64_t bobs = item("t-b", bob, 1, 4, "completed");
  EXPECT_OK(db->exec("INSERT INTO monitor_configs (account_id, chat_id, enabled, status) VALUES (?, '1', 1, 'idle')",
                     {alice}));
  fs::create_directories(home_ + "/.tdl/data/bob");
  fs::create_directories(home_ + "/outside");
  std::ofstream(home_ + "/outside/keep") << "x";
  // A data folder that is a link pointing outside the data tree, so the test can check that
  // removal never follows it.
  fs::create_symlink(home_ + "/outside", home_ + "/.tdl/data/linked");
  ASSERT_TRUE(fs::exists(home_ + "/.tdl/data/alice"));

  EXPECT_TRUE(hasKey(call1("DeleteAccount", {{"namespace", ""}}), "common:errors.namespace_required"));
  EXPECT_TRUE(hasKey(call1("DeleteAccount", {{"namespace", "nobody"}}), "common:errors.account_row_not_found"));

  // Holding the namespace lock makes DeleteAccount refuse with namespace_busy and leave the data
  // folder in place.
  ASSERT_FALSE(nslock::Acquire("alice", "manual", 1s));
  EXPECT_TRUE(hasKey(call1("DeleteAccount", {{"namespace", "alice"}}), "common:errors.namespace_busy"));
  nslock::Release("alice", "manual");
  EXPECT_TRUE(fs::exists(home_ + "/.tdl/data/alice"));

  json r = call1("DeleteAccount", {{"namespace", "alice"}});
  ASSERT_EQ(r["success"], true) << r.dump();
  // Alice's task still holds an item of Bob's: it passes to him rather than leave his item in a
  // task that is gone.
  EXPECT_EQ(r["purged"], json({{"tasks", 0}, {"items", 2}, {"monitorRules", 1}}));
  EXPECT_EQ(text("SELECT account_id FROM download_tasks WHERE task_id = 't-a'", {}), std::to_string(bob));
  EXPECT_FALSE(fs::exists(home_ + "/.tdl/data/alice"));
  EXPECT_TRUE(fs::exists(home_ + "/.tdl/data/bob"));
  EXPECT_EQ(itemStatus(bobsInAlicesTask), "completed");  // another account's item is never deleted
  EXPECT_EQ(itemStatus(bobs), "completed");
  EXPECT_EQ(accountCol("alice", "id"), "");

  // A stored namespace that is not a plain name: rows go, no folder is touched; a link is removed
  // itself, never followed.
  account("..");
  account("linked");
  EXPECT_EQ(call1("DeleteAccount", {{"namespace", ".."}})["success"], true);
  EXPECT_TRUE(fs::exists(home_ + "/.tdl/data/bob"));
  EXPECT_EQ(call1("DeleteAccount", {{"namespace", "linked"}})["success"], true);
  // symlink_status checks the link itself, so this passes only once the link is gone. The target's
  // file is checked next.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ + "/.tdl/data/linked")));
  EXPECT_TRUE(fs::exists(home_ + "/outside/keep"));
}

TEST_F(AccountsTest, LogoutCancelAndProbe) {
  // A namespace of only spaces counts as missing.
  EXPECT_TRUE(hasKey(call1("Logout", {{"namespace", " "}}), "common:errors.namespace_required"));
  signIn("alice", "+1 555 0100", "12345");
  EXPECT_EQ(call1("TestCurrentUsers", {{"namespace", "alice"}}), json({{"success", true}}));
  EXPECT_TRUE(hasKey(call1("TestCurrentUsers", {{"namespace", ""}}), "common:errors.namespace_required"));
  EXPECT_EQ(call1("Logout", {{"namespace", "alice"}}), json({{"success", true}}));
  EXPECT_EQ(accountCol("alice", "id"), "");
  // After logout the account row is gone and the engine session no longer answers.
  EXPECT_EQ(call1("TestCurrentUsers", {{"namespace", "alice"}})["success"], false);  // no session any more
  // Cancelling an id with nothing pending still reports success.
  EXPECT_EQ(call("CancelLogin", json::array({"nothing-pending"})), json({{"success", true}}));
}

TEST_F(AccountsTest, ChatListIsCachedAndRefreshed) {
  EXPECT_TRUE(hasKey(call1("GetChats", {{"namespace", ""}}), "common:errors.namespace_required"));
  // An account with no session makes the chat list fail, not come back empty.
  EXPECT_TRUE(hasKey(call1("GetChats", {{"namespace", "nobody"}}), "common:errors.chat_list_failed"));
  signIn("alice", "+1 555 0100", "12345");
  json r = call1("GetChats", {{"namespace", "alice"}});
  ASSERT_EQ(r["success"], true) << r.dump();
  ASSERT_GE(r["chats"].size(), 2u);
  EXPECT_EQ(r["chats"][0]["chatId"], "1700000001");
  EXPECT_EQ(r["chats"][0]["type"], "channel");
  EXPECT_EQ(r["chats"][0]["membersCount"], 4210);
  // id is the local database row, while chatId carries the engine's chat id as text.
  EXPECT_GT(r["chats"][0]["id"].get<int64_t>(), 0);
  int64_t cached = count("SELECT COUNT(*) FROM chats");

  std::string w = worldWith("Harbor Photography", "Harbor Photos");
  const std::string releases = "\"type\": \"channel\", \"participants\": 4210";
  // Giving the channel an accounts list naming only bob hides it from alice through World::visible
  // on the next refresh.
  w.replace(w.find(releases), releases.size(), releases + ", \"accounts\": [\"bob\"]");
  writeWorld(w);
  // A flag set only locally, which the refresh must keep while it updates the name from the
  // engine.
  EXPECT_OK(db->exec("UPDATE chats SET has_topics = 1 WHERE chat_id = '1700000101'"));
  r = call1("GetChats", {{"namespace", "alice"}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(text("SELECT name FROM chats WHERE chat_id = '1700000101'", {}), "Harbor Photos");
  EXPECT_EQ(text("SELECT has_topics FROM chats WHERE chat_id = '1700000101'", {}), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chats"), cached);  // a chat that left the list stays
}
