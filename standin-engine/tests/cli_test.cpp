// Command lines, namespaces, storage, the command record, injected failures and the chat list.
#include <re2/re2.h>

#include "harness.h"

namespace enginetest {
namespace {

// Each case must end with exit status 1 and an "Error: " report on standard error that holds the
// case's fragment and ends with a newline. Namespace "a" is signed in first, so every refusal here
// comes from parsing or validation and not from a missing session.
TEST(EngineCli, RefusesMalformedCommandLines) {
  Env env(smallWorld());
  env.signIn("a", "alice");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"chat"}, "missing subcommand"},
      {{"chat", "rm"}, "unknown command \"rm\""},
      {{"-n", "a", "chat", "ls", "--bogus"}, "unknown flag: --bogus"},
      {{"-n", "a", "download", "-c"}, "flag needs an argument: -c"},
      {{"-n", "a", "chat", "ls", "extra"}, "unexpected argument"},
      {{"-n", "../x", "chat", "ls"}, "invalid namespace"},
      {{"-n", "a/b", "chat", "ls"}, "invalid namespace"},
      {{"-n", ".", "chat", "ls"}, "invalid namespace"},
      {{"-n", "a", "--reconnect-timeout", "soon", "chat", "ls"}, "invalid duration"},
      {{"-n", "a", "download", "--progress-interval", "fast", "-c", "news", "-m", "1"}, "invalid duration"},
      {{"-n", "a", "chat", "export", "--all=maybe"}, "parse error"},
      {{"-n", "a", "login", "-T", "smoke"}, "unknown login type"},
  };
  for (auto& c : cases) {
    Result r = env.run(c.args);
    // c.args[0] is "-n" for most cases, so the messages of the later checks name the case by its
    // last argument instead.
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << "args " << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
  // Nothing was created outside the data folder for the refused namespaces.
  EXPECT_FALSE(fs::exists(env.home() + "/.tdl/x"));
}

// The namespace is taken from -n when given, from TDL_NS otherwise, and from "default" when TDL_NS
// is empty. Global flags are accepted in both "--flag=value" and "--flag value" form, before,
// between or after the command words.
TEST(EngineCli, GlobalFlagsAnywhereAndNamespaceSources) {
  Env env(smallWorld());
  // Three namespaces with different accounts let each namespace source be told apart by its
  // output: alice's list contains "Harbor" and bob's does not.
  env.signIn("a", "alice");
  env.signIn("fromenv", "alice");
  env.signIn("default", "bob");
  // --flag=value and --flag value, before and after the command words.
  EXPECT_EQ(
      env.run({"chat", "--proxy=socks5://u:p@127.0.0.1:1080", "ls", "-n", "a", "--reconnect-timeout", "30s"}).status,
      0);
  EXPECT_EQ(env.run({"--debug", "--ns=a", "chat", "ls", "-o", "json"}).status, 0);
  env.setEnv("TDL_NS", "fromenv");
  Result r = env.run({"chat", "ls", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Harbor"), std::string::npos);  // alice's chats: the namespace came from TDL_NS
  // An empty TDL_NS counts as unset, so the run falls back to "default", which is signed in as
  // bob.
  env.setEnv("TDL_NS", "");
  r = env.run({"chat", "ls", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Harbor"), std::string::npos);  // "default" is bob's
}

// "chat ls -o json" prints the whole list as one JSON array on a single line. Rows are keyed by id
// so that the checks do not depend on row order.
TEST(EngineCli, ChatListRows) {
  Env env(smallWorld());
  env.signIn("a", "alice");
  env.signIn("b", "bob");
  Result r = env.run({"-n", "a", "chat", "ls", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out).size(), 1u);
  json rows = json::parse(r.out);
  ASSERT_TRUE(rows.is_array());
  std::map<std::string, json> byId;
  for (auto& row : rows) {
    // Ids come out as JSON strings even though they are numeric, so every lookup below uses a
    // string key.
    ASSERT_TRUE(row["id"].is_string());
    byId[row["id"].get<std::string>()] = row;
  }
  EXPECT_EQ(byId["1700000001"]["type"], "channel");
  EXPECT_EQ(byId["1700000001"]["username"], "news");
  EXPECT_EQ(byId["1700000001"]["participants"], 10);
  EXPECT_EQ(byId["1700000101"]["type"], "group");
  // A chat without a public username leaves the key out entirely, rather than writing it as null
  // or empty.
  EXPECT_FALSE(byId["1700000101"].contains("username"));
  EXPECT_EQ(byId["7012345601"]["name"], "Saved Messages");
  EXPECT_EQ(byId["7012345601"]["type"], "user");
  EXPECT_EQ(byId.count("1700000002"), 0u);  // the discussion chat is not a dialog
  // bob is no member of the private group.
  json bobRows = json::parse(env.run({"-n", "b", "chat", "ls", "-o", "json"}).out);
  // Membership filters the list: the private group must be absent from every one of bob's rows.
  for (auto& row : bobRows) EXPECT_NE(row["id"], "1700000101");
  // Without a session: not authorized, on standard error, exit 1.
  Result none = env.run({"-n", "nobody", "chat", "ls", "-o", "json"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("not authorized"), std::string::npos);
  EXPECT_TRUE(none.out.empty());
}

// Two record destinations are checked: the world's controls.record_file and the FERRY_SIM_RECORD
// variable. Each must get one JSON line per invocation, holding argv (beginning with the engine's
// own path), the environment as "KEY=VALUE" strings, the working directory and the pid.
TEST(EngineCli, RecordsEveryCommandLineWithItsEnvironment) {
  json w = smallWorld();
  Env env;
  w["controls"]["record_file"] = env.path("world-record.jsonl");
  env.setWorld(w);
  env.signIn("a", "alice");
  env.setEnv("FERRY_SIM_RECORD", env.path("env-record.jsonl"));
  env.setEnv("TDL_NS", "a");
  env.setEnv("HTTP_PROXY", "http://proxy:3128");
  env.run({"chat", "ls", "-o", "json", "--proxy", "http://proxy:3128"});
  // This line is refused by namespace validation, yet it must still appear as the second record,
  // with the raw "../bad" at argv[2].
  env.run({"-n", "../bad", "logout"});  // refused lines are recorded too
  for (auto file : {"world-record.jsonl", "env-record.jsonl"}) {
    auto recs = lines(readAll(env.path(file)));
    ASSERT_EQ(recs.size(), 2u) << file;
    json first = json::parse(recs[0]);
    EXPECT_EQ(first["argv"], json({enginePath(), "chat", "ls", "-o", "json", "--proxy", "http://proxy:3128"}));
    auto envList = first["env"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(envList.begin(), envList.end(), "TDL_NS=a"), envList.end());
    EXPECT_NE(std::find(envList.begin(), envList.end(), "HTTP_PROXY=http://proxy:3128"), envList.end());
    // The harness starts the engine in its home folder, so the recorded cwd equals env.home().
    EXPECT_EQ(first["cwd"], env.home());
    EXPECT_GT(first["pid"].get<int>(), 0);
    EXPECT_EQ(json::parse(recs[1])["argv"][2], "../bad");
  }
}

// gate_after 1 with gate_file makes the first process stop after its first file, create
// "gate.waiting", and wait until the gate file exists, keeping the namespace's storage lock all
// that time. storage_wait is set to 100ms in the world, and each refused command is expected to
// end with status 1 rather than block.
TEST(EngineCli, SecondProcessOnOneNamespaceFindsItsStorageBusy) {
  json w = smallWorld();
  Env env;
  w["controls"] = {{"gate_after", 1}, {"gate_file", env.path("gate")}};
  w["storage_wait"] = "100ms";
  env.setWorld(w);
  env.signIn("a", "alice");
  env.signIn("b", "alice");
  auto holder = env.start({"-n", "a", "download", "-c", "news", "-m", "1,3", "-d", "dl", "--log-format", "json"});
  // Both checks together make sure the holder is parked at the gate, still holding the lock,
  // before the other commands start. Without them, another command could take the lock first.
  ASSERT_TRUE(holder->waitForText("file.done"));
  ASSERT_TRUE(fs::exists(env.path("gate.waiting")));
  const std::vector<std::vector<std::string>> others = {{"-n", "a", "chat", "ls", "-o", "json"},
                                                        {"-n", "a", "chat", "export", "-c", "news", "-o", "e.json"},
                                                        {"-n", "a", "download", "-c", "news", "-m", "1", "-d", "dl2"},
                                                        {"-n", "a", "logout"}};
  for (auto& args : others) {
    Result r = env.run(args);
    EXPECT_EQ(r.status, 1) << args[2];
    std::string l = r.err;
    // The comparison is made on a lowercased copy, so the busy texts match whatever their case is
    // in the report.
    for (auto& c : l) c = static_cast<char>(tolower(c));
    // The texts by which the application recognises a busy storage.
    EXPECT_NE(l.find("used by another process"), std::string::npos) << r.err;
    EXPECT_NE(l.find("current database is used"), std::string::npos) << r.err;
  }
  // The lock is per namespace: "b" is signed in as the same account but has its own storage, so it
  // is not blocked.
  EXPECT_EQ(env.run({"-n", "b", "chat", "ls", "-o", "json"}).status, 0);  // another namespace is free
  // Writing the gate file lets the holder finish. Its lock goes with the process, so the same
  // command on "a" then succeeds.
  writeAll(env.path("gate"), "");
  EXPECT_EQ(holder->wait().status, 0);
  EXPECT_EQ(env.run({"-n", "a", "chat", "ls", "-o", "json"}).status, 0);  // released with the process
}

// busy_first 2 with busy_commands makes only the first two calls of the listed commands report
// busy storage. Each run is a separate process, so the count has to persist across processes,
// which bumpCounter provides.
TEST(EngineCli, ReportsStorageBusyForTheFirstCalls) {
  json w = smallWorld();
  w["controls"] = {{"busy_first", 2}, {"busy_commands", {"chat export"}}};
  Env env(w);
  env.signIn("a", "alice");
  // This run also shows that an unlisted command does not use up one of the two busy calls, since
  // both exports below still fail.
  EXPECT_EQ(env.run({"-n", "a", "chat", "ls", "-o", "json"}).status, 0);  // not a listed command
  for (int i = 0; i < 2; i++) {
    Result r = env.run({"-n", "a", "chat", "export", "-c", "news", "-o", "e.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("used by another process"), std::string::npos);
  }
  // Third export call: the two busy calls are used up, so it succeeds.
  EXPECT_EQ(env.run({"-n", "a", "chat", "export", "-c", "news", "-o", "e.json"}).status, 0);
}

// Each injected kind's text holds what the application's classification looks for.
TEST(EngineCli, InjectedFailuresCarryTheirTexts) {
  // Each kind gets a fresh world with one rule scoped to the download command and chat 1700000001.
  // The rule's "seconds" value of 42 shows up in the flood text, and its chat shows up in the
  // chat_id_invalid text.
  struct Case {
    std::string kind;
    std::vector<std::string> fragments;
  } cases[] = {
      {"flood_wait", {"FLOOD_WAIT_42"}},
      {"chat_id_invalid", {"CHAT_ID_INVALID", "get result from 1700000001"}},
      {"not_authorized", {"not authorized"}},
      {"channel_private", {"CHANNEL_PRIVATE"}},
      {"peer_id_invalid", {"PEER_ID_INVALID"}},
      {"msg_id_invalid", {"MSG_ID_INVALID"}},
      {"file_reference_expired", {"FILE_REFERENCE_EXPIRED"}},
      {"no_permission", {"no permission"}},
      {"deadline_exceeded", {"context deadline exceeded"}},
      {"connection_refused", {"connection refused"}},
      {"storage_busy", {"used by another process"}},
      {"unknown", {"failure"}},
  };
  for (auto& c : cases) {
    json w = smallWorld();
    w["failures"] = {{{"kind", c.kind}, {"seconds", 42}, {"chat", 1700000001}, {"command", "download"}}};
    Env env(w);
    env.signIn("a", "alice");
    // The link resolves to channel "news", chat 1700000001, which matches the rule's chat, so the
    // rule fires before any file starts.
    Result r = env.run({"-n", "a", "download", "-u", "https://t.me/news/1", "-d", "dl", "--log-format", "json"});
    EXPECT_EQ(r.status, 1) << c.kind;
    for (auto& f : c.fragments) EXPECT_NE(r.err.find(f), std::string::npos) << c.kind << ": " << r.err;
    EXPECT_TRUE(events(r.out).empty()) << c.kind;  // the run ended before any file
    // The other commands are not in the rule's scope.
    EXPECT_EQ(env.run({"-n", "a", "chat", "export", "-c", "news", "-o", "e.json"}).status, 0) << c.kind;
  }
}

// Three scopes are tested. The first rule applies to "chat ls" in namespace "a" for one use only.
// The second reports on standard output while exiting 0. The third matches runs whose proxy is
// exactly the one given, whether it came from the flag or from TDL_PROXY.
TEST(EngineCli, FailureScopesTimesAndSilentReports) {
  json w = smallWorld();
  w["failures"] = {{{"kind", "flood_wait"}, {"command", "chat ls"}, {"namespace", "a"}, {"times", 1}},
                   {{"kind", "not_authorized"}, {"command", "chat ls"}, {"namespace", "quiet"}, {"exit", 0}},
                   {{"kind", "connection_refused"}, {"proxy", "socks5://127.0.0.1:9"}}};
  Env env(w);
  env.signIn("a", "alice");
  env.signIn("b", "alice");
  env.signIn("quiet", "alice");
  EXPECT_EQ(env.run({"-n", "a", "chat", "ls", "-o", "json"}).status, 1);
  // The single allowed use ("times" 1) was taken by the previous run, so this run passes.
  EXPECT_EQ(env.run({"-n", "a", "chat", "ls", "-o", "json"}).status, 0);  // used up
  EXPECT_EQ(env.run({"-n", "b", "chat", "ls", "-o", "json"}).status, 0);  // other namespace
  Result q = env.run({"-n", "quiet", "chat", "ls", "-o", "json"});
  EXPECT_EQ(q.status, 0);
  // rfind with position 0 returns 0 only when the text starts with "Error: ", so this is a
  // starts-with check.
  EXPECT_EQ(q.out.rfind("Error: ", 0), 0u) << q.out;  // the report stands on standard output
  EXPECT_NE(q.out.find("not authorized"), std::string::npos);
  Result p = env.run({"-n", "b", "--proxy", "socks5://127.0.0.1:9", "chat", "ls"});
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.err.find("connection refused"), std::string::npos);
  // The proxy read from TDL_PROXY, as the flag; a flag given wins over it.
  env.setEnv("TDL_PROXY", "socks5://127.0.0.1:9");
  Result fromEnv = env.run({"-n", "b", "chat", "ls"});
  EXPECT_EQ(fromEnv.status, 1);
  EXPECT_NE(fromEnv.err.find("connection refused"), std::string::npos);
  // A different proxy given as a flag overrides TDL_PROXY and does not match the rule, so the run
  // succeeds.
  EXPECT_EQ(env.run({"-n", "b", "--proxy", "socks5://127.0.0.1:10", "chat", "ls"}).status, 0);
}

// The demo world signs in in two steps: first a code login with the phone number, then a second
// call with the code.
TEST(EngineCli, DemoWorldHasTheProductsChats) {
  Env env;
  env.useDemoWorld();
  ASSERT_EQ(env.run({"-n", "demo", "login", "-T", "code", "--phone", "+15550100"}).status, 0);
  Result r = env.run({"-n", "demo", "login", "-T", "code", "--code", "12345"});
  ASSERT_EQ(r.status, 0) << r.err;
  json rows = json::parse(env.run({"-n", "demo", "chat", "ls", "-o", "json"}).out);
  ASSERT_GE(rows.size(), 5u);
  int media = 0;
  for (auto& row : rows) {
    std::string id = row["id"];
    Result e = env.run({"-n", "demo", "chat", "export", "-c", id, "-o", "e.json"});
    ASSERT_EQ(e.status, 0) << e.err;
    // Every message of every chat's export is added to the total, which must reach at least 300
    // across the demo chats.
    media += static_cast<int>(json::parse(readAll(env.path("e.json")))["messages"].size());
  }
  EXPECT_GE(media, 300);
  // The channel's posts 101, 104, 107, ... carry comment threads; take a small one.
  ASSERT_EQ(
      env.run({"-n", "demo", "chat", "export", "-c", "ferryline_news", "-f", "Media.Size < 1000000", "-o", "s.json"})
          .status,
      0);
  // The filtered export keeps only small media. Posts whose id minus 101 is a multiple of 3 carry
  // threads; for example 104 gives 3, which qualifies, while 105 gives 4, which does not. The last
  // such id in the export is kept.
  int64_t post = 0;
  json small = json::parse(readAll(env.path("s.json")));
  for (auto& m : small["messages"])
    if ((m["id"].get<int64_t>() - 101) % 3 == 0) post = m["id"].get<int64_t>();
  ASSERT_GT(post, 0);
  // With --reply on that single post, the reply pass must export exactly one thread.
  Result d = env.run({"-n", "demo", "download", "-u", "https://t.me/ferryline_news/" + std::to_string(post), "-d", "dl",
                      "--reply", "--log-format", "json", "--progress-interval", "50ms"});
  ASSERT_EQ(d.status, 0) << d.err;
  auto sum = ofType(events(d.out), "reply.export.summary");
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ(sum[0]["results"].size(), 1u);
}

}  // namespace
}  // namespace enginetest
