// Global flags, environment, masking, command words, chat references, export files, installation.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/db/init.h"
#include "core/db/settings.h"
#include "core/i18nmsg/i18nmsg.h"
#include "platform/credentials.h"
#include "tdl/client.h"
#include "tdl/install.h"
#include "tests/support/expect_ok.h"
#include "tests/support/temp_dir.h"

using namespace ferry;
using namespace ferry::tdl;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

// Reads the whole file as bytes; a path that cannot be opened reads as an empty string, since
// nothing gets inserted.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// next line reads them; an existing file is truncated.
void writeFile(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Packs the engine the way the install code expects to find it embedded. Window bits 15 + 16 ask
// zlib for a gzip header and trailer instead of a bare zlib stream. The whole input goes through
// one Z_FINISH call into a buffer 256 bytes larger than the input, and the result is cut to
// total_out.
std::string gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(in.size() + 256, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Gives each test a folder of its own below the caller's temporary folder, removed with everything
// in it after the test; tests that point HOME here keep the database and installed engines inside
// it.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { dir = ferry::testing::makeTempDir("ferry-tdl-"); }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

}  // namespace

// A word that is the value of the flag before it is never a flag. After -u, --phone or chat
// export's --reply, the next word is taken as a value. Download's --reply takes no value, so the
// --reconnect-timeout after it counts. Words are compared trimmed, so " --proxy " still counts as
// a proxy flag.
TEST(Flags, ProxyAndReconnectDetectionLooksAtFlagPositions) {
  struct Case {
    Args args;
    bool proxy, reconnect;
  } cases[] = {
      {{"chat", "ls", "--proxy=socks5://h:1"}, true, false},
      {{"chat", "ls", " --proxy ", "x", "--reconnect-timeout=5s"}, true, true},
      {{"download", "-u", "--proxy=https://t.me/c/1/2"}, false, false},
      {{"login", "-T", "code", "--phone", "--proxy"}, false, false},
      {{"download", "--reply", "--reconnect-timeout", "1m"}, false, true},
      {{"chat", "export", "--reply", "--proxy=x"}, false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(hasProxyFlag(c.args), c.proxy) << ::testing::PrintToString(c.args);
    EXPECT_EQ(hasReconnectTimeoutFlag(c.args), c.reconnect) << ::testing::PrintToString(c.args);
  }
}

// An environment default is appended only for a flag the arguments lack. The values are trimmed,
// as TDL_PROXY's padding shows.
TEST(Flags, DefaultsEnvironmentAndWatchdog) {
  setenv("TDL_PROXY", " socks5://env:1080 ", 1);
  setenv("TDL_RECONNECT_TIMEOUT", "2m", 1);
  EXPECT_EQ(applyDefaultGlobalFlags({"chat", "ls"}),
            (Args{"chat", "ls", "--proxy", "socks5://env:1080", "--reconnect-timeout", "2m"}));
  EXPECT_EQ(applyDefaultGlobalFlags({"chat", "ls", "--proxy=a"}),
            (Args{"chat", "ls", "--proxy=a", "--reconnect-timeout", "2m"}));
  // "--proxy=x" is the value of -u, so both defaults are appended: 2 words given + 4 added = 6.
  EXPECT_EQ(applyDefaultGlobalFlags({"-u", "--proxy=x"}).size(), 6u);  // a value is not a flag
  unsetenv("TDL_PROXY");
  unsetenv("TDL_RECONNECT_TIMEOUT");

  // A trailing -n without a value falls back to "default", and the first -n with a value wins over
  // later ones.
  EXPECT_EQ(namespaceFromArgs({"chat", "ls"}), "default");
  EXPECT_EQ(namespaceFromArgs({"chat", "ls", "-n"}), "default");
  EXPECT_EQ(namespaceFromArgs({"-n", "acc1", "-n", "x"}), "acc1");

  setenv("TDL_STORAGE", "/elsewhere", 1);
  setenv("TDL_NS", "old", 1);
  // childEnv drops the inherited TDL_STORAGE and TDL_NS. It adds exactly one TDL_NS for the
  // namespace and puts it just before the extra entries it was handed, which stay last.
  Args env = childEnv("acc1", {"TERM=xterm-256color"});
  unsetenv("TDL_STORAGE");
  unsetenv("TDL_NS");
  int ns = 0;
  for (auto& e : env) {
    EXPECT_NE(e.rfind("TDL_STORAGE=", 0), 0u);
    if (e.rfind("TDL_NS=", 0) == 0) ++ns;
  }
  EXPECT_EQ(ns, 1);
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], "TDL_NS=acc1");
  EXPECT_EQ(env.back(), "TERM=xterm-256color");

  // A parseable duration is used as it stands, and 0s turns the watchdog off. A negative one is
  // clamped to 0. Anything unparseable falls back to 3 minutes.
  struct Watch {
    const char* env;
    std::chrono::nanoseconds want;
  } watch[] = {{"45s", std::chrono::seconds(45)},
               {"0s", std::chrono::nanoseconds(0)},
               {"abc", std::chrono::minutes(3)},
               {"-1s", std::chrono::nanoseconds(0)}};
  for (auto& w : watch) {
    setenv("TDL_NO_OUTPUT_TIMEOUT", w.env, 1);
    EXPECT_EQ(getNoOutputTimeout(), w.want) << w.env;
  }
  unsetenv("TDL_NO_OUTPUT_TIMEOUT");
}

// A proxy with a user name or password reaches the engine through TDL_PROXY, never its command line.
TEST(Flags, ProxyCredentialsMoveToTheEnvironment) {
  // When the run moves no credentials, the inherited TDL_PROXY passes through unchanged. When it
  // does, the child sees only this run's value, exactly once.
  setenv("TDL_PROXY", "http://parent:1", 1);  // an inherited value gives way to this run's
  struct Case {
    Args args, wantArgs;
    std::string wantTDLProxy;  // "" when the variable is not set for the run
  } cases[] = {
      {{"chat", "ls", "--proxy", "socks5://u:p@127.0.0.1:1080"}, {"chat", "ls"}, "socks5://u:p@127.0.0.1:1080"},
      {{"--proxy=user@h:1", "chat", "ls", "-n", "a"}, {"chat", "ls", "-n", "a"}, "user@h:1"},
      {{"chat", "ls", "--proxy", "socks5://127.0.0.1:1080"}, {"chat", "ls", "--proxy", "socks5://127.0.0.1:1080"}, ""},
      {{"download", "-u", "--proxy=https://a@t.me/c/1/2"}, {"download", "-u", "--proxy=https://a@t.me/c/1/2"}, ""},
  };
  for (auto& c : cases) {
    EngineLaunch l = engineLaunch(c.args, "a");
    EXPECT_EQ(l.args, c.wantArgs) << ::testing::PrintToString(c.args);
    std::vector<std::string> tdlProxy;
    for (auto& e : l.env)
      if (e.rfind("TDL_PROXY=", 0) == 0) tdlProxy.push_back(e.substr(10));
    if (c.wantTDLProxy.empty()) {
      EXPECT_EQ(tdlProxy, Args{"http://parent:1"}) << ::testing::PrintToString(c.args);
    } else {
      EXPECT_EQ(tdlProxy, Args{c.wantTDLProxy}) << ::testing::PrintToString(c.args);
    }
  }
  unsetenv("TDL_PROXY");
}

// Everything before the last '@' of a proxy value is masked and the scheme is kept: "u:p@x@h"
// becomes "***@h". Passwords and codes are masked both as a separate word and in the "=" form.
// argsForLog joins the masked words with single spaces.
TEST(Flags, MaskingForLogs) {
  struct Case {
    Args in, out;
  } cases[] = {
      {{"--proxy", "socks5://u:p@h:1080"}, {"--proxy", "socks5://***@h:1080"}},
      {{"--proxy=http://u:p@x@h:8080"}, {"--proxy=http://***@h:8080"}},
      {{"--proxy", "u:p@h:1080"}, {"--proxy", "***@h:1080"}},
      {{"--proxy", "socks5://h:1080"}, {"--proxy", "socks5://h:1080"}},
      {{"login", "-p", "pass", "--password", "pw", "--code", "12345"},
       {"login", "-p", "***", "--password", "***", "--code", "***"}},
      {{"--password=pw", "-u", "https://t.me/a/1"}, {"--password=***", "-u", "https://t.me/a/1"}},
  };
  for (auto& c : cases) EXPECT_EQ(sanitizeArgsForLog(c.in), c.out);
  EXPECT_EQ(argsForLog({"a", "--code", "1"}), "a --code ***");
}

TEST(Commands, DownloadWords) {
  // begin() + 3 skips "download -n ns", and end() - 4 drops the fixed tail, leaving only the words
  // the options produced.
  auto words = [](DownloadOptions o) {
    o.Namespace = "ns";
    Args a = downloadCommandArgs(o);
    // Drop the fixed tail: --log-format json --progress-interval 500ms.
    return Args(a.begin() + 3, a.end() - 4);
  };
  DownloadOptions pairs;
  // Each chat is paired with the message expression at the same index: "100" gets "-m 5", "200"
  // has none. The blank entry gives no -c at all.
  pairs.Chats = {"100", " ", "200"};
  pairs.MsgExprs = {"5"};
  EXPECT_EQ(words(pairs), (Args{"-c", "100", "-m", "5", "-c", "200"}));

  DownloadOptions joined;
  // A single Chat is trimmed, and all its expressions go into one -m joined by commas, with blanks
  // dropped: "1", " ", "3" becomes "1,3".
  joined.Chat = " c ";
  joined.MsgExprs = {"1", " ", "3"};
  EXPECT_EQ(words(joined), (Args{"-c", "c", "-m", "1,3"}));

  DownloadOptions full;
  full.URLs = {"u1", "u2"};
  full.JSONFiles = {"f.json"};
  full.Dir = "/d";
  full.Include = "jpg";  // dropped with JSON files
  full.Exclude = "mp4";
  full.BufferSize = 12;
  full.SkipSame = full.Takeout = full.Continue = full.Reply = true;
  full.ReplyMax = 3;
  full.ReplyDir = "/r";
  full.Proxy = "socks5://h:1";
  // The expected list fixes the order of the option words; any reorder in downloadCommandArgs
  // fails this check even when the same words come out.
  EXPECT_EQ(words(full),
            (Args{"-u",         "u1",      "-u",          "u2", "-f",          "f.json",    "-d",      "/d",
                  "-e",         "mp4",     "--pool",      "12", "--skip-same", "--takeout", "--proxy", "socks5://h:1",
                  "--continue", "--reply", "--reply-max", "3",  "--reply-dir", "/r"}));

  DownloadOptions tail;
  tail.Namespace = "ns";
  tail.Threads = 4;
  tail.Concurrent = 2;
  tail.LogFormat = " text ";
  // Threads and Concurrent come after the fixed tail as -t and -l. A trimmed LogFormat takes the
  // place of json.
  EXPECT_EQ(downloadCommandArgs(tail), (Args{"download", "-n", "ns", "--log-format", "text", "--progress-interval",
                                             "500ms", "-t", "4", "-l", "2"}));
}

TEST(Commands, ExportWordsChatsAndFiles) {
  ExportRequest r;
  r.Namespace = "ns";
  r.Chat = "  Saved Messages ";
  r.Output = "/t/o.json";
  r.Type = "last";
  r.Input = "10";
  r.Filter = "true";
  r.Reply = "7";
  r.All = r.WithContent = r.Raw = true;
  // No -c appears: "Saved Messages" normalizes to __saved__, whose peer ID is empty, so the export
  // runs without a chat word.
  EXPECT_EQ(exportArgs(r), (Args{"chat", "export", "-n", "ns", "-o", "/t/o.json", "-T", "last", "-i", "10", "-f",
                                 "true", "--reply", "7", "--all", "--with-content", "--raw"}));

  struct Chat {
    const char* in;
    const char* normal;
    const char* peer;
  } chats[] = {{" Saved Messages ", "__saved__", ""},
               {"__saved__", "__saved__", ""},
               {"saved messages", "saved messages", "saved messages"},
               {" 1700 ", "1700", "1700"}};
  for (auto& c : chats) {
    EXPECT_EQ(NormalizeChatID(c.in), c.normal);
    EXPECT_EQ(PeerChatID(c.in), c.peer);
  }

  // This input covers the lenient parse. A string id "4" and a fractional 5.9 both become
  // integers, 4 and 5. A size of 2.0 becomes 2. A non-string file reads as "". The bare 7 is not
  // an object and is skipped, so 3 of the 4 entries remain. Unknown keys such as "x" are kept in
  // raw.
  auto f = parseExportFile(R"({"id":17,"messages":[{"id":3,"file":"a.jpg","size":10,"text":"t","x":1},
      {"id":"4","size":2.0,"file":5},7,{"id":5.9}]})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, 17);
  ASSERT_EQ(f->messages.size(), 3u);
  EXPECT_EQ(f->messages[0].file, "a.jpg");
  EXPECT_EQ(f->messages[0].raw["x"], 1);
  EXPECT_EQ(f->messages[1].id, 4);
  EXPECT_EQ(f->messages[1].size, 2);
  EXPECT_EQ(f->messages[1].file, "");
  EXPECT_EQ(f->messages[2].id, 5);
  // A top-level array and truncated JSON are both rejected; a "messages" that is not an array
  // gives an empty list instead.
  EXPECT_FALSE(parseExportFile("[1,2]"));
  EXPECT_FALSE(parseExportFile("{\"id\":"));
  EXPECT_EQ(parseExportFile(R"({"messages":{"id":1}})")->messages.size(), 0u);
}

constexpr const char* kEngineOne = "#!/bin/sh\necho engine one\n";

class Install : public TempDir {
 protected:
  std::string exe() { return dir + "/app/bin/ferryline"; }
  InstallSource source(const std::string& engine) {
    // The compressed bytes are kept in the fixture so a test can hand the install a cut copy of
    // them.
    stored = gzip(engine);
    return {exe(), stored, dir + "/U", ""};
  }
  void SetUp() override {
    TempDir::SetUp();
    fs::create_directories(dir + "/app/bin");
    writeFile(exe(), "program v1");
  }
  std::string stored;
};

TEST_F(Install, InstallReuseAndCleanup) {
  InstallSource src = source(kEngineOne);
  std::string name = embeddedTDLName(src.embedded);
  // 16 characters: "tdl-" followed by 12 more, as in the tdl-aaaaaaaaaaaa names used below.
  ASSERT_EQ(name.size(), 16u);
  EXPECT_EQ(name.rfind("tdl-", 0), 0u);
  InstalledEngine first = ensureLatestTDL(src);
  std::string engine = src.dir + "/" + name;
  EXPECT_EQ(first.path, engine);
  EXPECT_EQ(readFile(engine), kEngineOne);
  EXPECT_EQ(fs::status(engine).permissions() & fs::perms::all, fs::perms(0755));
  // The marker ties the program's fingerprint to the engine name it installed, as
  // "<fingerprint>:<name>".
  EXPECT_EQ(readFile(src.dir + "/.client_fingerprint"), currentBinaryFingerprint(exe()) + ":" + name);

  // An intact engine is not written again: same file, same stamp.
  InstalledEngine again = ensureLatestTDL(src);
  EXPECT_EQ(again.stamp, first.stamp);

  // A new program with a new engine replaces older copies and leftovers, but not the fallback file.
  writeFile(src.dir + "/.tdl-install-stale", "x");
  writeFile(src.dir + "/tdl", "fallback");
  // Changing the program's content changes its fingerprint, which together with the new engine
  // forces a fresh install.
  writeFile(exe(), "program v2, longer");
  InstallSource next = source("#!/bin/sh\necho engine two\n");
  ensureLatestTDL(next);
  std::string engine2 = next.dir + "/" + embeddedTDLName(next.embedded);
  EXPECT_TRUE(fs::exists(engine2));
  EXPECT_FALSE(fs::exists(engine));
  EXPECT_FALSE(fs::exists(src.dir + "/.tdl-install-stale"));
  EXPECT_TRUE(fs::exists(src.dir + "/tdl"));
  EXPECT_EQ(findTDLPath(next), engine2);
}

// Every way the installed engine can be spoiled is found by its content, owner and rights: the next
// start puts it back, and so does the next run of a client that guards it (one lstat per run).
TEST_F(Install, ADamagedEngineIsPutBackAtStartAndBeforeARun) {
  struct Damage {
    const char* name;
    std::function<void(const std::string&)> apply;
    bool rewritten;  // false: the content and rights are intact and the file stays as it is
  };
  // Keeping the size defeats any check by size alone, so the damage can only be found by reading
  // the content.
  auto sameSizeGarbage = [](const std::string& p) { writeFile(p, std::string(fs::file_size(p), 'x')); };
  std::vector<Damage> damages = {
      {"missing", [](const std::string& p) { fs::remove(p); }, true},
      {"empty", [](const std::string& p) { fs::resize_file(p, 0); }, true},
      {"garbage of the same size", sameSizeGarbage, true},
      {"garbage of the same size, modification time put back",
       [&](const std::string& p) {
         // Putting the modification time back as well defeats any check by size and time; only the
         // content shows the damage.
         auto t = fs::last_write_time(p);
         sameSizeGarbage(p);
         fs::last_write_time(p, t);
       },
       true},
      {"not executable", [](const std::string& p) { ::chmod(p.c_str(), 0644); }, true},
      {"writable by others", [](const std::string& p) { ::chmod(p.c_str(), 0777); }, true},
      {"a link to an intact copy",
       [](const std::string& p) {
         fs::rename(p, p + ".copy");
         fs::create_symlink(p + ".copy", p);
       },
       true},
      {"a folder",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       true},
      {"touched, content intact",
       [](const std::string& p) { fs::last_write_time(p, fs::file_time_type::clock::now()); }, false},
  };
  // Only root can give the file to another user; 65534 is used as that other user.
  if (::geteuid() == 0)
    damages.push_back(
        {"another user's", [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }, true});
  // lstat makes a symlink fail the S_ISREG test, even one that points at an intact copy.
  auto intact = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0755 && readFile(p) == kEngineOne;
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    // Each case starts from an empty install folder, so one case's damage or repair cannot carry
    // into the next.
    fs::remove_all(dir + "/U");
    InstallSource src = source(kEngineOne);
    InstalledEngine installed = ensureLatestTDL(src);
    ASSERT_TRUE(intact(installed.path));

    // At start.
    d.apply(installed.path);
    // A second name pins the damaged file's inode, so a file written afresh cannot get it back.
    struct stat was {};
    bool pinned = ::lstat(installed.path.c_str(), &was) == 0 && !S_ISDIR(was.st_mode) &&
                  ::link(installed.path.c_str(), (dir + "/pin").c_str()) == 0;
    InstalledEngine repaired = ensureLatestTDL(src);
    EXPECT_EQ(repaired.path, installed.path);
    EXPECT_TRUE(intact(installed.path));
    struct stat now {};
    ::lstat(installed.path.c_str(), &now);
    // A rewritten file must have a new inode, while the touched-only case must keep its old one; a
    // missing file or a folder cannot be pinned, so those cases skip this check.
    if (pinned) {
      EXPECT_EQ(now.st_ino != was.st_ino, d.rewritten);
    }
    // link fails when the name already exists, so the pin is removed for the next case's link to
    // succeed.
    fs::remove(dir + "/pin");

    // Before a run.
    Client client(repaired.path, std::make_shared<EngineGuard>(src, repaired));
    EXPECT_EQ(client.Run({"version"}, nullptr).text, "engine one\n");
    d.apply(installed.path);
    Output o = client.Run({"version"}, nullptr);
    EXPECT_FALSE(o.err) << errText(o.err);
    EXPECT_EQ(o.text, "engine one\n");
    EXPECT_TRUE(intact(installed.path));
    // The client is shut down before the next case removes the install folder under it.
    client.Shutdown();
  }
}

TEST_F(Install, FailedUnpackLeavesNoFingerprintAndIsRetried) {
  InstallSource src = source("#!/bin/sh\n");
  // Half of the gzip stream: unpacking fails before any file is complete.
  std::string bad = stored.substr(0, stored.size() / 2);  // a truncated stream
  src.embedded = bad;
  ensureLatestTDL(src);
  EXPECT_FALSE(fs::exists(src.dir + "/.client_fingerprint"));
  // Any entry left in the install folder fails the test, whether a partial engine or a temporary
  // file.
  for (auto& e : fs::directory_iterator(src.dir)) ADD_FAILURE() << "left behind: " << e.path();
  EXPECT_EQ(installEmbeddedTDL(src.dir, ""), "");

  // A stream that unpacks to something else than the build recorded is not installed either.
  InstallSource wrong = source(kEngineOne);
  // A recorded checksum that the unpacked bytes do not match; the install must refuse them.
  wrong.contentSha256 = std::string(64, '0');
  EXPECT_EQ(ensureLatestTDL(wrong).path, "");
  for (auto& e : fs::directory_iterator(src.dir)) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(Install, SearchOrder) {
  std::string U = dir + "/U";
  // No embedded data and, as yet, no bundle: nothing can be found.
  InstallSource src{exe(), {}, U, ""};
  EXPECT_EQ(findTDLPath(src), "");

  // The bundle's engine is copied into U and used from there.
  fs::create_directories(dir + "/app/Resources");
  writeFile(dir + "/app/Resources/tdl", "bundle");
  // The bundle's engine is looked for in Resources beside the program's bin folder.
  EXPECT_EQ(appTDLCandidates(exe()), (Args{dir + "/app/Resources/tdl"}));
  EXPECT_EQ(findTDLPath(src), U + "/tdl");
  EXPECT_EQ(readFile(U + "/tdl"), "bundle");

  // Installed copies come first, newest first; the fallback last.
  writeFile(U + "/tdl-aaaaaaaaaaaa", "old");
  writeFile(U + "/tdl-bbbbbbbbbbbb", "new");
  auto now = fs::file_time_type::clock::now();
  // The names sort with aaaa first by name as well, but the times make the order by modification
  // time: bbbb is 2 hours old and aaaa 1 hour old, so aaaa is the newest and comes first.
  fs::last_write_time(U + "/tdl-bbbbbbbbbbbb", now - std::chrono::hours(2));
  fs::last_write_time(U + "/tdl-aaaaaaaaaaaa", now - std::chrono::hours(1));
  EXPECT_EQ(userTDLCandidates(U), (Args{U + "/tdl-aaaaaaaaaaaa", U + "/tdl-bbbbbbbbbbbb", U + "/tdl"}));
  EXPECT_EQ(findTDLPath(src), U + "/tdl-aaaaaaaaaaaa");

  // Without embedded data the bundle copy is the install step.
  fs::remove_all(U);
  ensureLatestTDL(src);
  EXPECT_EQ(readFile(U + "/tdl"), "bundle");
  // With no embedded engine, the marker holds the fingerprint alone, without a ":<name>" part.
  EXPECT_EQ(readFile(U + "/.client_fingerprint"), currentBinaryFingerprint(exe()));
}

// Settings feed the global flags, the child environment, the watchdog and a download's proxy.
TEST_F(TempDir, SettingsFeedFlagsEnvironmentAndWatchdog) {
  setenv("HOME", dir.c_str(), 1);
  // With the XDG variables unset, HOME is the base for the database files, and the TDL_* variables
  // cannot shadow the settings.
  for (const char* v :
       {"XDG_DATA_HOME", "XDG_CACHE_HOME", "TDL_PROXY", "TDL_RECONNECT_TIMEOUT", "TDL_NO_OUTPUT_TIMEOUT"})
    unsetenv(v);
  ASSERT_FALSE(database::InitDB());
  // The saved value is padded, and the flag built from it comes out trimmed.
  ASSERT_FALSE(database::SaveConfig("proxy", " socks5://127.0.0.1:1080 "));
  ASSERT_FALSE(database::SaveConfig("reconnectTimeout", "45s"));

  EXPECT_EQ(applyDefaultGlobalFlags({"chat", "ls"}),
            (Args{"chat", "ls", "--proxy", "socks5://127.0.0.1:1080", "--reconnect-timeout", "45s"}));
  EXPECT_EQ(proxyEnvFor(), (Args{"HTTP_PROXY=socks5://127.0.0.1:1080", "HTTPS_PROXY=socks5://127.0.0.1:1080",
                                 "ALL_PROXY=socks5://127.0.0.1:1080"}));
  setenv("TDL_PROXY", "http://env:8080", 1);  // the flag follows the variable, the environment the setting
  EXPECT_EQ(applyDefaultProxy({"x"}), (Args{"x", "--proxy", "http://env:8080"}));
  EXPECT_EQ(proxyEnvFor().back(), "ALL_PROXY=socks5://127.0.0.1:1080");
  unsetenv("TDL_PROXY");

  struct Watch {
    const char* noOutput;
    const char* reconnect;
    std::chrono::nanoseconds want;
  } watch[] = {{"0s", "45s", std::chrono::nanoseconds(0)},
               {"abc", "45s", std::chrono::seconds(45)},
               {"", "", std::chrono::minutes(3)},
               {"2m", "45s", std::chrono::minutes(2)}};
  for (auto& w : watch) {
    EXPECT_OK(database::SaveConfig("noOutputTimeout", w.noOutput));
    EXPECT_OK(database::SaveConfig("reconnectTimeout", w.reconnect));
    EXPECT_EQ(getNoOutputTimeout(), w.want) << w.noOutput << " / " << w.reconnect;
  }

  Client c(dir + "/no-engine");
  DownloadOptions o;
  o.Namespace = "ns";
  o.Dir = dir + "/dl";
  // The proxy is written into the options record before the engine is started, so it is there even
  // though the start fails.
  Err e = c.Download(o);  // the engine cannot start, but the options record has the proxy
  EXPECT_NE(errText(e).find("common:errors.command_start_failed"), std::string::npos);
  EXPECT_EQ(o.Proxy, "socks5://127.0.0.1:1080");
}

namespace {
// Takes secrets, then answers no lookup (a store that went away since).
class DownStore final : public platform::CredentialStore {
 public:
  Err store(const platform::SecretKey&, const std::string&) override { return nullptr; }
  // The comma operator sets found to false and then returns the unavailable error.
  Err lookup(const platform::SecretKey&, std::string&, bool& found) override { return found = false, down(); }
  Err remove(const platform::SecretKey&) override { return nullptr; }

 private:
  static Err down() { return std::make_shared<platform::CredentialStoreUnavailable>("down"); }
};
}  // namespace

// A proxy whose password the credential store cannot give back fails the engine runs with the
// store's message: the engine never gets the proxy without its password.
TEST_F(TempDir, ProxyWithoutItsPasswordFailsTheRun) {
  setenv("HOME", dir.c_str(), 1);
  for (const char* v : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "TDL_PROXY"}) unsetenv(v);
  ASSERT_FALSE(database::InitDB());
  auto previous = platform::credentialStore();
  platform::setCredentialStore(std::make_shared<DownStore>());
  // The proxy's password goes to the store, which accepts it.
  ASSERT_FALSE(database::SaveConfig("proxy", "socks5://alice:pw@h:1080"));
  // The cache is dropped so the next read of the proxy has to ask the store, which now fails.
  database::forgetCachedSecrets();  // as after a restart
  Client c("/bin/true");
  DownloadOptions o;
  o.Namespace = "ns";
  // Both the download path and the plain runner must fail with the store's message before any
  // engine starts.
  for (const Err& e : {c.Download(o), c.Run({"chat", "ls"}, nullptr).err}) {
    auto key = i18nmsg::asError(e);
    ASSERT_TRUE(key) << errText(e);
    EXPECT_EQ(key->key(), "common:errors.proxy_password_unavailable");
  }
  // The earlier store is restored and the cache cleared, so later tests in this program do not
  // meet DownStore or its cached secret.
  platform::setCredentialStore(previous);
  database::forgetCachedSecrets();
}
