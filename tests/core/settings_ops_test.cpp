#include <mutex>

#include "core/registry.h"
#include "core/net/http_client.h"
#include "core/startup_data.h"
#include "core/db/journal.h"
#include "core/db/models.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tests/core/db/test_home.h"
#include "tests/support/expect_ok.h"

using namespace dbtest;
using namespace ferry::database;
using json = nlohmann::json;

namespace {

json call(const std::string& name, json args = json::array()) {
  const ferry::Operation* op = ferry::findOperation(name);
  EXPECT_TRUE(op) << name;
  return op ? (*op)(args) : json();
}

json one(json m) { return json::array({std::move(m)}); }

// Records the events the operations emit.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> seen;
  Events() {
    ferry::setEventSink([this](const std::string& n, const json& p) {
      std::lock_guard lock(mu);
      seen.emplace_back(n, p);
    });
  }
  ~Events() { ferry::setEventSink(nullptr); }
};

class Ops : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    for (const char* v :
         {"TDL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
      unsetenv(v);
  }
};

std::string key(const char* k) { return json{{"args", json::object()}, {"key", k}}.dump(); }

}  // namespace

TEST_F(Ops, SetConfigStoresAndAnnouncesTheProxy) {
  openFresh();
  Events events;
  json r = call("SetConfig", one({{"key", " proxy "}, {"value", "socks5://alice:s3cret@127.0.0.1:1080"}}));
  EXPECT_EQ(r, (json{{"success", true}}));
  EXPECT_EQ(GetConfig("proxy"), "socks5://alice:s3cret@127.0.0.1:1080");
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_EQ(events.seen[0].first, "settings:proxy");
  EXPECT_EQ(events.seen[0].second,
            (json{{"success", true}, {"enabled", true}, {"display", "socks5://127.0.0.1:1080"}}));

  EXPECT_EQ(call("SetConfig", one({{"key", "other"}, {"value", "x"}}))["success"], true);
  EXPECT_EQ(events.seen.size(), 1u);  // only the proxy is announced

  const json badKeys[] = {json{{"key", true}, {"value", "x"}}, json{{"key", "   "}, {"value", "x"}}, json::object()};
  for (const auto& args : badKeys)
    EXPECT_EQ(call("SetConfig", one(args)), (json{{"success", false}, {"message", key("common:errors.key_required")}}));
  EXPECT_EQ(call("SetConfig", one({{"key", "n"}, {"value", 5}}))["success"], true);
  EXPECT_EQ(GetConfig("n"), "");
  EXPECT_EQ(call("SetConfig", one({{"key", "v"}, {"value", "  kept  "}}))["success"], true);
  EXPECT_EQ(GetConfig("v"), "  kept  ");

  json all = call("GetConfig");
  EXPECT_EQ(all["success"], true);
  EXPECT_EQ(all["config"]["proxy"], "socks5://alice:s3cret@127.0.0.1:1080");
  EXPECT_EQ(all["config"]["maxConcurrentDownloads"], "8");
}

TEST_F(Ops, SetConfigKeepsTheProxyWithoutAPasswordNoStoreCanTake) {
  openFresh();
  store->down = true;
  auto rawValue = [](const std::string& k) { return scalar("SELECT value FROM app_configs WHERE key = ?", {k}); };
  Events events;
  json r = call("SetConfig", one({{"key", "proxy"}, {"value", "http://u:pw@h:1"}}));
  EXPECT_EQ(r["success"], true);
  json warning = json::parse(r["warning"].get<std::string>());
  EXPECT_EQ(warning["key"], "common:errors.proxy_password_not_kept");
  EXPECT_EQ(r.dump().find("pw@"), std::string::npos);
  // Everything but the password is kept and announced; the password is nowhere, so the proxy
  // reads back without it, and a run that needs it is told the store cannot give it.
  EXPECT_EQ(rawValue("proxy"), "http://u@h:1");
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_EQ(events.seen[0].second["display"], "http://h:1");
  Err readErr;
  EXPECT_EQ(GetConfig("proxy", &readErr), "http://u@h:1");
  ASSERT_TRUE(ferry::i18nmsg::asError(readErr));
  EXPECT_EQ(ferry::i18nmsg::asError(readErr)->key(), "common:errors.proxy_password_unavailable");

  // The saved profiles the same way: the profile stays, its password does not.
  std::string list = R"([{"host":"h","id":"1","name":"Work","pass":"pw2","port":1080,"type":"socks5","user":"u"}])";
  r = call("SetConfig", one({{"key", "saved_proxies"}, {"value", list}}));
  EXPECT_EQ(json::parse(r["warning"].get<std::string>())["key"], "common:errors.proxy_password_not_kept");
  EXPECT_EQ(json::parse(rawValue("saved_proxies"))[0]["name"], "Work");
  EXPECT_EQ(json::parse(rawValue("saved_proxies"))[0]["pass"], "");
  // Once the store runs again, a new save keeps the password there.
  store->down = false;
  r = call("SetConfig", one({{"key", "proxy"}, {"value", "http://u:pw@h:1"}}));
  EXPECT_EQ(r, (json{{"success", true}}));
  EXPECT_EQ(GetConfig("proxy"), "http://u:pw@h:1");
}

TEST_F(Ops, ProxyStatusNeverShowsCredentials) {
  openFresh();
  const std::pair<const char*, json> cases[] = {
      {"", json{{"success", true}, {"enabled", false}, {"display", ""}}},
      {"   ", json{{"success", true}, {"enabled", false}, {"display", ""}}},
      {" http://u:p@h:8080 ", json{{"success", true}, {"enabled", true}, {"display", "http://h:8080"}}},
      {"http://h:8080", json{{"success", true}, {"enabled", true}, {"display", "http://h:8080"}}},
      {"alice:pw@h:1080", json{{"success", true}, {"enabled", true}, {"display", "***@h:1080"}}},
      {"127.0.0.1:1080", json{{"success", true}, {"enabled", true}, {"display", "127.0.0.1:1080"}}},
      {"http://a b:pw@h", json{{"success", true}, {"enabled", true}, {"display", "http://***@h"}}},
  };
  for (const auto& [proxy, expected] : cases) {
    ASSERT_FALSE(SaveConfig("proxy", proxy));
    EXPECT_EQ(call("GetProxyStatus"), expected) << proxy;
  }
}

TEST_F(Ops, SetDownloadPath) {
  openFresh();
  EXPECT_EQ(call("SetDownloadPath", one({{"path", "  "}})),
            (json{{"success", false}, {"message", key("common:errors.download_path_required")}}));
  std::string target = home + "/media/a/b";
  EXPECT_EQ(call("SetDownloadPath", one({{"path", " " + target + " "}})), (json{{"success", true}}));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(GetConfig("downloadPath"), target);
  for (const char* relative : {"../../x", "x", "./downloads"}) {  // nothing is made in the working folder
    EXPECT_EQ(call("SetDownloadPath", one({{"path", relative}})),
              (json{{"success", false}, {"message", key("common:errors.download_path_relative")}}))
        << relative;
    EXPECT_EQ(GetConfig("downloadPath"), target);
  }
  writeFile(home + "/file", "");
  json r = call("SetDownloadPath", one({{"path", home + "/file/sub"}}));
  EXPECT_EQ(r, (json{{"success", false}, {"message", "mkdir " + home + "/file: not a directory"}}));
  EXPECT_EQ(GetConfig("downloadPath"), target);
}

TEST_F(Ops, LogsNewestFirstAndWriteLogRule) {
  EXPECT_EQ(call("GetLogs", one(json::object())),
            (json{{"success", false}, {"message", key("common:errors.database_not_initialized")}}));
  EXPECT_EQ(call("GetConfig"), (json{{"success", false}, {"message", "database not initialized"}}));
  openFresh();
  EXPECT_OK(handle()->transaction([]() -> Err {
    for (int i = 0; i < 1200; ++i) {
      LogEntry e{0, "info", "m" + std::to_string(i), i % 2 ? "app" : "", now()};
      EXPECT_OK(insertRecord(*handle(), e));
    }
    return nullptr;
  }));
  json r = call("GetLogs", one(json::object()));
  ASSERT_EQ(r["logs"].size(), 1000u);
  EXPECT_EQ(r["logs"][0]["message"], "m1199");
  EXPECT_EQ(r["logs"][0]["source"], "app");
  EXPECT_FALSE(r["logs"][1].contains("source"));
  EXPECT_EQ(r["logs"][999]["message"], "m200");

  const std::pair<json, bool> writes[] = {
      {json{{"message", " "}}, true}, {json{{"message", "x"}, {"level", 3}}, true},
      {json::object(), false},        {json{{"message", ""}}, false},
      {json{{"message", 5}}, false},
  };
  for (const auto& [args, ok] : writes) {
    json w = call("WriteLog", one(args));
    if (ok)
      EXPECT_EQ(w, (json{{"success", true}})) << args;
    else
      EXPECT_EQ(w, (json{{"success", false}, {"message", key("common:errors.log_message_required")}})) << args;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_entries"), "1200");  // the page's lines are not kept
}

TEST_F(Ops, StartupJournalMasksProxies) {
  setenv("HTTPS_PROXY", " http://alice:pw@proxy.local:3128 ", 1);
  setenv("all_proxy", "bob:pw2@10.0.0.1:1080", 1);
  ferry::startupOpenDatabase();
  ASSERT_TRUE(handle());
  ASSERT_FALSE(SaveConfig("proxy", "socks5://carol:pw3@h:1080"));
  ferry::startupJournal();
  std::vector<std::string> messages;
  EXPECT_OK(handle()->each("SELECT message FROM log_entries ORDER BY id", {},
                           [&](const Row& r) { messages.push_back(r.text("message")); }));
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], R"({"args":{},"key":"app_started"})");
  EXPECT_EQ(messages[1], R"({"args":{"url":"socks5://%2A%2A%2A@h:1080"},"key":"proxy_enabled"})");
  EXPECT_EQ(messages[2],
            R"({"args":{"key":"HTTPS_PROXY","value":"http://%2A%2A%2A@proxy.local:3128"},"key":"proxy_env_detected"})");
  EXPECT_EQ(messages[3], R"({"args":{"key":"all_proxy","value":"***@10.0.0.1:1080"},"key":"proxy_env_detected"})");
  for (const auto& m : messages) EXPECT_EQ(m.find("pw"), std::string::npos) << m;
  unsetenv("HTTPS_PROXY");
  unsetenv("all_proxy");
}

TEST_F(Ops, StartupKeepsBackendSettingsAndRepairsMonitorRules) {
  ferry::startupOpenDatabase();
  ASSERT_FALSE(SaveConfig("supabaseUrl", " https://kept.example "));
  ferry::startupHostedBackend();
  EXPECT_EQ(GetConfig("supabaseUrl"), " https://kept.example ");

  struct Rule {
    const char* status;
    bool enabled;
    const char* baseline;
  };
  const Rule rules[] = {
      {"downloading", true, "10"}, {"queued", false, "20"}, {"idle", true, "30"}, {"checking_comments", false, ""}};
  for (const auto& r : rules) {
    MonitorConfig m;
    m.Status = r.status;
    m.Enabled = r.enabled;
    m.LatestMessageID = r.baseline;
    ASSERT_FALSE(insertRecord(*handle(), m));
  }
  ferry::startupMonitorRulesIdle();
  ferry::startupClearBaselines();
  std::vector<MonitorConfig> back;
  EXPECT_OK(handle()->each(MonitorConfig::table().selectAll() + " ORDER BY id", {},
                           [&](const Row& r) { back.push_back(MonitorConfig::fromRow(r)); }));
  ASSERT_EQ(back.size(), 4u);
  for (const auto& m : back) EXPECT_EQ(m.Status, "idle");
  EXPECT_EQ(back[0].LatestMessageID, "");
  EXPECT_EQ(back[1].LatestMessageID, "20");
  EXPECT_EQ(back[2].LatestMessageID, "");
}

TEST_F(Ops, StartupWithoutADataFolderGoesOn) {
  writeFile(home + "/blocked", "");
  setenv("HOME", (home + "/blocked").c_str(), 1);
  ferry::startupOpenDatabase();
  ferry::startupJournal();
  ferry::startupHostedBackend();
  ferry::startupMonitorRulesIdle();
  ferry::startupClearBaselines();
  EXPECT_FALSE(handle());
  EXPECT_EQ(call("GetConfig")["message"], "database not initialized");
}
