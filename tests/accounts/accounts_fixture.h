// The account operations against the stand-in engine: a fresh database and HOME, a world file, the
// client on the stand-in, short sign-in delays, captured events.
#pragma once
#include "accounts/accounts.h"
#include "core/registry.h"
#include "tests/tdl/fake_engine.h"
#include "tests/downloads/fixture.h"
#include "tests/support/expect_ok.h"

namespace ferry::testing {

// Four accounts with their own sign-in codes, one of which also needs a password. The channel has
// no accounts list, so every account sees it, while the group is visible to a single account. Two
// desktop profiles share one account, and QR sign-in resolves to a third account.
inline const char* kWorld = R"({
  "accounts": [
    {"key": "alice", "phone": "+1 555 0100", "code": "12345", "user_id": 7012345601, "username": "alice"},
    {"key": "bob", "phone": "+44 7700 900123", "code": "24680", "password": "harbor-2fa", "user_id": 7012345602,
     "username": "bob_ferry"},
    {"key": "carol", "phone": "+49 151 2345678", "code": "11111", "user_id": 7012345603, "username": "carol"},
    {"key": "dave", "phone": "+33 6 12 34 56 78", "code": "22222", "user_id": 7012345604, "username": "dave"}
  ],
  "chats": [
    {"id": 1700000001, "title": "Ferryline Releases", "type": "channel", "participants": 4210},
    {"id": 1700000101, "title": "Harbor Photography", "type": "group", "accounts": ["alice"]}
  ],
  "desktop": [
    {"path": "~/tg", "accounts": ["dave", "alice"], "passcode": "pc-1234", "logout_prompt": true},
    {"path": "~/.local/share/TelegramDesktop", "accounts": ["dave"], "logout_prompt": false}
  ],
  "qr": {"account": "carol", "refresh": "30s"}
})";

class AccountsTest : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    // Clears proxy and timeout variables a developer's shell may have set, so the client starts
    // with its defaults.
    for (const char* v : {"TDL_PROXY", "TDL_RECONNECT_TIMEOUT", "TDL_NO_OUTPUT_TIMEOUT"}) unsetenv(v);
    world = home_ + "/world.json";
    writeWorld(kWorld);
    // The world path is exported before the client is created, so the engine it starts can find
    // the file. Tests may rewrite the file later through writeWorld.
    setenv("FERRY_SIM_WORLD", world.c_str(), 1);
    client = std::make_shared<tdl::Client>(FERRY_ENGINE_PATH);
    tdl::setClientForTest(client);
    fastLoginTimings();
    // Presumably the QR refresh and give-up intervals, shortened so QR tests do not wait long.
    setQRTimings({50ms, 20s});
  }
  void TearDown() override {
    // Undoes SetUp in reverse order: the client stops before it is unregistered and the world
    // variable is cleared.
    client->Shutdown();
    tdl::setClientForTest(nullptr);
    unsetenv("FERRY_SIM_WORLD");
    DbFixture::TearDown();
  }
  void writeWorld(const std::string& text) { std::ofstream(world) << text; }
  // The test world with one text replaced.
  static std::string worldWith(const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced. A missing text fails the test and the world is
    // returned unchanged.
    std::string w = kWorld;
    size_t p = w.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos) w.replace(p, from.size(), to);
    return w;
  }
  json call(const std::string& name, json args = json::array()) {
    // An unknown operation fails the test and yields a null result instead of crashing. Arguments
    // default to an empty array.
    const Operation* op = findOperation(name);
    EXPECT_TRUE(op) << name;
    return op ? (*op)(args) : json();
  }
  // Most operations take one object, so the map is wrapped as the only argument.
  json call1(const std::string& name, json map) { return call(name, json::array({std::move(map)})); }
  // Waits for an event with that name (and namespace, when given); null when none came.
  json waitEvent(const std::string& name, const std::string& ns = "", std::chrono::milliseconds limit = kHangLimit) {
    // Stays null when no matching event arrives within the limit. Otherwise it holds the first
    // match's payload.
    json found;
    eventually(
        [&] {
          for (auto& e : events(name))
            if (ns.empty() || e.payload.value("namespace", "") == ns) {
              found = e.payload;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  std::string accountCol(const std::string& ns, const std::string& col) {
    // The column name is spliced into the SQL while the namespace is bound. Tests rely on an empty
    // result when no row exists.
    return text("SELECT " + col + " FROM accounts WHERE namespace = ?", {ns});
  }
  std::string journalText() {
    // Builds one line per journal entry, level then message.
    std::string all;
    EXPECT_OK(db->each("SELECT level, message, source FROM log_entries", {},
                       [&](const database::Row& r) { all += r.text("level") + " " + r.text("message") + "\n"; }));
    return all;
  }
  // Signs a namespace in as one of the world's accounts through the code steps.
  void signIn(const std::string& ns, const std::string& phone, const std::string& code, const std::string& pw = "") {
    ASSERT_EQ(call1("SubmitPhoneLogin", {{"namespace", ns}, {"phone", phone}})["success"], true);
    json r = call1("SubmitCodeLogin", {{"namespace", ns}, {"code", code}, {"password", pw}});
    ASSERT_EQ(r["success"], true) << r.dump();
  }
  void confirmQR(const std::string& ns, const std::string& as) {
    // Writes the chosen account key into a per-namespace confirmation file under the test home's
    // simulator folder.
    std::filesystem::create_directories(home_ + "/.tdl/sim");
    std::ofstream(home_ + "/.tdl/sim/qr-confirm-" + ns) << as;
  }

  std::string world;
  std::shared_ptr<tdl::Client> client;
};

}  // namespace ferry::testing
