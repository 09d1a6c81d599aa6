// Sign-in operations against the stand-in engine: phone code, QR code, Telegram Desktop import.
#include <future>
#include <mutex>

#include "support/log.h"
#include "tests/accounts/accounts_fixture.h"

using namespace ferry;
using namespace ferry::testing;

namespace {
std::string keyText(const std::string& key) { return i18nmsg::Key(key); }
bool hasKey(const json& r, const std::string& key) {
  return r.value("message", "").find("\"key\":\"" + key + "\"") != std::string::npos;
}
}  // namespace

TEST_F(AccountsTest, CodeSignInWithAndWithoutTwoStepPassword) {
  json r = call1("SubmitPhoneLogin", {{"namespace", " bob "}, {"phone", "+44 7700 900123"}});
  EXPECT_EQ(r, json({{"success", true}, {"namespace", "bob"}}));
  r = call1("SubmitCodeLogin", {{"namespace", "bob"}, {"code", "24680"}});
  EXPECT_TRUE(hasKey(r, "common:errors.password_required")) << r.dump();  // the password, not the code
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 0);                   // a failed sign-in stores nothing

  signIn("bob", "+44 7700 900123", "24680", "harbor-2fa");
  EXPECT_EQ(accountCol("bob", "status"), "active");
  EXPECT_EQ(accountCol("bob", "username"), "bob_ferry");
  EXPECT_EQ(accountCol("bob", "is_current"), "1");  // the first account becomes current

  signIn("alice", "+1 555 0100", "12345", "   ");  // a blank password is not passed
  EXPECT_EQ(accountCol("alice", "username"), "alice");
  EXPECT_EQ(accountCol("alice", "is_current"), "0");
  EXPECT_EQ(accountCol("bob", "is_current"), "1");

  r = call1("SubmitPhoneLogin", {{"namespace", "x"}, {"phone", "+999"}});
  EXPECT_TRUE(hasKey(r, "common:errors.phone_number_invalid")) << r.dump();

  std::string journal = journalText();
  for (const char* key :
       {"account_code_sent", "account_login_success", "account_login_failed", "account_code_send_failed"})
    EXPECT_NE(journal.find(key), std::string::npos) << key;
  EXPECT_NE(journal.find("PHONE_NUMBER_INVALID"), std::string::npos);
  EXPECT_EQ(journal.find("harbor-2fa"), std::string::npos);

  for (const char* op : {"SubmitPhoneLogin", "SubmitCodeLogin"}) {
    EXPECT_EQ(call1(op, {{"namespace", "  "}}), json({{"success", false}, {"message", "messages.enter_namespace"}}));
    EXPECT_TRUE(hasKey(call1(op, {{"namespace", "../x"}, {"phone", "1"}, {"code", "1"}}), tdl::kNamespaceInvalidKey));
  }
}

// Every refused sign-in step answers with what the engine's words mean (a message key), the words
// themselves as its detail; words the table does not know keep the step's own key.
TEST_F(AccountsTest, RefusedSignInStepsSayWhyInTheirKey) {
  std::filesystem::create_directories(home_ + "/tg/tdata");
  std::filesystem::create_directories(home_ + "/empty/tdata");
  struct Case {
    const char* what;
    const char* phone;  // the phone step before, "" for none
    const char* op;
    json args;
    const char* key;
    const char* words;  // in the detail
  } cases[] = {
      {"unknown phone",
       "",
       "SubmitPhoneLogin",
       {{"namespace", "x"}, {"phone", "+999"}},
       "common:errors.phone_number_invalid",
       "PHONE_NUMBER_INVALID"},
      {"no code asked for",
       "",
       "SubmitCodeLogin",
       {{"namespace", "nobody"}, {"code", "12345"}},
       "common:errors.login_code_not_requested",
       "no pending login"},
      {"wrong code",
       "+1 555 0100",
       "SubmitCodeLogin",
       {{"namespace", "alice"}, {"code", "99999"}},
       "common:errors.phone_code_invalid",
       "PHONE_CODE_INVALID"},
      {"two-step password missing",
       "+44 7700 900123",
       "SubmitCodeLogin",
       {{"namespace", "bob"}, {"code", "24680"}},
       "common:errors.password_required",
       "SESSION_PASSWORD_NEEDED"},
      {"two-step password wrong",
       "+44 7700 900123",
       "SubmitCodeLogin",
       {{"namespace", "bob"}, {"code", "24680"}, {"password", "nope"}},
       "common:errors.password_invalid",
       "PASSWORD_HASH_INVALID"},
      {"desktop passcode missing",
       "",
       "Login",
       {{"loginType", "desktop"}, {"namespace", "d"}, {"desktopPath", "/tg"}},
       "common:errors.desktop_passcode_required",
       "passcode required"},
      {"desktop passcode wrong",
       "",
       "Login",
       {{"loginType", "desktop"}, {"namespace", "d"}, {"desktopPath", "/tg"}, {"passcode", "x"}},
       "common:errors.desktop_passcode_invalid",
       "invalid passcode"},
      {"desktop folder of no profile",
       "",
       "Login",
       {{"loginType", "desktop"}, {"namespace", "d"}, {"desktopPath", "/empty"}},
       "common:errors.tdata_not_found",
       "Telegram Desktop data not found"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    if (*c.phone) {
      ASSERT_EQ(call1("SubmitPhoneLogin", {{"namespace", c.args["namespace"]}, {"phone", c.phone}})["success"], true);
    }
    if (c.args.contains("desktopPath")) c.args["desktopPath"] = home_ + c.args["desktopPath"].get<std::string>();
    json r = call1(c.op, c.args);
    EXPECT_EQ(r["success"], false);
    json msg = json::parse(r.value("message", "{}"));
    EXPECT_EQ(msg["key"], c.key) << r.dump();
    EXPECT_NE(msg["args"].value("detail", "").find(c.words), std::string::npos) << r.dump();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 0);
}

TEST_F(AccountsTest, LoginKindsAndTheirChecks) {
  EXPECT_EQ(call1("Login", {{"loginType", "code"}, {"namespace", ""}}),
            json({{"success", true}, {"needInput", "phone_code"}, {"namespace", ""}}));
  EXPECT_EQ(call1("Login", {{"loginType", "qr"}, {"namespace", " "}})["message"], "messages.enter_namespace");
  EXPECT_EQ(call1("Login", {{"loginType", "sms"}, {"namespace", "a"}})["message"],
            keyText("common:errors.unsupported_login_type"));
  EXPECT_EQ(call1("Login", {{"loginType", "desktop"}, {"namespace", ".."}})["message"],
            keyText(tdl::kNamespaceInvalidKey));
  EXPECT_EQ(
      call1("Login", {{"loginType", "desktop"}, {"namespace", "a"}, {"desktopPath", home_ + "/nowhere"}})["message"],
      keyText("common:errors.tdata_path_invalid"));
}

TEST_F(AccountsTest, QRSignInFollowsTheLinkAndTheSuccessLine) {
  // The success line alone ends this sign-in: the session check, which knows no username, waits.
  setQRTimings({30s, 60s});
  writeWorld(worldWith("\"refresh\": \"30s\"", "\"refresh\": \"150ms\""));
  json r = call1("Login", {{"loginType", "qr"}, {"namespace", " carol "}});
  ASSERT_EQ(r, json({{"success", true}, {"qrReady", true}, {"namespace", "carol"}}));
  EXPECT_TRUE(hasQRLoginSession("carol"));
  ASSERT_TRUE(eventually([&] { return events("login:qr:url").size() >= 2; }));
  auto urls = events("login:qr:url");
  EXPECT_NE(urls[0].payload["url"], urls[1].payload["url"]);  // a refreshed link, each sent once
  EXPECT_EQ(urls[0].payload["url"].get<std::string>().rfind("tg://login?token=", 0), 0u);

  confirmQR("carol", "carol");
  json ok = waitEvent("login:qr:success", "carol");
  ASSERT_FALSE(ok.is_null());
  EXPECT_NE(ok["line"].get<std::string>().find("Login successfully"), std::string::npos);
  EXPECT_FALSE(waitEvent("account:status", "carol").is_null());
  EXPECT_EQ(accountCol("carol", "username"), "carol");
  EXPECT_EQ(accountCol("carol", "is_current"), "1");
  EXPECT_TRUE(eventually([] { return !hasQRLoginSession("carol"); }));
}

// An account with a two-step password. Given up front, the password waits in memory and is written at
// the engine's prompt (the page is not asked); otherwise the engine's prompt becomes login:qr:password and
// the page's answer (SubmitQRPassword) is written. A right one signs in, a wrong one ends the sign-in
// with login:qr:error. Only one line of at most 1 KiB without control characters reaches a prompt (one
// given up front that is not starts no engine). The password never shows in an event, the journal or
// the engine's command line.
TEST_F(AccountsTest, QRTwoStepPasswordReachesOnlyTheEnginesPrompt) {
  std::string record = home_ + "/record.jsonl";
  std::string w = worldWith("\"account\": \"carol\"", "\"account\": \"bob\"");
  w.insert(w.rfind('}'), ", \"controls\": {\"record_file\": \"" + record + "\"}");
  writeWorld(w);
  std::string lines;  // 32 lines of 1 KiB
  for (int i = 0; i < 32; ++i) lines += std::string(1024, 'x') + "\n";
  const std::pair<std::string, json> refusals[] = {
      {lines, i18nmsg::Key("common:errors.qr_password_not_one_line")},
      {"harbor-2fa\nharbor-2fa", i18nmsg::Key("common:errors.qr_password_not_one_line")},
      {"harbor-2fa\r", i18nmsg::Key("common:errors.qr_password_not_one_line")},
      {"a\x03harbor-2fa", i18nmsg::Key("common:errors.qr_password_not_one_line")},
      {std::string(1025, 'x'), i18nmsg::Key("common:errors.qr_password_too_long", {{"max", 1024}})},
  };
  for (const auto& [text, message] : refusals)
    EXPECT_EQ(call1("Login", {{"loginType", "qr"}, {"namespace", "q0"}, {"password", text}}),
              json({{"success", false}, {"message", message}}));
  EXPECT_FALSE(hasQRLoginSession("q0"));
  EXPECT_EQ(readFile(record), "");  // no engine was started
  EXPECT_EQ(call1("SubmitQRPassword", {{"namespace", "q1"}, {"password", "harbor-2fa"}})["message"],
            i18nmsg::Key("common:errors.qr_password_not_asked"));  // no sign-in waits for one
  struct Case {
    const char* ns;
    const char* password;
    bool right, upFront;
  } cases[] = {{"q1", "harbor-2fa", true, false},
               {"q2", "not-it", false, false},
               {"q3", "harbor-2fa", true, true},
               {"q4", "not-it", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    json login = {{"loginType", "qr"}, {"namespace", c.ns}};
    if (c.upFront) login["password"] = c.password;
    ASSERT_EQ(call1("Login", login)["success"], true);
    if (!c.upFront) {
      // Before the engine asks, an answer is refused (it would be read as something else).
      EXPECT_EQ(call1("SubmitQRPassword", {{"namespace", c.ns}, {"password", c.password}})["success"], false);
    }
    confirmQR(c.ns, "bob");
    if (!c.upFront) {
      ASSERT_FALSE(waitEvent("login:qr:password", c.ns).is_null());
      EXPECT_EQ(call1("SubmitQRPassword", {{"namespace", c.ns}, {"password", " "}})["message"],
                "messages.2fa_required");
      for (const auto& [text, message] : refusals)  // the prompt stays open for a right one
        EXPECT_EQ(call1("SubmitQRPassword", {{"namespace", c.ns}, {"password", text}}),
                  json({{"success", false}, {"message", message}}));
      EXPECT_EQ(call1("SubmitQRPassword", {{"namespace", c.ns}, {"password", c.password}}),
                json({{"success", true}, {"namespace", c.ns}}));
      EXPECT_EQ(call1("SubmitQRPassword", {{"namespace", c.ns}, {"password", c.password}})["message"],
                i18nmsg::Key("common:errors.qr_password_not_asked"));  // the prompt is answered once
    }
    if (c.right) {
      ASSERT_FALSE(waitEvent("login:qr:success", c.ns).is_null());
      EXPECT_EQ(accountCol(c.ns, "username"), "bob_ferry");
      EXPECT_EQ(accountCol(c.ns, "status"), "active");
    } else {
      json err = waitEvent("login:qr:error", c.ns);
      ASSERT_FALSE(err.is_null());
      EXPECT_NE(err["line"].get<std::string>().find("invalid 2FA password"), std::string::npos);
      EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE namespace = ?", {std::string(c.ns)}), 0);
    }
    EXPECT_TRUE(eventually([&] { return !hasQRLoginSession(c.ns); }));
    if (c.upFront) {  // the page was not asked
      for (auto& e : events("login:qr:password")) EXPECT_NE(e.payload.value("namespace", ""), c.ns);
    }
  }
  EXPECT_NE(readFile(record).find("\"qr\""), std::string::npos);  // the engines were recorded
  for (const char* pw : {"harbor-2fa", "not-it"}) {
    EXPECT_EQ(readFile(record).find(pw), std::string::npos) << pw;  // never on a command line
    EXPECT_EQ(journalText().find(pw), std::string::npos) << pw;
    for (auto& e : events()) EXPECT_EQ(e.payload.dump().find(pw), std::string::npos) << e.name;
  }
}

TEST_F(AccountsTest, QRSucceedsByTheSessionCheckOrGivesUpAtTheLimit) {
  signIn("alice", "+1 555 0100", "12345");
  clearEvents();
  // A namespace whose session already works: the first check ends the sign-in.
  ASSERT_EQ(call1("Login", {{"loginType", "qr"}, {"namespace", "alice"}})["success"], true);
  json ok = waitEvent("login:qr:success", "alice");
  ASSERT_FALSE(ok.is_null());
  EXPECT_EQ(ok["line"], "Login successfully");
  EXPECT_TRUE(eventually([] { return !hasQRLoginSession("alice"); }));

  setQRTimings({50ms, 300ms});
  ASSERT_EQ(call1("Login", {{"loginType", "qr"}, {"namespace", "late"}})["success"], true);
  json fail = waitEvent("login:qr:fail", "late");
  ASSERT_FALSE(fail.is_null());
  EXPECT_EQ(fail["message"], i18nmsg::Key("common:errors.login_timeout"));
  EXPECT_TRUE(eventually([] { return !hasQRLoginSession("late"); }));
  EXPECT_TRUE(waitEvent("login:qr:success", "late", 200ms).is_null());
}

TEST_F(AccountsTest, AnOlderQRSessionNeverEndsANewerOneOfTheSameNamespace) {
  // The older sign-in's handler and loop outlive a restart of the namespace's sign-in.
  auto older = std::make_shared<QRLoginSession>("carol", client, startQRLoginSession("carol"));
  ASSERT_EQ(call1("Login", {{"loginType", "qr"}, {"namespace", "carol"}})["success"], true);
  EXPECT_TRUE(older->endSignal()->closed());  // the restart signalled the older one
  older->endSignIn();                         // late: must leave the newer sign-in alone
  EXPECT_TRUE(hasQRLoginSession("carol"));
  confirmQR("carol", "carol");
  EXPECT_FALSE(waitEvent("login:qr:success", "carol").is_null()) << "the newer sign-in's engine was killed";
}

TEST_F(AccountsTest, DesktopImportAnswersBothPromptsAndStoresTheAccount) {
  std::filesystem::create_directories(home_ + "/tg/tdata");
  signIn("bob", "+44 7700 900123", "24680", "harbor-2fa");
  json r = call1(
      "Login",
      {{"loginType", "desktop"}, {"namespace", "dave"}, {"desktopPath", home_ + "/tg/TDATA//"}, {"passcode", "wrong"}});
  EXPECT_TRUE(hasKey(r, "common:errors.desktop_passcode_invalid")) << r.dump();
  EXPECT_EQ(r["message"].get<std::string>().find("wrong"), std::string::npos);
  EXPECT_EQ(accountCol("dave", "id"), "");

  // The import's limit of 20 seconds is here the hang limit. A success printed before a time-out is
  // also taken as success, so what the client logged tells whether it saw the success at once.
  tdl::Timings t;
  t.second = kHangLimit / 20;
  tdl::setTimings(t);
  auto mu = std::make_shared<std::mutex>();
  auto console = std::make_shared<std::string>();
  log::setSink([mu, console](log::Stream, std::string_view line) {
    std::lock_guard<std::mutex> g(*mu);
    console->append(line).push_back('\n');
  });
  r = call1("Login", {{"loginType", "desktop"},
                      {"namespace", "dave"},
                      {"desktopPath", home_ + "/tg/TDATA//"},
                      {"passcode", "pc-1234"}});
  log::setSink(nullptr);
  tdl::setTimings({});
  {
    std::lock_guard<std::mutex> g(*mu);
    EXPECT_EQ(console->find("timed out after printing its success"), std::string::npos) << *console;
  }
  EXPECT_EQ(r, json({{"success", true}, {"message", "登录成功"}, {"namespace", "dave"}}));
  EXPECT_EQ(accountCol("dave", "session_path"), home_ + "/tg");
  EXPECT_EQ(accountCol("dave", "is_current"), "0");
  json st = waitEvent("account:status", "dave");
  EXPECT_EQ(st["status"], "active");
  EXPECT_TRUE(eventually([&] { return accountCol("dave", "status") == "active"; }));
}

TEST_F(AccountsTest, DesktopDetectionAndImportFromTheDetectedFolder) {
  EXPECT_EQ(call("GetDesktopPath"), json({{"success", false}, {"path", ""}}));
  EXPECT_TRUE(hasKey(call("GetDesktopAccounts"), "common:errors.telegram_desktop_not_found_action"));
  EXPECT_TRUE(hasKey(call1("ImportFromDesktop", {{"namespace", "d"}}), "common:errors.telegram_desktop_not_found"));

  std::string folder = home_ + "/.local/share/TelegramDesktop";
  std::filesystem::create_directories(folder + "/tdata");
  EXPECT_EQ(call("GetDesktopPath"), json({{"success", true}, {"path", folder}}));
  json r = call1("ImportFromDesktop", {{"namespace", " d "}});
  EXPECT_EQ(r, json({{"success", true}, {"message", keyText("common:status.account_imported")}, {"namespace", "d"}}));
  EXPECT_EQ(accountCol("d", "session_path"), folder);
  EXPECT_EQ(accountCol("d", "is_current"), "1");
  EXPECT_FALSE(waitEvent("account:status", "d").is_null());

  // Two accounts in the profile: the probe stops at the engine's choice prompt and lists both.
  writeWorld(worldWith("\"accounts\": [\"dave\"], \"logout_prompt\": false",
                       "\"accounts\": [\"dave\", \"alice\"], \"logout_prompt\": false"));
  fastLoginTimings(1500ms);
  r = call("GetDesktopAccounts");
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["path"], folder);
  ASSERT_EQ(r["accounts"].size(), 2u) << r.dump();
  EXPECT_EQ(r["accounts"][0]["id"], "desktop_7012345604");
  EXPECT_EQ(r["accounts"][1]["userId"], "7012345601");
  // A probe that names no account gives the one fallback entry with the data folder.
  writeWorld(worldWith("\"accounts\": [\"dave\"], \"logout_prompt\": false",
                       "\"accounts\": [\"dave\"], \"passcode\": \"pc\", \"logout_prompt\": false"));
  r = call("GetDesktopAccounts");
  EXPECT_EQ(r["accounts"], json::array({{{"id", "desktop_current"},
                                         {"name", "Telegram Desktop 当前账号"},
                                         {"userId", "unknown"},
                                         {"path", folder}}}));
  // The probe's temporary namespace leaves no storage behind.
  EXPECT_TRUE(eventually([&] {
    for (auto& e : std::filesystem::directory_iterator(home_ + "/.tdl/data"))
      if (e.path().filename().string().rfind("temp_detect_", 0) == 0) return false;
    return true;
  }));
}

TEST_F(AccountsTest, StartingAQRSignInEndsTheBatchRun) {
  writeWorld(worldWith("\"participants\": 4210}",
                       "\"participants\": 4210, \"generate\": {\"count\": 2, \"first_id\": 1, \"size\": 50000000}}"));
  signIn("alice", "+1 555 0100", "12345");
  // Slow enough that the run cannot end on its own within the hang limit.
  std::string w = readFile(world);
  w.insert(w.find('{') + 1, "\"speed\": \"100KB/s\",");
  writeWorld(w);
  auto started = std::make_shared<std::atomic<bool>>(false);
  tdl::DownloadOptions opts;
  opts.Namespace = "alice";
  opts.URLs = {"https://t.me/c/1700000001/1"};
  opts.Dir = home_ + "/dl";
  opts.IsBatch = true;
  opts.LogFormat = "json";
  opts.ProgressCallback = [started](const tdl::ProgressInfo&) { *started = true; };
  auto run = std::async(std::launch::async, [&] { return client->Download(opts); });
  ShutdownAtEnd stop{client};
  ASSERT_TRUE(eventually([&] { return started->load(); })) << "the batch run never reported progress";
  ASSERT_EQ(call1("Login", {{"loginType", "qr"}, {"namespace", "carol"}})["success"], true);
  ASSERT_EQ(run.wait_for(kHangLimit), std::future_status::ready) << "the batch run was not ended";
  // Its owner sees a failed run: the engine was killed by the sign-in, not stopped by the client.
  Err err = run.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(errText(err), R"({"args":{"detail":"signal: killed"},"key":"common:errors.download_failed"})");
  EXPECT_EQ(tdl::stoppedByClient(err), nullptr);
  call("CancelLogin", json::array({"carol"}));
}
