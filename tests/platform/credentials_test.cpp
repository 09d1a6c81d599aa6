#include "core/i18nmsg/i18nmsg.h"
#include "tests/core/db/test_home.h"
#include "tests/support/expect_ok.h"

using namespace dbtest;
using namespace ferry::database;
using json = nlohmann::json;

namespace {
std::string rawValue(const std::string& key) {
  std::vector<Row> rows;
  EXPECT_OK(handle()->query("SELECT value FROM app_configs WHERE key = ?", {key}, rows));
  return rows.empty() ? "<none>" : rows[0].text("value");
}
}  // namespace

TEST_F(TempHome, ProxyPasswordLivesInTheCredentialStore) {
  openFresh();
  struct Case {
    const char* value;
    const char* stored;  // in the table
    const char* secret;  // in the store, under the stored address ("" = none)
  };
  const Case cases[] = {
      {"socks5://alice:p%40ss@127.0.0.1:1080", "socks5://alice@127.0.0.1:1080", "p%40ss"},
      {"http://:only@h:8080", "http://@h:8080", "only"},
      {"alice:pw@h:1080", "alice@h:1080", "pw"},  // no scheme: the password is still no table value
      {"http://u:a:b@h:1", "http://u@h:1", "a:b"},
      {"http://u:@h:1", "http://u:@h:1", ""},
      {"socks5://alice@h:1080", "socks5://alice@h:1080", ""},
      {"http://h:3128", "http://h:3128", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(SaveConfig("proxy", c.value)) << c.value;
    EXPECT_EQ(rawValue("proxy"), c.stored) << c.value;
    EXPECT_EQ(GetConfig("proxy"), c.value);
    EXPECT_EQ(GetAllConfig()["proxy"], c.value);
    size_t withSecret = std::string(c.secret).empty() ? 0 : 1;
    EXPECT_EQ(store->secrets.size(), withSecret) << c.value;  // the previous one is gone
    if (withSecret) {
      EXPECT_EQ((store->secrets[{"proxy", c.stored, ""}]), c.secret);
    }
    forgetCachedSecrets();
    EXPECT_EQ(GetConfig("proxy"), c.value);  // read back from the store itself
  }
}

TEST_F(TempHome, SavingWithoutPasswordRemovesTheStoredOne) {
  openFresh();
  ASSERT_FALSE(SaveConfig("proxy", "socks5://alice:pw@h:1080"));
  ASSERT_FALSE(SaveConfig("proxy", "socks5://alice@h:1080"));
  EXPECT_TRUE(store->secrets.empty());
  EXPECT_EQ(GetConfig("proxy"), "socks5://alice@h:1080");
}

TEST_F(TempHome, UnavailableStoreRefusesPasswordsAndStoresNothingInTheClear) {
  openFresh();
  ASSERT_FALSE(SaveConfig("proxy", "http://h:1"));
  store->down = true;
  Err e = SaveConfig("proxy", "socks5://alice:pw@h:1080");
  ASSERT_TRUE(e);
  auto key = ferry::i18nmsg::asError(e);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key(), "common:errors.credential_store_unavailable");
  EXPECT_EQ(rawValue("proxy"), "http://h:1");
  EXPECT_EQ(errText(e).find("pw"), std::string::npos);
  // No password: nothing to keep secret, so the write goes through.
  EXPECT_FALSE(SaveConfig("proxy", "socks5://h:1080"));
  EXPECT_EQ(GetConfig("proxy"), "socks5://h:1080");
  // A value written by an earlier version with its password in the table is returned as stored.
  EXPECT_OK(handle()->exec("UPDATE app_configs SET value = 'http://u:old@h:1' WHERE key = 'proxy'"));
  EXPECT_EQ(GetConfig("proxy"), "http://u:old@h:1");
  store->down = false;
  ASSERT_FALSE(SaveConfig("proxy", GetConfig("proxy")));  // the next write moves it to the store
  EXPECT_EQ(rawValue("proxy"), "http://u@h:1");
}

// A lookup the store cannot answer is reported (never a value that silently lacks its password),
// and the store is asked again at the next read.
TEST_F(TempHome, FailedLookupIsReportedAndAskedAgain) {
  openFresh();
  ASSERT_FALSE(SaveConfig("proxy", "socks5://alice:pw@h:1080"));
  forgetCachedSecrets();
  store->down = true;
  Err err;
  EXPECT_EQ(GetConfig("proxy", &err), "socks5://alice@h:1080");
  auto key = ferry::i18nmsg::asError(err);
  ASSERT_TRUE(key) << errText(err);
  EXPECT_EQ(key->key(), "common:errors.proxy_password_unavailable");
  EXPECT_EQ(GetAllConfig()["proxy"], "socks5://alice@h:1080");  // the settings stay readable
  store->down = false;
  err = nullptr;
  EXPECT_EQ(GetConfig("proxy", &err), "socks5://alice:pw@h:1080");
  EXPECT_FALSE(err);
}

TEST_F(TempHome, SavedProxyProfilesKeepTheirPasswordsInTheStore) {
  openFresh();
  json profiles = json::array({
      {{"id", "1"},
       {"name", "A"},
       {"type", "socks5"},
       {"host", "h"},
       {"port", "1080"},
       {"user", "u"},
       {"pass", "secret"}},
      {{"id", 2}, {"name", "B"}, {"type", "http"}, {"host", "g"}, {"port", 8080}, {"user", ""}, {"pass", ""}},
  });
  ASSERT_FALSE(SaveConfig("saved_proxies", profiles.dump()));
  EXPECT_EQ(rawValue("saved_proxies").find("secret"), std::string::npos);
  EXPECT_EQ(store->secrets.size(), 1u);
  forgetCachedSecrets();
  EXPECT_EQ(json::parse(GetConfig("saved_proxies")), profiles);
  EXPECT_EQ(json::parse(GetAllConfig()["saved_proxies"]), profiles);
  // Dropping the profile drops its password.
  profiles.erase(0);
  ASSERT_FALSE(SaveConfig("saved_proxies", profiles.dump()));
  EXPECT_TRUE(store->secrets.empty());
  EXPECT_EQ(GetConfig("saved_proxies"), profiles.dump());
  // Not a list: stored as it is.
  ASSERT_FALSE(SaveConfig("saved_proxies", "not json"));
  EXPECT_EQ(GetConfig("saved_proxies"), "not json");
}

TEST(SecretServiceStore, UnavailableWithoutASessionBus) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string keep = saved ? saved : "";
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::string keepRun = run ? run : "";
  if (std::getenv("FERRY_SECRET_SERVICE_TEST")) GTEST_SKIP() << "a session bus is set up for this run";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");
  auto s = ferry::platform::makeSecretServiceStore(std::chrono::milliseconds(2000));
  Err e = s->store({"proxy", "http://u@h:1", ""}, "pw");
  ASSERT_TRUE(e);
  EXPECT_TRUE(ferry::findError<ferry::platform::CredentialStoreUnavailable>(e));
  std::string secret;
  bool found = true;
  EXPECT_TRUE(s->lookup({"proxy", "http://u@h:1", ""}, secret, found));
  EXPECT_FALSE(found);
  if (!keep.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  if (!keepRun.empty()) setenv("XDG_RUNTIME_DIR", keepRun.c_str(), 1);
}

// Runs only under secret_service.sh (a private bus with gnome-keyring).
TEST(SecretService, RoundTripThroughTheRealStore) {
  if (!std::getenv("FERRY_SECRET_SERVICE_TEST")) GTEST_SKIP() << "no private Secret Service";
  auto s = ferry::platform::makeSecretServiceStore(std::chrono::milliseconds(10000));
  ferry::platform::SecretKey key{"proxy", "socks5://alice@127.0.0.1:1080", ""};
  ASSERT_FALSE(s->store(key, "p%40ss")) << "store";
  std::string secret;
  bool found = false;
  ASSERT_FALSE(s->lookup(key, secret, found));
  EXPECT_TRUE(found);
  EXPECT_EQ(secret, "p%40ss");
  ferry::platform::SecretKey other{"proxy", "socks5://bob@127.0.0.1:1080", ""};
  ASSERT_FALSE(s->lookup(other, secret, found));
  EXPECT_FALSE(found);
  ASSERT_FALSE(s->remove(key));
  ASSERT_FALSE(s->lookup(key, secret, found));
  EXPECT_FALSE(found);
}
