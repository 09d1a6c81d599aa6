// The monitor rule operations of the page.
#include <filesystem>
#include <fstream>

#include "core/i18nmsg/i18nmsg.h"
#include "tests/downloads/engine_fixture.h"
#include "tests/support/expect_ok.h"

namespace ferry::testing {
namespace {

namespace fs = std::filesystem;

// Each test has one channel "News" (username news) whose messages 1..12 each carry a 100-byte
// p.jpg; the test engine writes every command it runs to record.jsonl. alice is signed in under
// ns1, and bob is an account under ns2.
class MonitorRules : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    json ms = json::array();
    for (int i = 1; i <= 12; i++)
      ms.push_back({{"id", i}, {"date", 1785747600 + i}, {"media", {{"name", "p.jpg"}, {"size", 100}}}});
    world({{"chats",
            {{{"id", 1700000001}, {"title", "News"}, {"type", "channel"}, {"username", "news"}, {"messages", ms}}}},
           {"controls", {{"record_file", record()}}}});
    alice = signIn("ns1");
    bob = account("ns2");
  }
  json save(json m = json::object()) {
    // Defaults for every required field; a non-object argument leaves them as they are, while an
    // object overrides key by key through update.
    json base = {{"accountId", alice}, {"chatId", "news"}, {"enabled", true}, {"fileTypes", ""}, {"maxFileSize", 0}};
    if (m.is_object()) base.update(m);
    return call("SaveMonitorConfig", base);
  }
  static std::string key(const std::string& k) { return i18nmsg::Key(k); }
  std::string record() const { return home_ + "/record.jsonl"; }
  // Whether an engine command naming chat was started and every engine has ended since.
  bool engineAnswered(const std::string& chat) {
    std::ifstream in(record());
    bool named = false;
    // Once set, named stays true; the chat is searched with its quotes so that it matches only as
    // a whole JSON string, not inside a longer word.
    for (std::string line; std::getline(in, line);) named = named || line.find('"' + chat + '"') != std::string::npos;
    // Both must hold: a command that named the chat may still be running, so the probe's result is
    // only final once no engine of the home remains.
    return named && enginesOfHome().empty();
  }
  std::string col(int64_t id, const std::string& c) {
    return text("SELECT " + c + " FROM monitor_configs WHERE id = ?", {id});
  }
  int64_t alice = 0, bob = 0;
};

// The cached chats row supplies the name and type; maxFileSize 2.9 is stored as 2, a new rule
// starts idle even when disabled, and the save is journalled once.
TEST_F(MonitorRules, SaveNewRules) {
  EXPECT_OK(db->exec("INSERT INTO chats (chat_id, name, type) VALUES ('news', 'Cached News', 'channel')"));
  json r = save({{"maxFileSize", 2.9}, {"enabled", false}, {"skipDuplicate", true}, {"downloadReplies", true}});
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_EQ(r["message"], key("common:status.save_success"));
  int64_t id = r["config"]["id"];
  EXPECT_EQ(col(id, "chat_name"), "Cached News");
  EXPECT_EQ(col(id, "chat_type"), "channel");
  EXPECT_EQ(col(id, "max_file_size"), "2");
  EXPECT_EQ(col(id, "enabled"), "0");
  EXPECT_EQ(col(id, "download_replies"), "1");
  EXPECT_EQ(col(id, "status"), "idle");
  EXPECT_EQ(journal("monitor_config_saved"), 1);

  // A chat that is not cached keeps its trimmed id as its name and gets an empty type.
  json other = save({{"chatId", "  unknown_chat "}});
  EXPECT_EQ(other["config"]["chatName"], "unknown_chat");
  EXPECT_EQ(other["config"]["chatType"], "");

  // Saved Messages: one rule per account.
  json s1 = save({{"chatId", "Saved Messages"}, {"downloadReplies", true}});
  ASSERT_TRUE(s1["success"]) << s1;
  EXPECT_EQ(s1["config"]["chatId"], "__saved__");
  EXPECT_EQ(s1["config"]["chatName"], "Saved Messages");
  EXPECT_EQ(s1["config"]["chatType"], "saved");
  EXPECT_EQ(s1["config"]["downloadReplies"], false);
  // A second __saved__ rule for the same account is refused, while re-saving the existing one by
  // its id and giving bob his own are accepted.
  json s2 = save({{"chatId", "__saved__"}});
  EXPECT_EQ(s2["message"], key("common:errors.saved_messages_monitor_exists"));
  EXPECT_TRUE(save({{"id", s1["config"]["id"]}, {"chatId", "__saved__"}})["success"]);
  EXPECT_TRUE(save({{"accountId", bob}, {"chatId", "__saved__"}})["success"]);

  json list = call("GetMonitorConfigs", json::object());
  ASSERT_TRUE(list["success"]);
  // Four rules were saved: news, unknown_chat, and one __saved__ each for alice and bob; bob's
  // came last, so it is listed first.
  EXPECT_EQ(list["configs"].size(), 4u);
  EXPECT_EQ(list["configs"][0]["account"]["namespace"], "ns2");  // newest first
}

TEST_F(MonitorRules, RefusedSaves) {
  // Each refusal below must leave the table unchanged, which the count taken here checks at the
  // end.
  int before = int(count("SELECT COUNT(*) FROM monitor_configs"));
  struct Case {
    json args;
    std::string message;
  } cases[] = {
      {{{"chatId", "   "}}, key("common:errors.invalid_parameters")},
      {{{"chatId", 5}}, key("common:errors.invalid_parameters")},
      {{{"enabled", "yes"}}, key("common:errors.invalid_parameters")},
      {{{"maxFileSize", "1"}}, key("common:errors.invalid_parameters")},
      {{{"accountId", 424242}}, key("common:errors.account_missing")},
      {{{"id", 9999}}, key("common:errors.config_not_found")},
  };
  for (const auto& c : cases) {
    json r = save(c.args);
    EXPECT_FALSE(r["success"]) << c.args;
    EXPECT_EQ(r["message"], c.message) << c.args;
  }
  // Leaving fileTypes out entirely is refused, although the empty string that save() sends is
  // accepted.
  json noFileTypes =
      call("SaveMonitorConfig", {{"accountId", alice}, {"chatId", "x"}, {"enabled", true}, {"maxFileSize", 0}});
  EXPECT_FALSE(noFileTypes["success"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM monitor_configs"), before);
}

TEST_F(MonitorRules, UpdateKeepsOrClearsWhatWasLearnt) {
  // The UPDATE then plays a rule that has already learnt its numeric chat id and baseline and is
  // queued.
  int64_t id = save()["config"]["id"];
  EXPECT_OK(
      db->exec("UPDATE monitor_configs SET chat_numeric_id = '1700000001', latest_message_id = '12', status = 'queued' "
               "WHERE id = ?",
               {id}));
  // Changing only the file types keeps what was learnt and the queued status.
  json same = save({{"id", id}, {"fileTypes", "jpg"}});
  ASSERT_TRUE(same["success"]) << same;
  EXPECT_EQ(same["config"]["fileTypes"], "jpg");
  EXPECT_EQ(col(id, "latest_message_id"), "12");
  EXPECT_EQ(col(id, "status"), "queued");
  // Moving the rule to another chat clears both the baseline and the numeric chat id.
  ASSERT_TRUE(save({{"id", id}, {"chatId", "other"}})["success"]);
  EXPECT_EQ(col(id, "latest_message_id"), "");
  EXPECT_EQ(col(id, "chat_numeric_id"), "");
  EXPECT_OK(db->exec("UPDATE monitor_configs SET latest_message_id = '12' WHERE id = ?", {id}));
  // The chat stays "other" here; changing only the account clears the baseline again.
  ASSERT_TRUE(save({{"id", id}, {"chatId", "other"}, {"accountId", bob}})["success"]);
  EXPECT_EQ(col(id, "latest_message_id"), "");
}

TEST_F(MonitorRules, ToggleProbesTheNewestMessage) {
  int64_t id = save({{"enabled", false}})["config"]["id"];
  // Id 0 is refused before any lookup.
  EXPECT_EQ(call("ToggleMonitor", {{"id", 0}, {"enabled", true}})["message"], key("common:errors.config_id_invalid"));
  json on = call("ToggleMonitor", {{"id", id}, {"enabled", true}});
  EXPECT_EQ(on["message"], key("common:status.monitor_enabled"));
  // Enabling starts a probe in the background that learns the newest message, 12, and the numeric
  // chat id, so the test polls rather than checking at once.
  ASSERT_TRUE(waitFor([&] { return col(id, "latest_message_id") == "12"; }));
  EXPECT_EQ(col(id, "chat_numeric_id"), "1700000001");
  ASSERT_TRUE(waitFor([&] { return journal("monitor_init") == 1; }));  // after the row and the event
  ASSERT_EQ(events("monitor:config:update").size(), 1u);
  EXPECT_EQ(events("monitor:config:update")[0].payload["latestMessageId"], "12");
  // With "enabled" absent the rule is switched off.
  json off = call("ToggleMonitor", {{"id", id}});  // "enabled" absent: off
  EXPECT_EQ(off["message"], key("common:status.monitor_disabled"));
  EXPECT_EQ(col(id, "enabled"), "0");

  // A chat the engine cannot read: switched on, no probe result.
  int64_t gone = save({{"chatId", "no_such_chat"}, {"enabled", false}})["config"]["id"];
  EXPECT_TRUE(call("ToggleMonitor", {{"id", gone}, {"enabled", true}})["success"]);
  // Waiting until an engine named the chat and all engines ended makes sure the probe really
  // finished before checking that it learnt nothing.
  ASSERT_TRUE(waitFor([&] { return engineAnswered("no_such_chat"); }));
  EXPECT_EQ(journal("monitor_init"), 1);
  EXPECT_EQ(col(gone, "latest_message_id"), "");
}

TEST_F(MonitorRules, DeleteRemovesTheRuleFolder) {
  int64_t id = save()["config"]["id"];
  // A rule's private folder is .tdl/data/monitor_<namespace>_<id>; the link inside it points to a
  // folder outside.
  fs::path folder = fs::path(home_) / ".tdl/data" / ("monitor_ns1_" + std::to_string(id));
  fs::create_directories(folder / "sub");
  fs::path outside = fs::path(home_) / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "x";
  fs::create_symlink(outside, folder / "sub" / "link");

  EXPECT_OK(db->exec("UPDATE monitor_configs SET status = 'downloading' WHERE id = ?", {id}));
  // A rule that is downloading cannot be deleted, but checking_comments does not block it.
  EXPECT_EQ(call("DeleteMonitorConfig", {{"id", id}})["message"], key("common:errors.monitor_downloading_delete"));
  EXPECT_OK(db->exec("UPDATE monitor_configs SET status = 'checking_comments' WHERE id = ?", {id}));
  json r = call("DeleteMonitorConfig", {{"id", id}});
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_FALSE(fs::exists(folder));
  // The folder is gone, but the file reached through the link survives: deletion removed the link
  // and did not go through it.
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_EQ(journal("monitor_clean_storage_success"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM monitor_configs WHERE id = ?", {id}), 0);
  // A second delete of the same id fails, and a negative id is refused as invalid.
  EXPECT_EQ(call("DeleteMonitorConfig", {{"id", id}})["success"], false);
  EXPECT_EQ(call("DeleteMonitorConfig", {{"id", -3}})["message"], key("common:errors.config_id_invalid"));
}

TEST_F(MonitorRules, CancelDisablesTheRule) {
  int64_t id = save()["config"]["id"];
  EXPECT_EQ(call("CancelMonitorDownload", {{"id", 0}})["message"], key("common:errors.config_id_invalid"));
  EXPECT_EQ(call("CancelMonitorDownload", json::object())["message"], key("common:errors.config_id_invalid"));
  // Unlike DeleteMonitorConfig, which answers -3 as invalid, here -1 passes the id check and is
  // reported as not found.
  EXPECT_EQ(call("CancelMonitorDownload", {{"id", -1}})["message"], key("common:errors.config_not_found"));
  EXPECT_OK(db->exec("UPDATE monitor_configs SET status = 'queued' WHERE id = ?", {id}));
  // Cancelling a queued rule disables it and resets it to idle; the answer is just success, and
  // one update event carries exactly these three fields.
  json r = call("CancelMonitorDownload", {{"id", id}});
  EXPECT_EQ(r, json({{"success", true}}));
  EXPECT_EQ(col(id, "enabled"), "0");
  EXPECT_EQ(col(id, "status"), "idle");
  auto ev = events("monitor:config:update");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, json({{"id", id}, {"enabled", false}, {"status", "idle"}}));
}

}  // namespace
}  // namespace ferry::testing
