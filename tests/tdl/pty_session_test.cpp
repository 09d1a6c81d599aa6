// Terminal runs and sign-in commands against scripted engines: early success, prompt answers,
// time-outs, interactive lines, the interactive sign-in registry, the phone step, secrets.
#include "tdl/pty_session.h"

#include <future>

#include "core/db/init.h"
#include "core/db/settings.h"
#include "platform/credentials.h"
#include "tests/tdl/fake_engine.h"

using namespace ferry;
using namespace ferry::testing;
using Args = std::vector<std::string>;

namespace {
// Runs the terminal client against short shell-script engines and checks the text, error and
// process state each call returns: a run ends on the success line, on the time-out, or by exit
// status. kImport is the desktop-import argument list, and its "-d" is what early success and
// prompt answering rely on; a plain login gets neither. Tests that depend on timing call
// tdl::setTimings first, and pid files written by the scripts let them check that the engine was
// killed and reaped. Later tests cover the proxy environment, the QR sign-in registry keyed by
// namespace, how the phone step reads an engine's result, and the masking of secrets.
const Args kImport = {"login", "-n", "ns1", "-T", "desktop", "-d", "/folder"};
}

// The engine stays after its success line until it is killed, and a limit of 20 seconds is here far
// beyond the hang limit: only the success line can end the call in time.
TEST_F(FakeEngineTest, ImportSuccessInOneReadReturnsAtOnceAndTheEngineIsReaped) {
  // t.second is set to the same hang limit the future is waited on below.
  tdl::Timings t;
  t.second = kHangLimit;
  tdl::setTimings(t);
  // Both a 20-second timeout and a zero timeout must end on the success line.
  for (int timeout : {20, 0}) {
    // The shell writes its own pid, and exec keeps that pid for the sleep, so the recorded pid is
    // the process the client has to end.
    auto c = engine("echo $$ > " + home +
                    "/pid; echo 'Import desktop session successfully! ID: 1, Username: x';"
                    " exec sleep 600");
    // The call runs on another thread so the main thread can bound the wait; timeout and c are
    // captured by reference and stay alive because run.get() follows in the same iteration.
    auto run = std::async(std::launch::async, [&] { return c->executeCommandWithPTY(kImport, timeout, nullptr, ""); });
    pid_t pid = pidFrom(home + "/pid");
    if (run.wait_for(kHangLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the success line did not end the call, timeout " << timeout;
      // Without this kill, run.get() would wait on an engine sleeping for 600 seconds.
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    tdl::Output o = run.get();
    EXPECT_FALSE(o.err) << errText(o.err);
    EXPECT_NE(o.text.find("successfully"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return processGone(pid); })) << "engine left running or unreaped";
    // Removed so the next iteration's pidFrom reads the new engine's pid rather than this one.
    std::filesystem::remove(home + "/pid");
  }
}

TEST_F(FakeEngineTest, ImportTextSplitAcrossReadsSucceedsAtTheTimeOut) {
  tdl::Timings t;
  t.second = 1s;
  tdl::setTimings(t);
  // The success text comes in two writes 150 ms apart, so no single read holds the whole line; the
  // call runs to its 1-second time-out and still counts as a success because the collected text
  // contains the line.
  auto c = engine("printf 'Import desktop'; sleep 0.15; printf ' session successfully\\n'; exec sleep 30");
  tdl::Output o = c->executeCommandWithPTY(kImport, 1, nullptr, "");
  EXPECT_FALSE(o.err) << errText(o.err);
  EXPECT_NE(o.text.find("Import desktop session successfully"), std::string::npos) << o.text;

  // The same time-out with no success text gives the time-out error, together with what was read.
  auto silent = engine("echo waiting; exec sleep 30");
  o = silent->executeCommandWithPTY(kImport, 1, nullptr, "");
  EXPECT_EQ(keyOf(o.err), "common:errors.command_timeout");
  EXPECT_NE(o.text.find("waiting"), std::string::npos);
}

TEST_F(FakeEngineTest, PromptsOfAnImportAreAnsweredOnceAndOnlyForAnImport) {
  // The first prompt must get an empty answer (choice=[]), the second gets N, and a third read
  // waiting half a second must get nothing, so each prompt is answered exactly once.
  const std::string script =
      "printf '? Choose a user id to import (default 1): '; read a; echo \"choice=[$a]\";"
      "printf '? Do you want to logout existing desktop session? (y/N): '; read b; echo \"logout=[$b]\";"
      "read -t 0.5 c && echo \"extra=[$c]\"; echo 'Import desktop session successfully! ID: 1, Username: x'";
  std::vector<std::string> lines;
  std::mutex mu;
  auto c = engine(script);
  // The callback fills lines under mu in case it runs on a thread other than the test's.
  tdl::Output o = c->executeCommandWithPTY(
      kImport, 10,
      [&](const std::string& l) {
        std::lock_guard<std::mutex> g(mu);
        lines.push_back(l);
      },
      "");
  EXPECT_FALSE(o.err) << errText(o.err);
  EXPECT_NE(o.text.find("choice=[]"), std::string::npos) << o.text;
  EXPECT_NE(o.text.find("logout=[N]"), std::string::npos) << o.text;
  EXPECT_EQ(o.text.find("extra="), std::string::npos) << o.text;
  EXPECT_FALSE(lines.empty());

  // Without "-d" the same prompts stay unanswered and the success text is an ordinary line.
  auto plain = engine(
      "printf '? Choose a user id: '; read -t 0.5 a || echo unanswered; "
      "echo 'Import desktop session successfully!'; exit 3");
  // Without -d nothing answers, so read -t gives up; the success text does not end the run early,
  // and exit status 3 comes back as the error.
  o = plain->executeCommandWithPTY({"login", "-n", "ns1"}, 10, nullptr, "");
  EXPECT_NE(o.text.find("unanswered"), std::string::npos) << o.text;
  EXPECT_EQ(errText(o.err), "exit status 3");
}

TEST_F(FakeEngineTest, DesktopProbeReturnsWhatItReadWhenTheEngineWaitsAtAPrompt) {
  fastLoginTimings(1000ms);
  auto c = engine("echo '> 7012345601 Alice'; printf '? Choose a user id to import: '; read a; echo answered");
  // The engine blocks on read at the prompt: the probe times out but keeps the line printed before
  // the prompt, and "answered" never appears because nothing was written to the prompt.
  tdl::Output o = c->TestDesktopLogin("temp_detect_1", "/folder");
  EXPECT_EQ(keyOf(o.err), "common:errors.command_timeout");
  EXPECT_NE(o.text.find("7012345601"), std::string::npos);
  EXPECT_EQ(o.text.find("answered"), std::string::npos);

  auto quick = engine("echo done; exit 4");
  o = quick->TestDesktopLogin("temp_detect_2", "/folder");
  EXPECT_FALSE(o.err);  // any exit status: the output is all that counts
  EXPECT_NE(o.text.find("done"), std::string::npos);
}

// Terminal and pipe runs build their environment alike: the proxy setting replaces inherited proxy
// variables, and a proxy with credentials travels in TDL_PROXY instead of the command line.
TEST_F(FakeEngineTest, TerminalAndPipeRunsTakeTheProxySettingNotTheInheritedOne) {
  // The proxy's password is kept in the credential store: one in memory here.
  struct MemoryStore final : platform::CredentialStore {
    std::map<platform::SecretKey, std::string> secrets;
    Err store(const platform::SecretKey& k, const std::string& s) override {
      secrets[k] = s;
      return nullptr;
    }
    Err lookup(const platform::SecretKey& k, std::string& s, bool& found) override {
      found = secrets.count(k) > 0;
      if (found) s = secrets[k];
      return nullptr;
    }
    Err remove(const platform::SecretKey& k) override {
      secrets.erase(k);
      return nullptr;
    }
  };
  platform::setCredentialStore(std::make_shared<MemoryStore>());
  ASSERT_FALSE(database::InitDB());
  // These inherited values must not reach the engine; every expected list below shows only the
  // saved proxy.
  setenv("HTTP_PROXY", "http://parent:1", 1);
  setenv("ALL_PROXY", "http://parent:1", 1);
  // The engine prints its arguments and then the proxy variables it received, sorted, so each
  // expectation is an exact list of lines.
  auto c = engine("echo \"args=[$*]\"; env | grep -E '^(HTTP_PROXY|HTTPS_PROXY|ALL_PROXY|TDL_PROXY)=' | sort");
  // Strips the terminal's carriage returns and bash's setlocale warnings, leaving only the
  // script's own lines.
  auto lines = [](std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (l.find("setlocale") == std::string::npos) out.push_back(l);
    return out;
  };
  const std::string secret = "socks5://u:p@127.0.0.1:1080", plain = "socks5://127.0.0.1:1080";
  for (const std::string& proxy : {secret, plain}) {
    ASSERT_FALSE(database::SaveConfig("proxy", proxy));
    Args vars{"ALL_PROXY=" + proxy, "HTTPS_PROXY=" + proxy, "HTTP_PROXY=" + proxy};
    // A proxy with credentials stays off the command line, and a proxy without them is passed as
    // --proxy; --reconnect-timeout 45s is expected in both runs.
    std::string flag = (proxy == secret ? "" : " --proxy " + proxy) + " --reconnect-timeout 45s";
    // TDL_PROXY sorts after ALL_PROXY, HTTPS_PROXY and HTTP_PROXY, so it is appended last;
    // HTTPS_PROXY comes before HTTP_PROXY because 'S' sorts before '_'.
    if (proxy == secret) vars.push_back("TDL_PROXY=" + secret);
    // The probe runs as a desktop login with -d and the given folder under the namespace "probe".
    Args probe{"args=[login -n probe -T desktop -d /folder" + flag + "]"};
    probe.insert(probe.end(), vars.begin(), vars.end());
    EXPECT_EQ(lines(c->TestDesktopLogin("probe", "/folder").text), probe) << proxy;
    Args piped{"args=[chat ls -n a" + flag + "]"};
    piped.insert(piped.end(), vars.begin(), vars.end());
    EXPECT_EQ(lines(c->executeCommandFullWithStop({"chat", "ls", "-n", "a"}, 10, nullptr, "", nullptr).text), piped)
        << proxy;
  }
  // Restores the environment for later tests.
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
}

TEST_F(FakeEngineTest, QRRunsReplaceEachOtherAndCancelEndsOnlyTheRecordedOne) {
  // $4 is the namespace, so each run writes args, pid and answer files named after it; the printf
  // mixes \r\n, a lone \r and \n to exercise line splitting before an unterminated prompt.
  auto c = engine("echo \"$*\" > " + home + "/args.$4; echo $$ > " + home +
                  "/pid.$4; printf 'a\\r\\nb\\rc\\n? Enter 2FA Password: '; IFS= read -r pw; echo \"got:$pw\" > " +
                  home + "/answer.$4; exec sleep 30");
  std::mutex mu;
  std::vector<std::string> lines;
  auto collect = [&](const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    if (l.find("setlocale") == std::string::npos) lines.push_back(l);  // bash's note on LC_ALL
  };
  std::shared_ptr<platform::ProcessHandle> first, second;
  // A password of blanks counts as no password.
  ASSERT_FALSE(c->StartQRLogin("one", "  ", collect, &first));
  pid_t pid1 = pidFrom(home + "/pid.one");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    // Both \r\n and a lone \r end a line, and the unterminated prompt is delivered with its
    // trailing space trimmed.
    return lines == std::vector<std::string>{"a", "b", "c", "? Enter 2FA Password:"};
  })) << ::testing::PrintToString(lines);
  EXPECT_EQ(readFile(home + "/args.one").find("--password"), std::string::npos);  // blank: not passed

  // A sign-in for another namespace ends the first one, so only one QR run is recorded at a time.
  ASSERT_FALSE(c->StartQRLogin("two", " p w ", nullptr, &second));
  EXPECT_TRUE(eventually([&] { return processGone(pid1); })) << "the other namespace's sign-in was not ended";
  pid_t pid2 = pidFrom(home + "/pid.two");
  // The password waits for the engine's prompt and goes to its terminal, never on its command line.
  EXPECT_TRUE(eventually([&] { return readFile(home + "/answer.two") == "got: p w \n"; }))
      << readFile(home + "/answer.two");
  EXPECT_EQ(readFile(home + "/args.two").find("--password"), std::string::npos);
  EXPECT_EQ(readFile(home + "/args.two").find("p w"), std::string::npos);

  c->CancelLogin("two", first.get());  // not the recorded process: nothing happens
  std::this_thread::sleep_for(100ms);  // a window for a wrong kill to show
  EXPECT_FALSE(processGone(pid2));
  // The namespace is trimmed before the lookup, so "  two " finds the run started as "two".
  c->CancelLogin("  two ");
  EXPECT_TRUE(eventually([&] { return processGone(pid2); }));
  EXPECT_TRUE(second->kill());  // reaped: a late kill reaches nobody
  c->CancelLogin("two");        // nothing left: nothing happens
}

TEST_F(FakeEngineTest, PhoneStepCountsOnlyARunThatExitedAsCodeSent) {
  tdl::Timings t;
  // With t.second at 50 ms, the five-second sleep case has to fail as timed out.
  t.second = 50ms;
  tdl::setTimings(t);
  // From the table: an exit with no text, blank stderr or code-sent wording, whatever the status,
  // counts as success; only the invalid-number message maps to its own key, and every other
  // failure gets send_code_failed.
  struct Case {
    std::string script;  // "" = an engine that cannot start
    bool ok;
    const char* key = "common:errors.send_code_failed";  // of a failure: what the engine's words mean
  } cases[] = {
      {"exit 1", true},
      {"echo '   ' >&2; exit 2", true},
      {"echo 'CODE SENT to your phone' >&2; exit 1", true},
      {"echo 'Sending code...'; echo 'Code sent. Run with --code to finish the login'", true},
      {"echo 'Error: rpc error code 400: PHONE_NUMBER_INVALID' >&2; exit 1", false, "common:errors.phone_number_invalid"},
      {"exec sleep 5", false},  // timed out
      {"", false},
  };
  for (const auto& c : cases) {
    // A client pointed at a path with no engine models the run that cannot start.
    auto client = c.script.empty() ? std::make_shared<tdl::Client>(home + "/missing") : engine(c.script);
    Err e = client->SubmitPhone("ns1", " +1 555 0100 ");
    EXPECT_EQ(!e, c.ok) << c.script << ": " << errText(e);
    if (e) {
      EXPECT_EQ(keyOf(e), c.key) << c.script;
    }
  }
  // A blank phone number is refused even with an engine that would exit 0.
  EXPECT_EQ(keyOf(engine("exit 0")->SubmitPhone("ns1", "  ")), "common:errors.phone_required");
}

TEST_F(FakeEngineTest, SecretsDoNotLeaveTheEngineRun) {
  // The engine echoes its arguments on both streams and then fails, so any secret on its command
  // line would reach the error detail.
  auto echoing = engine("echo \"engine got: $*\"; echo \"stderr: $*\" >&2; exit 1");
  // The padded code and password must both be absent from the detail, and *** must appear in it.
  Err e = echoing->SubmitCode("ns1", " 13579 ", "harbor-2fa", nullptr, nullptr);
  ASSERT_TRUE(e);
  std::string detail = i18nmsg::Detail(e);
  EXPECT_EQ(detail.find("13579"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("harbor-2fa"), std::string::npos) << detail;
  EXPECT_NE(detail.find("***"), std::string::npos) << detail;

  std::vector<std::string> lines;
  tdl::LoginResult r;
  std::filesystem::create_directories(home + "/tg/tdata");
  // pc-1234 is the request's fourth field; neither the error text nor any streamed line may
  // contain it.
  e = echoing->LoginDesktopWithOutput(
      {"desktop", "ns1", home + "/tg", "pc-1234"}, [&](const std::string& l) { lines.push_back(l); }, &r);
  ASSERT_TRUE(e);
  EXPECT_EQ(errText(e).find("pc-1234"), std::string::npos) << errText(e);
  ASSERT_FALSE(lines.empty());
  for (auto& l : lines) EXPECT_EQ(l.find("pc-1234"), std::string::npos) << l;
}

TEST_F(FakeEngineTest, RefusedNamespacesNeverReachTheEngine) {
  auto c = engine("touch " + home + "/ran");
  // The refused names are a parent reference, a path separator, a leading dash and a 65-character
  // name.
  for (const std::string& ns : Args{"..", "a/b", "-rf", std::string(65, 'n')}) {
    EXPECT_EQ(keyOf(c->VerifyLogin(ns)), tdl::kNamespaceInvalidKey) << ns;
    EXPECT_EQ(keyOf(c->Logout(ns)), tdl::kNamespaceInvalidKey) << ns;
    EXPECT_EQ(keyOf(c->StartQRLogin(ns, "", nullptr)), tdl::kNamespaceInvalidKey) << ns;
  }
  // The marker file shows that none of the refused calls started the engine.
  EXPECT_FALSE(std::filesystem::exists(home + "/ran"));
}
