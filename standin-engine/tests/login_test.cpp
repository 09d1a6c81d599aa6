// Sign-ins (phone code, QR, Telegram Desktop import and probe) and logout.
#include <re2/re2.h>

#include "harness.h"

namespace enginetest {
namespace {

// The success line as the application reads it.
bool successOf(const std::string& out, std::string* id, std::string* user) {
  // The pattern is case-insensitive and line-aware, and the ! is optional. For "Login
  // successfully! ID: 7012345601, Username: alice" it captures 7012345601 and alice; the username
  // runs to the end of its line.
  static const RE2 re("(?im)login successfully!?\\s*ID:\\s*([0-9]+)\\s*,\\s*Username:\\s*([^\\r\\n]*)");
  return RE2::PartialMatch(out, re, id, user);
}

// The steps share one Env and run in order, because each depends on state left by earlier ones: a
// pending code login after a phone step, and a session after a code step.
TEST(EngineLogin, CodeSignInSteps) {
  Env env(smallWorld());
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string fragment;
  } steps[] = {
      {{"-n", "a", "login", "-T", "code", "--code", "12345"}, 1, "no pending login"},
      {{"-n", "a", "login", "-T", "code", "--phone", "+1 999 0000"}, 1, "PHONE_NUMBER_INVALID"},
      {{"-n", "a", "login", "-T", "code"}, 1, "--phone or --code"},
      {{"-n", "a", "login", "-T", "code", "--phone", " +1 (555) 0100 "}, 0, "Code sent"},
      {{"-n", "a", "login", "-T", "code", "--code", "00000"}, 1, "PHONE_CODE_INVALID"},
      {{"-n", "a", "login", "-T", "code", "--code", " 12345 "}, 0, "Login successfully!"},
      {{"-n", "b", "login", "-T", "code", "--phone", "+447700900123"}, 0, "Code sent"},
      {{"-n", "b", "login", "-T", "code", "--code", "24680"}, 1, "2FA password required"},
      {{"-n", "b", "login", "-T", "code", "--code", "24680", "--password", "pw"}, 1, "invalid 2FA password"},
      {{"-n", "b", "login", "-T", "code", "--code", "24680", "--password", "pw 2fa"}, 0, "Login successfully!"},
  };
  // Status must match exactly, while the fragment may appear in either stdout or stderr.
  for (auto& s : steps) {
    Result r = env.run(s.args);
    EXPECT_EQ(r.status, s.status) << s.args.back() << r.err;
    EXPECT_NE((r.out + r.err).find(s.fragment), std::string::npos) << s.args.back() << ": " << r.out << r.err;
  }
  // The phone step's words are what the bridge accepts as "code sent".
  Result phone = env.run({"-n", "c", "login", "-T", "code", "--phone", "+15550100"});
  // The output is lowercased so the check ignores the capitalisation of the phone step's wording.
  std::string l = phone.out;
  for (auto& c : l) c = static_cast<char>(tolower(c));
  EXPECT_TRUE(l.find("code sent") != std::string::npos && l.find("run with --code") != std::string::npos);

  std::string id, user;
  // "+15550100" normalises to alice's "+1 555 0100", just as " +1 (555) 0100 " did for namespace
  // a, so the success line carries her id and username.
  ASSERT_TRUE(successOf(env.run({"-n", "c", "login", "-T", "code", "--code", "12345"}).out, &id, &user));
  EXPECT_EQ(id, "7012345601");
  EXPECT_EQ(user, "alice");
  // Namespace b holds bob's session from the last step of the table.
  EXPECT_EQ(env.run({"-n", "b", "chat", "ls", "-o", "json"}).status, 0);  // signed in as bob

  // Logout prints exactly one line; afterwards b is not authorized, and logging out a namespace
  // that was never used still exits 0.
  Result out = env.run({"-n", "b", "logout"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "Logout successfully\n");
  EXPECT_NE(env.run({"-n", "b", "chat", "ls", "-o", "json"}).err.find("not authorized"), std::string::npos);
  EXPECT_EQ(env.run({"-n", "never", "logout"}).status, 0);
}

TEST(EngineLogin, QrConfirmedByTheControlFile) {
  Env env(smallWorld());
  auto child = env.start({"--debug", "login", "-n", "q", "-T", "qr", "--qr-output", "url"});
  ASSERT_TRUE(child->waitForText("tg://login?token="));
  // The control file is named after the namespace q and lives under the test's HOME; writing an
  // account key into it confirms the login.
  std::string confirm = env.home() + "/.tdl/sim/qr-confirm-q";
  fs::create_directories(fs::path(confirm).parent_path());
  writeAll(confirm, "alice\n");
  Result r = child->wait();
  ASSERT_EQ(r.status, 0) << r.err;
  std::string id, user;
  ASSERT_TRUE(successOf(r.out, &id, &user));
  EXPECT_EQ(id, "7012345601");
  // The engine removes the confirm file once it has used it.
  EXPECT_FALSE(fs::exists(confirm));
  // No debug text or success text carries a link other than the token line.
  int links = 0;
  // PartialMatch returns a bool, so each line counts at most once, however many links it holds.
  for (auto& l : lines(r.out + r.err)) links += RE2::PartialMatch(l, "(?i)(https?://\\S+|tg://\\S+)");
  EXPECT_EQ(links, 1);
  EXPECT_EQ(env.run({"-n", "q", "chat", "ls", "-o", "json"}).status, 0);
}

TEST(EngineLogin, QrOutcomes) {
  json w = smallWorld();
  Env env;
  // The Env is built first because the confirm path needs env.path. In the world, {ns} becomes the
  // namespace, as in phone-q1, and tokens refresh every 150 ms.
  w["qr"] = {{"confirm_file", env.path("phone-{ns}")}, {"refresh", "150ms"}};
  env.setWorld(w);
  {  // the phone denies
    auto child = env.start({"login", "-n", "q1", "-T", "qr"});
    ASSERT_TRUE(child->waitForText("tg://"));
    // Writing "deny" makes the login fail with exit status 1.
    writeAll(env.path("phone-q1"), "deny");
    Result r = child->wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("rejected"), std::string::npos);
  }
  {  // new links while waiting; a two-step account without a terminal or password
    auto child = env.start({"login", "-n", "q2", "-T", "qr"});
    ASSERT_TRUE(child->waitFor([](const std::string& o) {
      size_t first = o.find("tg://");
      return first != std::string::npos && o.find("tg://", first + 1) != std::string::npos;
    }));
    auto tokens = lines(child->out());
    std::set<std::string> distinct;
    for (auto& l : tokens)
      if (l.rfind("tg://", 0) == 0) distinct.insert(l);
    EXPECT_GE(distinct.size(), 2u);
    // Bob's phone number identifies him. He has a two-step password, and stdin is a pipe with none
    // given, so the login fails.
    writeAll(env.path("phone-q2"), "+44 7700 900123");
    Result r = child->wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("2FA password required"), std::string::npos);
  }
  // The same namespace q3 is used for both runs: the right password signs in and a wrong one exits
  // 1. Bob is named here by his username.
  for (auto [pw, ok] : {std::pair<const char*, bool>{"pw 2fa", true}, {"nope", false}}) {
    auto child = env.start({"login", "-n", "q3", "-T", "qr", "--password", pw});
    ASSERT_TRUE(child->waitForText("tg://"));
    writeAll(env.path("phone-q3"), "bob_ferry");
    Result r = child->wait();
    EXPECT_EQ(r.status, ok ? 0 : 1) << pw;
    std::string l = r.out + r.err;
    for (auto& c : l) c = static_cast<char>(tolower(c));
    EXPECT_NE(l.find(ok ? "login successfully" : "invalid 2fa password"), std::string::npos) << l;
  }
  // The fail text reaches stderr unchanged after 100 ms.
  w["qr"] = {{"fail", "QR login token expired (AUTH_TOKEN_EXPIRED)"}, {"fail_after", "100ms"}};
  env.setWorld(w);
  Result r = env.run({"login", "-n", "q4", "-T", "qr"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("AUTH_TOKEN_EXPIRED"), std::string::npos);
  // auto_confirm signs alice in after 100 ms, with no file written.
  w["qr"] = {{"auto_confirm", "100ms"}, {"account", "alice"}};
  env.setWorld(w);
  r = env.run({"login", "-n", "q5", "-T", "qr"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(EngineLogin, QrAsksTheTwoStepPasswordOnATerminal) {
  json w = smallWorld();
  // Bob is confirmed at once, so the engine reaches the two-step password step straight away.
  w["qr"] = {{"auto_confirm", "0s"}, {"account", "bob"}};
  Env env(w);
  auto pty = env.startPty({"--debug", "login", "-n", "p", "-T", "qr", "--qr-output", "url"});
  ASSERT_TRUE(pty->readUntil("? Enter 2FA Password: "));
  // The 200 ms drain lets any trailing output arrive before the end of the text is checked.
  pty->drain(200);
  EXPECT_EQ(pty->text().substr(pty->text().size() - 2), ": ");  // the prompt has no line end
  // The newline ends the password input on the terminal.
  pty->write("pw 2fa\n");
  ASSERT_TRUE(pty->readUntil("Login successfully!"));
  EXPECT_EQ(pty->waitExit(), 0);
}

json desktopWorld(const std::string& home, const std::string& passcode) {
  json w = smallWorld();
  // The first install holds alice and bob behind the given passcode. The second, ~/Single,
  // resolves inside the Env home, which is also the working folder, so "-d Single" later reaches
  // the same place.
  w["desktop"] = {{{"path", home + "/TG"}, {"accounts", {"alice", "bob"}}, {"passcode", passcode}},
                  {{"path", "~/Single"}, {"accounts", {"bob"}}, {"logout_prompt", false}}};
  return w;
}

TEST(EngineLogin, DesktopImportOnATerminal) {
  Env env;
  env.setWorld(desktopWorld(env.home(), ""));
  // Only a folder with a tdata subfolder counts as desktop data; the Empty case shows that a bare
  // folder is rejected.
  fs::create_directories(env.path("TG/tdata"));
  auto pty = env.startPty({"login", "-n", "d", "-T", "desktop", "--desktop-auto", "-d", env.path("TG")});
  ASSERT_TRUE(pty->readUntil("Choose a user id"));
  pty->drain(200);
  EXPECT_EQ(pty->text().back(), ' ');  // waits at the prompt, without a line end
  // The probe's parser finds the two user ids (runs of 7 or more digits) in the listing.
  std::string text = pty->text(), digits;
  int ids = 0;
  re2::StringPiece in(text);
  while (RE2::FindAndConsume(&in, "(\\d{7,})", &digits)) ids++;
  EXPECT_GE(ids, 2);
  // The "> " marks the preselected choice, alice's id.
  EXPECT_NE(text.find("> 7012345601"), std::string::npos);
  // A bare Enter accepts the preselected account.
  pty->write("\n");
  ASSERT_TRUE(pty->readUntil("Do you want to logout"));
  pty->write("N\n");
  ASSERT_TRUE(pty->readUntil("successfully"));
  std::string all = pty->text();
  // The success text must come after the last "Import", not just anywhere in the text.
  size_t imp = all.rfind("Import");
  ASSERT_NE(imp, std::string::npos);
  EXPECT_NE(all.find("successfully", imp), std::string::npos);
  EXPECT_EQ(pty->waitExit(), 0);
  Result ls = env.run({"-n", "d", "chat", "ls", "-o", "json"});
  // Only alice belongs to Harbor, so seeing it in the listing proves her session was imported.
  EXPECT_NE(ls.out.find("Harbor"), std::string::npos);  // alice, the default choice
}

TEST(EngineLogin, DesktopImportChoices) {
  Env env;
  env.setWorld(desktopWorld(env.home(), "s3cret"));
  fs::create_directories(env.path("TG/tdata"));
  fs::create_directories(env.path("Single/tdata"));
  fs::create_directories(env.path("Empty"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string fragment;
  } cases[] = {
      {{"-d", env.path("TG")}, 1, "passcode required"},
      {{"-d", env.path("TG"), "-p", "guess"}, 1, "invalid passcode"},
      {{"-d", env.path("TG") + "/", "-p", "s3cret"}, 0, "Import desktop session successfully! ID: 7012345601"},
      {{"-d", env.path("Empty")}, 1, "Telegram Desktop data not found"},
      {{"-d", env.path("Nowhere")}, 1, "Telegram Desktop data not found"},
      {{"-d", "Single"}, 0, "Username: bob_ferry"},
  };
  for (auto& c : cases) {
    std::vector<std::string> a{"login", "-n", "d", "-T", "desktop", "--desktop-auto"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    Result r = env.run(a);  // no terminal: the defaults are taken without asking
    // c.args[1] is the path, which labels the case.
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_NE((r.out + r.err).find(c.fragment), std::string::npos) << r.out << r.err;
    // Without a terminal no "? " prompt may appear on stdout.
    EXPECT_EQ(r.out.find("? "), std::string::npos);
  }
}

TEST(EngineLogin, DesktopProbeWaitsAtTheChoice) {
  Env env;
  env.setWorld(desktopWorld(env.home(), ""));
  fs::create_directories(env.path("TG/tdata"));
  // Without --desktop-auto, the namespace is the probe's temporary one.
  auto pty = env.startPty({"login", "-n", "temp_detect_1", "-T", "desktop", "-d", env.path("TG")});
  ASSERT_TRUE(pty->readUntil("Choose a user id"));
  // A 300 ms drain gives the engine time to import, if it were going to do so without an answer.
  pty->drain(300);
  EXPECT_EQ(pty->text().find("successfully"), std::string::npos);  // nothing imported without an answer
}

}  // namespace
}  // namespace enginetest
