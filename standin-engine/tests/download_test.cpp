// The download command: sources, events, files and contents, skips, text progress, the reply
// pass, the continue state and signals.
#include <re2/re2.h>

#include <set>

#include "harness.h"

namespace enginetest {
namespace {

// Builds the argv of a download run in namespace "a": the given sources, then fixed options. For
// example {"-c","news","-m","1"} becomes -n a download -c news -m 1 -d dl --log-format json
// --progress-interval 20ms.
std::vector<std::string> jsonRun(std::vector<std::string> sources) {
  std::vector<std::string> a{"-n", "a", "download"};
  a.insert(a.end(), sources.begin(), sources.end());
  for (auto s : {"-d", "dl", "--log-format", "json", "--progress-interval", "20ms"}) a.push_back(s);
  return a;
}

// Collects the "chat:msg" ids of file.done events. A set is used so that order and repeats do not
// affect comparisons.
std::set<std::string> doneKeys(const std::string& out) {
  std::set<std::string> r;
  for (auto& e : ofType(events(out), "file.done")) r.insert(e["id"].get<std::string>());
  return r;
}

// Lists entries whose names contain ".part" anywhere, meaning unfinished downloads. A missing
// folder gives an empty list, so runs that never created the folder count as clean.
std::vector<std::string> partFiles(const std::string& dir) {
  std::vector<std::string> r;
  if (!fs::exists(dir)) return r;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".part") != std::string::npos) r.push_back(e.path().string());
  return r;
}

// The cases cover plain and private links, topic and comment links, export files, and chats given
// by id, by -100-prefixed id, by @username, by display name, and as "__saved__", including mixed
// and repeated sources.
TEST(EngineDownload, ResolvesEverySourceForm) {
  Env env(smallWorld());
  env.signIn("a", "alice");
  // In this export, 10 is an integer, 11.0 is a float and "10" is a string. Only 10 and 11 are
  // expected to be downloaded: the float counts as 11 and the string adds no second download of
  // 10.
  writeAll(env.path("export.json"),
           R"({"id": 1700000101, "messages": [{"id": 10, "text": "kept member"}, {"id": 11.0}, {"id": "10"}]})");
  struct Case {
    std::vector<std::string> sources;
    std::set<std::string> done;
  } cases[] = {
      {{"-u", "https://t.me/news/1"}, {"1700000001:1"}},
      {{"-u", "t.me/News/1?single"}, {"1700000001:1"}},
      {{"-u", "https://t.me/c/1700000001/3"}, {"1700000001:3"}},
      {{"-u", "https://t.me/c/1700000001/2/6"}, {"1700000001:6"}},  // topic link
      {{"-u", "https://t.me/news/3?comment=3"}, {"1700000002:3"}},  // a comment of post 3
      {{"-f", "export.json"}, {"1700000101:10", "1700000101:11"}},
      {{"-c", "1700000001", "-m", "1,3"}, {"1700000001:1", "1700000001:3"}},
      {{"-c", "-1001700000001", "-m", "1"}, {"1700000001:1"}},
      {{"-c", "@news", "-m", "1-3"}, {"1700000001:1", "1700000001:3"}},
      {{"-c", "Saved Messages", "-m", "20"}, {"7012345601:20"}},
      {{"-c", "__saved__", "-m", "20", "-u", "https://t.me/news/1"}, {"7012345601:20", "1700000001:1"}},
      {{"-c", "news", "-m", "1", "-c", "1700000101"}, {"1700000001:1"}},  // a chat without ids adds nothing
  };
  for (auto& c : cases) {
    // The output folder is cleared before each case so that files from an earlier case cannot
    // cause skips.
    fs::remove_all(env.path("dl"));
    Result r = env.run(jsonRun(c.sources));
    // sources[1] is the case's first value (the link, file, or chat), which identifies the case in
    // failure messages.
    ASSERT_EQ(r.status, 0) << c.sources[1] << ": " << r.err;
    EXPECT_EQ(doneKeys(r.out), c.done) << c.sources[1];
  }
}

// One run spanning two chats must give one file.add and one file.done per file, and the file
// contents must be derived only from chat, message and size.
TEST(EngineDownload, EventsFilesAndContents) {
  Env env(smallWorld());
  env.signIn("a", "alice");
  Result r = env.run(jsonRun({"-c", "news", "-m", "1,3", "-c", "1700000101", "-m", "11"}));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  auto evs = events(r.out);
  // Every line of standard output must parse as an event. Plain text mixed into JSON mode would
  // make the counts differ.
  EXPECT_EQ(evs.size(), lines(r.out).size());  // nothing but JSON events
  auto adds = ofType(evs, "file.add"), dones = ofType(evs, "file.done");
  ASSERT_EQ(adds.size(), 3u);
  ASSERT_EQ(dones.size(), 3u);
  for (auto& e : dones) {
    EXPECT_TRUE(e["chat"].is_number_integer());
    EXPECT_TRUE(e["msg"].is_number_integer());
    EXPECT_TRUE(e["size"].is_number_integer());
    EXPECT_TRUE(e["name"].is_string());
    EXPECT_TRUE(e["ts"].is_string());
    EXPECT_EQ(e["id"], std::to_string(e["chat"].get<int64_t>()) + ":" + std::to_string(e["msg"].get<int64_t>()));
    EXPECT_EQ(e["percent"].get<double>(), 100.0);
    std::string path = env.path(e["name"].get<std::string>());
    // expectedContent rebuilds the bytes from chat, message and size, so any corrupted or
    // truncated write shows up here.
    EXPECT_EQ(readAll(path), expectedContent(e["chat"], e["msg"], e["size"])) << path;
  }
  // Names: "<chat>_<msg>_<name>", path separators of the media name replaced.
  EXPECT_TRUE(fs::exists(env.path("dl/1700000001_1_a.jpg")));
  EXPECT_TRUE(fs::exists(env.path("dl/1700000001_3_clip.mp4")));
  EXPECT_TRUE(fs::exists(env.path("dl/1700000101_11_sea_.._x.jpg")));
  EXPECT_TRUE(partFiles(env.path("dl")).empty());
  auto overall = ofType(evs, "overall.progress");
  ASSERT_FALSE(overall.empty());
  json last = overall.back();
  // The final totals are the sum of the three file sizes: news 1 (3000), news 3 (70000) and group
  // message 11 (2500), which gives 75500.
  EXPECT_EQ(last["done"], 3000 + 70000 + 2500);
  EXPECT_EQ(last["total"], 3000 + 70000 + 2500);
  EXPECT_EQ(last["pct"].get<double>(), 100.0);
  for (auto k : {"speed", "speed_avg", "pct"}) EXPECT_TRUE(last[k].is_number()) << k;
  for (auto k : {"speed_hr", "speed_avg_hr"}) EXPECT_TRUE(last[k].is_string()) << k;
  EXPECT_TRUE(last["elapsed"].is_number_integer());
}

// Names from the world are outside input: no path separator or control character reaches the
// file system, and every event stays one valid JSON line.
TEST(EngineDownload, HostileMediaNames) {
  // Three media with hostile names are appended to the first chat of the world, which is "news"
  // (chat 1700000001, as the expected names show).
  json w = smallWorld();
  w["chats"][0]["messages"].push_back({{"id", 30}, {"media", {{"name", "../../etc/pass\nwd\x07.txt"}, {"size", 10}}}});
  w["chats"][0]["messages"].push_back({{"id", 31}, {"media", {{"name", " .. "}, {"size", 10}}}});
  w["chats"][0]["messages"].push_back({{"id", 32}, {"media", {{"name", "\u00e9t\u00e9 \"q\".jpg"}, {"size", 10}}}});
  Env env(w);
  env.signIn("a", "alice");
  Result r = env.run(jsonRun({"-c", "news", "-m", "30-32"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(events(r.out).size(), lines(r.out).size());
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(env.path("dl"))) names.insert(e.path().filename().string());
  // '/', newline and the bell character each become '_', while ".." text stays inside the name. A
  // name that is only spaces and dots becomes "file". Non-ASCII letters and quotes are kept as
  // they are.
  EXPECT_EQ(names, (std::set<std::string>{"1700000001_30_.._.._etc_pass_wd_.txt", "1700000001_31_file",
                                          "1700000001_32_\u00e9t\u00e9 \"q\".jpg"}));
  // Nothing may be written above the home folder through the "../" parts of the first name.
  EXPECT_FALSE(fs::exists(env.home() + "/../etc"));
}

// At 200KB/s the 70000-byte clip takes about a third of a second. With a 50ms interval, that
// yields the three or more progress events this test needs.
TEST(EngineDownload, PacedTransfersReportProgress) {
  json w = smallWorld();
  w["speed"] = "200KB/s";
  Env env(w);
  env.signIn("a", "alice");
  Result r = env.run({"-n", "a", "download", "-c", "news", "-m", "3", "-d", "dl", "--log-format", "json",
                      "--progress-interval", "50ms", "-l", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto prog = ofType(events(r.out), "file.progress");
  ASSERT_GE(prog.size(), 3u);
  int64_t lastDone = 0;
  for (auto& p : prog) {
    // The "done" byte count must grow strictly from one progress event to the next.
    EXPECT_GT(p["done"].get<int64_t>(), lastDone);
    lastDone = p["done"];
    EXPECT_GT(p["bps"].get<double>(), 0);
    EXPECT_TRUE(p["eta"].is_number_integer());
    // The speed text has two decimals and a unit, for example "195.31 KB/s".
    EXPECT_TRUE(RE2::FullMatch(p["speed"].get<std::string>(), "\\d+\\.\\d\\d (B|KB|MB)/s"));
    EXPECT_EQ(p["size"], 70000);
  }
  EXPECT_EQ(readAll(env.path("dl/1700000001_3_clip.mp4")), expectedContent(1700000001, 3, 70000));
}

// One rule fails news message 3, and another fails message 10 in any chat. A copy of message 6
// with the right content is put in place beforehand, under an upper-case .PDF name, so that
// --skip-same finds it.
TEST(EngineDownload, SkipsAndPerFileFailures) {
  json w = smallWorld();
  w["failures"] = {{{"kind", "file_reference_expired"}, {"chat", 1700000001}, {"message", 3}},
                   {{"kind", "no_permission"}, {"message", 10}}};
  Env env(w);
  env.signIn("a", "alice");
  fs::create_directories(env.path("dl"));
  writeAll(env.path("dl/1700000001_6_notes.PDF"), expectedContent(1700000001, 6, 40000));
  Result r = env.run(jsonRun({"-c", "news", "-m", "1-6,99", "-c", "1700000101", "-m", "10", "--skip-same"}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, json> last;
  // Only the last event per id is kept, which is the final outcome of each message.
  for (auto& e : events(r.out))
    if (e.contains("id")) last[e["id"]] = e;
  EXPECT_EQ(last["1700000001:1"]["type"], "file.done");
  EXPECT_EQ(last["1700000001:2"]["type"], "file.skip.no_media");
  EXPECT_EQ(last["1700000001:3"]["type"], "file.error");
  EXPECT_NE(last["1700000001:3"]["err"].get<std::string>().find("FILE_REFERENCE_EXPIRED"), std::string::npos);
  EXPECT_EQ(last["1700000001:4"]["type"], "file.skip.deleted");
  EXPECT_EQ(last["1700000001:5"]["type"], "file.invalid");
  EXPECT_EQ(last["1700000001:6"]["type"], "file.skip.duplicate");
  EXPECT_EQ(last["1700000001:6"]["name"], "dl/1700000001_6_notes.PDF");
  // Message 99 does not exist and is reported the same way as the deleted message 4.
  EXPECT_EQ(last["1700000001:99"]["type"], "file.skip.deleted");
  // The no_permission failure is reported as file.invalid carrying its text, not as file.error.
  EXPECT_EQ(last["1700000101:10"]["type"], "file.invalid");
  EXPECT_NE(last["1700000101:10"]["err"].get<std::string>().find("no permission"), std::string::npos);
  // The failed transfer leaves nothing under its final name.
  EXPECT_FALSE(fs::exists(env.path("dl/1700000001_3_clip.mp4")));
}

// -i keeps only the listed extensions, ignoring case and accepting a leading dot or none; -e drops
// the listed ones. A rule marked "fatal" ends the whole run instead of failing just one file.
TEST(EngineDownload, IncludeExcludeAndFatalFailures) {
  json w = smallWorld();
  w["failures"] = {{{"kind", "msg_id_invalid"}, {"message", 11}, {"fatal", true}}};
  Env env(w);
  env.signIn("a", "alice");
  Result r = env.run(jsonRun({"-c", "news", "-m", "1,3,6", "-i", "JPG,.pdf"}));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(doneKeys(r.out), (std::set<std::string>{"1700000001:1", "1700000001:6"}));
  // A file left out by the filter produces no event at all, not even file.add.
  EXPECT_TRUE(ofType(events(r.out), "file.add").size() == 2);  // a left-out file has no event at all
  r = env.run(jsonRun({"-c", "news", "-m", "1,3,6", "-e", "mp4"}));
  EXPECT_EQ(doneKeys(r.out), (std::set<std::string>{"1700000001:1", "1700000001:6"}));
  r = env.run(jsonRun({"-c", "1700000101", "-m", "10,11"}));
  // The fatal rule on message 11 ends the run with status 1. The failure text carries the message
  // id, and message 10 has already finished before it.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("MSG_ID_INVALID (message_id=11)"), std::string::npos) << r.err;
  EXPECT_EQ(doneKeys(r.out), (std::set<std::string>{"1700000101:10"}));
  EXPECT_TRUE(partFiles(env.path("dl")).empty());
}

// Bob is signed in on "b". Each source has to fail the whole run with the listed texts, covering
// unknown chats, bad links, a missing export file, and ids given without a chat.
TEST(EngineDownload, UnreadableChatsFailTheRun) {
  Env env(smallWorld());
  env.signIn("b", "bob");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> fragments;
  } cases[] = {
      {{"-u", "https://t.me/c/1700000101/10"}, {"CHAT_ID_INVALID", "1700000101"}},  // private group, not a member
      {{"-u", "https://t.me/nosuchchat/1"}, {"error code 400", "USERNAME_NOT_OCCUPIED"}},
      {{"-c", "999", "-m", "1"}, {"get result from 999", "CHAT_ID_INVALID"}},
      {{"-u", "https://t.me/news"}, {"invalid message link"}},
      {{"-f", "missing.json"}, {"open missing.json"}},
      {{"-m", "1"}, {"needs a chat"}},
  };
  for (auto& c : cases) {
    std::vector<std::string> a{"-n", "b", "download"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    Result r = env.run(a);
    EXPECT_EQ(r.status, 1) << c.args.back();
    for (auto& f : c.fragments) EXPECT_NE(r.err.find(f), std::string::npos) << r.err;
  }
  // A public channel can be read without being listed.
  EXPECT_EQ(env.run({"-n", "b", "download", "-u", "https://t.me/news/1", "-d", "dl"}).status, 0);
}

// The text lines satisfy the bridge's fallback parser: message key, percentage, "done!", statistics.
TEST(EngineDownload, TextProgressFallback) {
  json w = smallWorld();
  w["speed"] = "300KB/s";
  Env env(w);
  env.signIn("a", "alice");
  Result r = env.run({"-n", "a", "download", "-c", "news", "-m", "2,3", "-d", "dl", "--progress-interval", "50ms"});
  ASSERT_EQ(r.status, 0) << r.err;
  bool progress = false, done = false, stats = false;
  for (auto& l : lines(r.out)) {
    std::string chat, msg;
    // A progress line has "(chat):msg" and "->". Only news messages 2 and 3 may appear.
    if (RE2::PartialMatch(l, "\\((\\d+)\\):(\\d+)", &chat, &msg) && l.find("->") != std::string::npos) {
      EXPECT_EQ(chat + ":" + msg == "1700000001:3" || chat + ":" + msg == "1700000001:2", true) << l;
      if (RE2::PartialMatch(l, "\\d+(?:\\.\\d+)?%") && RE2::PartialMatch(l, "\\d+\\.\\d\\d KB/s")) progress = true;
      if (l.find("done!") != std::string::npos) done = true;
    }
    // The statistics line starts with "CPU:" and also contains "Memory:".
    if (l.rfind("CPU:", 0) == 0 && l.find("Memory:") != std::string::npos) stats = true;
  }
  EXPECT_TRUE(progress && done && stats) << r.out;
}

// Of news posts 1 and 3, only post 3 has a thread, so the reply pass counts 1. Its export belongs
// to discussion chat 1700000002 and lists three comments; a text-only comment has no "file" key.
TEST(EngineDownload, ReplyPassWritesReplyExportFiles) {
  Env env(smallWorld());
  env.signIn("a", "alice");
  Result r = env.run(jsonRun({"-c", "news", "-m", "1,3", "--reply", "--reply-dir", env.path("replies")}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto evs = events(r.out);
  ASSERT_GE(evs.size(), 3u);
  EXPECT_EQ(evs[evs.size() - 2]["type"], "reply.export.start");
  EXPECT_EQ(evs[evs.size() - 2]["count"], 1);
  json sum = evs.back();
  ASSERT_EQ(sum["type"], "reply.export.summary");
  ASSERT_EQ(sum["results"].size(), 1u);
  std::string path = sum["results"][0]["json_path"];
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(env.path("replies")));
  json file = json::parse(readAll(path));
  EXPECT_EQ(file["id"], 1700000002);
  ASSERT_EQ(file["messages"].size(), 3u);
  EXPECT_EQ(file["messages"][0]["file"], "c1.png");
  EXPECT_EQ(file["messages"][0]["size"], 1200);
  EXPECT_EQ(file["messages"][1]["text"], "just words");
  EXPECT_FALSE(file["messages"][1].contains("file"));
  // The second run downloads the comment files from the reply export file.
  Result second = env.run(jsonRun({"-f", path}));
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(doneKeys(second.out), (std::set<std::string>{"1700000002:1", "1700000002:3"}));
  EXPECT_EQ(readAll(env.path("dl/1700000002_3_c3.pdf")), expectedContent(1700000002, 3, 900));
  // --reply-max bounds the comments per post; TMPDIR is the default folder.
  r = env.run(jsonRun({"-c", "news", "-m", "3", "--reply", "--reply-max", "1"}));
  path = ofType(events(r.out), "reply.export.summary")[0]["results"][0]["json_path"];
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(env.home()));
  EXPECT_EQ(json::parse(readAll(path))["messages"].size(), 1u);
}

// The gate stops the run after its first file. interrupt_grace 150ms makes the engine keep running
// at least that long after SIGINT before it ends with status 1, and the finished file is kept in
// the continue state.
TEST(EngineDownload, InterruptKeepsTheContinueState) {
  json w = smallWorld();
  Env env;
  w["controls"] = {{"gate_after", 1}, {"gate_file", env.path("gate")}, {"interrupt_grace", "150ms"}};
  env.setWorld(w);
  env.signIn("a", "alice");
  auto args = jsonRun({"-c", "news", "-m", "1,3,6"});
  args.push_back("-l");
  args.push_back("1");
  auto child = env.start(args);
  ASSERT_TRUE(child->waitForText("file.done"));
  auto t0 = std::chrono::steady_clock::now();
  child->signal(SIGINT);
  Result r = child->wait();
  // The end must come no sooner than the configured 150ms grace.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("interrupted"), std::string::npos);
  EXPECT_EQ(doneKeys(r.out), (std::set<std::string>{"1700000001:1"}));
  EXPECT_TRUE(partFiles(env.path("dl")).empty());

  // --continue reports the finished file as finished, without fetching it again, and does the rest.
  writeAll(env.path("gate"), "");
  auto cont = args;
  cont.push_back("--continue");
  Result c = env.run(cont);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(doneKeys(c.out), (std::set<std::string>{"1700000001:3", "1700000001:6"}));
  std::vector<std::string> ofFirst;
  for (auto& e : events(c.out))
    if (e.value("id", "") == "1700000001:1") ofFirst.push_back(e["type"]);
  // The file finished before the interrupt gets exactly one event, file.skip.finished, and no
  // file.add or file.done.
  EXPECT_EQ(ofFirst, (std::vector<std::string>{"file.skip.finished"}));
  // A finished run leaves no state: a further --continue does everything again.
  c = env.run(cont);
  EXPECT_EQ(doneKeys(c.out).size(), 3u);
}

// A program that started the engine and ended leaves it writing into a pipe without a reader: the
// failed write ends the run as SIGTERM does.
TEST(EngineDownload, LostReaderEndsTheRunAsSigtermDoes) {
  // The pipe's write end is given to the engine as both standard output and standard error. The
  // parent closes its own copy so that, once the read end is closed, no reader is left. The guard
  // kills the engine if an assertion returns early.
  json w = smallWorld();
  Env env;
  w["speed"] = "200KB/s";
  w["controls"] = {{"gate_after", 1}, {"gate_file", env.path("gate")}};
  env.setWorld(w);
  env.signIn("a", "alice");
  auto args = jsonRun({"-c", "news", "-m", "1,3,6"});
  args.insert(args.end(), {"-l", "1"});

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> argv{enginePath()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = spawnEngine(argv, env.environment(), env.home(), -1, out[1], out[1]);
  ASSERT_GT(pid, 0);
  KillOnExit guard{pid};
  close(out[1]);
  std::string seen;
  char b[4096];
  // Reads until the first file.done. A read of 0 or less means the engine ended before that, which
  // fails the test.
  while (seen.find("file.done") == std::string::npos) {
    ssize_t n = read(out[0], b, sizeof b);
    ASSERT_GT(n, 0) << seen;
    seen.append(b, size_t(n));
  }
  // Closing the read end makes the engine's next write fail once the gate opens. The test expects
  // a normal exit with status 1, not death by signal.
  close(out[0]);  // the reader is gone
  writeAll(env.path("gate"), "");
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // The pid is cleared so the guard does not signal a reaped process.
  guard.pid = -1;  // reaped
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_TRUE(partFiles(env.path("dl")).empty());
  // The clip that was in flight must leave neither a .part file nor a file under its final name.
  EXPECT_FALSE(fs::exists(env.path("dl/1700000001_3_clip.mp4")));

  // The continue state was kept: the finished file is not fetched again.
  auto cont = args;
  cont.push_back("--continue");
  Result c = env.run(cont);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(doneKeys(c.out), (std::set<std::string>{"1700000001:3", "1700000001:6"}));
}

// The first run is ended by SIGTERM after one file. A following run without --continue must fetch
// both files again.
TEST(EngineDownload, FreshRunForgetsTheContinueState) {
  json w = smallWorld();
  Env env;
  w["controls"] = {{"gate_after", 1}, {"gate_file", env.path("gate")}};
  env.setWorld(w);
  env.signIn("a", "alice");
  auto args = jsonRun({"-c", "news", "-m", "1,3"});
  auto child = env.start(args);
  ASSERT_TRUE(child->waitForText("file.done"));
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait().status, 1);
  writeAll(env.path("gate"), "");
  EXPECT_EQ(doneKeys(env.run(args).out).size(), 2u);  // no --continue: starts afresh
}

// At 100KB/s, SIGKILL lands in the middle of the 70000-byte clip. The test expects exactly one
// leftover .part file and nothing under the final name.
TEST(EngineDownload, KillLeavesNoPartialFileUnderAFinalName) {
  json w = smallWorld();
  w["speed"] = "100KB/s";
  Env env(w);
  env.signIn("a", "alice");
  auto child = env.start({"-n", "a", "download", "-c", "news", "-m", "3", "-d", "dl", "--log-format", "json",
                          "--progress-interval", "20ms"});
  ASSERT_TRUE(child->waitForText("file.progress"));
  child->signal(SIGKILL);
  Result r = child->wait();
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(fs::exists(env.path("dl/1700000001_3_clip.mp4")));
  EXPECT_EQ(partFiles(env.path("dl")).size(), 1u);
}

// Three controls are tried in turn: ignore_sigint makes SIGINT have no effect, stall_after makes
// the run go silent after one file, and linger keeps the process alive after its work. Controls
// limited to another namespace are also checked.
TEST(EngineDownload, ControlsIgnoreSigintStallAndLinger) {
  Env env;
  env.signIn("a", "alice");
  json w = smallWorld();
  w["controls"] = {{"gate_after", 1}, {"gate_file", env.path("gate")}, {"ignore_sigint", true}};
  env.setWorld(w);
  auto args = jsonRun({"-c", "news", "-m", "1,3"});
  {
    auto child = env.start(args);
    ASSERT_TRUE(child->waitForText("file.done"));
    child->signal(SIGINT);
    // With ignore_sigint the engine must survive SIGINT for 300ms, so SIGKILL is needed to end it.
    EXPECT_TRUE(child->aliveAfter(300));
    child->signal(SIGKILL);
    EXPECT_EQ(child->wait().signal, SIGKILL);
  }
  // stall_after 1 makes the run go silent after its first file, while SIGINT still ends it with
  // status 1.
  w["controls"] = {{"stall_after", 1}};
  env.setWorld(w);
  {
    auto child = env.start(args);
    ASSERT_TRUE(child->waitForText("file.done"));
    EXPECT_TRUE(child->aliveAfter(300));
    EXPECT_EQ(ofType(events(child->out()), "file.done").size(), 1u);  // silent after the first file
    child->signal(SIGINT);
    EXPECT_EQ(child->wait().status, 1);
  }
  // With linger true, the process stays alive after both files are done.
  w["controls"] = {{"linger", true}};
  env.setWorld(w);
  {
    auto child = env.start(args);
    ASSERT_TRUE(child->waitFor([](const std::string& o) { return ofType(events(o), "file.done").size() == 2; }));
    EXPECT_TRUE(child->aliveAfter(300));
  }
  // These controls apply only to namespace "other", so a run in "a" ignores the linger and exits
  // normally with 0.
  w["controls"] = {{"linger", "100ms"}, {"namespaces", {"other"}}};  // controls of another namespace
  env.setWorld(w);
  EXPECT_EQ(env.run(args).status, 0);
}

}  // namespace
}  // namespace enginetest
