// The file lock, the dispatcher, the page's message batch, external links and the embedded files, in
// one process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "platform/dispatcher.h"
#include "platform/process.h"
#include "platform/filelock.h"
#include "platform/json_text.h"
#include "platform/shell.h"
#include "platform/webfiles.h"
#include "tests/support/wait.h"

using namespace ferry::platform;
namespace fs = std::filesystem;

namespace {

fs::path tempFolder() {
  std::string t = (fs::temp_directory_path() / "ferry-shell-XXXXXX").string();
  return fs::path(mkdtemp(t.data()));
}

// A small operation table.
const Handler* testOperation(const std::string& name) {
  static const std::map<std::string, Handler> ops = {
      {"Echo", [](const json& args) { return args; }},
      {"Fail", [](const json&) -> json { throw std::runtime_error("required argument missing"); }},
  };
  auto it = ops.find(name);
  return it == ops.end() ? nullptr : &it->second;
}

}  // namespace

TEST(FileLock, SecondHolderIsToldAndReleaseHandsItOn) {
  fs::path dir = tempFolder();
  std::string path = (dir / "app.lock").string();
  FileLock first(path), second(path);
  EXPECT_EQ(first.tryLock(), LockState::Acquired);
  EXPECT_EQ(second.tryLock(), LockState::HeldElsewhere);  // flock conflicts between open files too
  first.release();
  EXPECT_EQ(second.tryLock(), LockState::Acquired);
  // The lock's descriptor is not handed to child processes (an engine outliving the app would keep it).
  int lockFd = -1;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == fs::path(path)) lockFd = std::stoi(e.path().filename().string());
  }
  ASSERT_GE(lockFd, 0);
  EXPECT_TRUE(fcntl(lockFd, F_GETFD) & FD_CLOEXEC);
  fs::remove_all(dir);
}

TEST(FileLock, StrictModeRefusesLinksAndForeignFiles) {
  fs::path dir = tempFolder();
  std::string path = (dir / "app.lock").string();
  {
    FileLock lock(path, true);
    EXPECT_EQ(lock.tryLock(), LockState::Acquired);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A link planted at the lock's place is neither followed nor taken over.
  fs::path target = dir / "victim";
  std::ofstream(target) << "keep";
  fs::path link = dir / "linked.lock";
  fs::create_symlink(target, link);
  std::string err;
  FileLock linked(link.string(), true);
  EXPECT_EQ(linked.tryLock(&err), LockState::Failed);
  EXPECT_NE(err.find(link.string()), std::string::npos) << err;
  // A folder in the lock's place is no lock file either.
  fs::create_directory(dir / "dir.lock");
  FileLock folder((dir / "dir.lock").string(), true);
  EXPECT_EQ(folder.tryLock(&err), LockState::Failed);
  // Without strict mode a missing folder is an error, not "held elsewhere".
  FileLock missing((dir / "no" / "app.lock").string());
  EXPECT_EQ(missing.tryLock(&err), LockState::Failed);
  EXPECT_NE(err.find("no such file"), std::string::npos) << err;
  fs::remove_all(dir);
}

TEST(Dispatcher, CallsAndFailuresAsAWhole) {
  Dispatcher d(testOperation);
  CallOutcome ok = d.invoke("Echo", json::array({1, "a"}));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.result, json::array({1, "a"}));
  struct Case {
    std::string name;
    json args;
    std::string error;
  } failing[] = {
      {"Nope", json::array(), "unknown operation: Nope"},
      {"Echo", json::object(), "arguments must be a JSON array"},
      {"Fail", json::array(), "required argument missing"},
  };
  for (const auto& c : failing) {
    CallOutcome out = d.invoke(c.name, c.args);
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_EQ(out.error, c.error);
  }
  // Page messages: {id, name, args} -> {id, result} | {id, error}.
  EXPECT_EQ(json::parse(d.handleMessage(R"({"id":7,"name":"Echo","args":["x"]})")),
            (json{{"id", 7}, {"result", json::array({"x"})}}));
  EXPECT_EQ(json::parse(d.handleMessage(R"({"id":8,"name":"Nope"})")),
            (json{{"id", 8}, {"error", "unknown operation: Nope"}}));
  // A message that does not parse is answered with its id when the parse got that far (the page's
  // own messages begin with it), else with a null id.
  struct Malformed {
    std::string text;
    json id;
  } malformed[] = {
      {R"({"id":5,"name":"Echo","args":["\ud800"]})", 5},
      {R"({"id":6,"name":"Echo","args":[1,]})", 6},
      {R"({"id":"x7","name":)", "x7"},
      {R"({"name":"Echo","args":[}]})", nullptr},
      {R"({"id":)", nullptr},
      {"not json", nullptr},
  };
  for (const auto& m : malformed)
    EXPECT_EQ(json::parse(d.handleMessage(m.text)), (json{{"id", m.id}, {"error", "malformed call"}})) << m.text;
  // Invalid UTF-8 in a result reaches the page replaced, not as a failed encoding.
  EXPECT_EQ(toJsonText(json("a\xff")), "\"a\xEF\xBF\xBD\"");
  // A part given as ready text is written as it stands, inside the answer's own text.
  json withRaw = {{"success", true}, {"items", rawJson(R"([{"id":1,"name":"a\u00e9"},{"id":2}])")}};
  EXPECT_EQ(toJsonText(withRaw), R"({"items":[{"id":1,"name":"a\u00e9"},{"id":2}],"success":true})");
  EXPECT_EQ(expandRawJson(withRaw)["items"][0]["name"], "a\u00e9");
  EXPECT_EQ(rawJsonSize(withRaw), 36u);
  EXPECT_EQ(toJsonText(json::array({rawJson("[]"), "x\xff"})), "[[],\"x\xEF\xBF\xBD\"]");
  // In pieces the text is the same, and the ready parts are the operation's own bytes, not copies.
  auto joined = [](const std::vector<TextPiece>& pieces) {
    std::string all;
    for (const auto& p : pieces) all += pieceText(p);
    return all;
  };
  const json valuesWithParts[] = {
      withRaw,
      json::array({rawJson("[]"), "x\xff", rawJson("{}"), rawJson("1")}),
      json{{"a", {{"b", rawJson("[true]")}}}, {"z", rawJson("null")}},
      rawJson("[1]"),
      json{{"result", {{"plain", "<\u2028>"}}}},
      json::object(),
  };
  for (const json& v : valuesWithParts) {
    json moved = v;
    EXPECT_EQ(joined(toJsonPieces(std::move(moved))), toJsonText(v)) << toJsonText(v);
  }
  JsonBytes bytes(3 << 20, 'x');
  bytes.front() = bytes.back() = '"';
  const std::uint8_t* at = bytes.data();
  json list = {{"result", {{"items", rawJson(std::move(bytes))}}}};
  std::vector<TextPiece> pieces = toJsonPieces(std::move(list));
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieceText(pieces[0]), R"({"result":{"items":)");
  EXPECT_EQ(static_cast<const void*>(pieceText(pieces[1]).data()), static_cast<const void*>(at));
  EXPECT_EQ(pieceText(pieces[1]).size(), size_t(3 << 20));
  EXPECT_EQ(pieceText(pieces[2]), "}}");

  // submitMessage answers on a thread of its own, never on the caller's thread.
  std::promise<std::pair<std::thread::id, std::string>> answered;
  d.submitMessage(R"({"id":1,"name":"Echo","args":[2]})", [&](std::string reply) {
    answered.set_value({std::this_thread::get_id(), reply});
  });
  auto [thread, reply] = answered.get_future().get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(json::parse(reply), (json{{"id", 1}, {"result", json::array({2})}}));
}

// A page message may nest 64 levels (the message object included); a deeper one is refused with its id
// before any deeper tree is built, however deep it goes and whether or not it ever closes.
TEST(Dispatcher, DeepMessagesAreRefusedWithTheirId) {
  Dispatcher d(testOperation);
  auto nested = [](size_t levels, bool closed) {
    // {"id":3,"name":"Echo","args":[[...]]}: the object and the argument array are two of the levels.
    std::string text = R"({"id":3,"name":"Echo","args":)" + std::string(levels - 1, '[');
    if (closed) text += std::string(levels - 1, ']') + "}";
    return text;
  };
  json deepest = json::parse(d.handleMessage(nested(64, true)));
  ASSERT_TRUE(deepest.contains("result")) << deepest.dump();
  json inner = deepest["result"];
  size_t depth = 1;  // the argument array
  while (inner.is_array() && !inner.empty()) inner = inner[0], ++depth;
  EXPECT_EQ(depth, 63u);
  struct Case {
    size_t levels;
    bool closed;
  } refused[] = {{65, true}, {100000, true}, {100000, false}};
  for (const auto& c : refused) {
    json reply = json::parse(d.handleMessage(nested(c.levels, c.closed)));
    EXPECT_EQ(reply, (json{{"id", 3}, {"error", "malformed call: nested deeper than 64 levels"}})) << c.levels;
  }
  std::string deepObject = R"({"id":4,"name":"Echo","args":[)";
  for (int i = 0; i < 100000; ++i) deepObject += R"({"a":)";
  EXPECT_EQ(json::parse(d.handleMessage(deepObject))["error"], "malformed call: nested deeper than 64 levels");
}

// Messages for the page leave as one array in the order they came, from any number of threads, and only
// the first message of an empty batch asks for a hand-over.
// No child of the program gets its own FERRYLINE_* variables (the loopback token): not xdg-open (nor
// the browser or file manager it starts), not a child started with the children's environment; the
// window's process drops them from its own environment for the web processes that inherit it.
TEST(ChildEnvironment, NoChildGetsTheProgramsOwnVariables) {
  fs::path dir = tempFolder();
  std::string seen = (dir / "env").string();
  {
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\nenv > '" << seen << ".part'\nprintf '%s' \"$1\" > '" << seen << ".arg'\nmv '" << seen
           << ".part' '" << seen << "'\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir.string() + ":" + path).c_str(), 1);
  setenv("FERRYLINE_TOKEN", "loopback-secret-token-0123456789abcdef", 1);
  setenv("FERRYLINE_FAKE_FOLDER", "/somewhere", 1);
  setenv("FERRYLINE", "not the program's", 1);

  ASSERT_TRUE(openWithSystem("/a folder/with 'quotes'"));
  ASSERT_TRUE(ferry::testing::waitUntil([&] { return fs::exists(seen); }));
  std::ifstream in(seen);
  std::vector<std::string> env;
  for (std::string line; std::getline(in, line);) env.push_back(line);
  std::ifstream arg(seen + ".arg");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(arg), {}), "/a folder/with 'quotes'");
  auto has = [](const std::vector<std::string>& env, const std::string& prefix) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  EXPECT_FALSE(has(env, "FERRYLINE_")) << "xdg-open";
  EXPECT_TRUE(has(env, "PATH=" + dir.string())) << "the rest is kept";
  EXPECT_TRUE(has(env, "FERRYLINE=not")) << "only the program's own prefix goes";

  std::vector<std::string> child = childEnvironment();
  EXPECT_FALSE(has(child, "FERRYLINE_"));
  EXPECT_TRUE(has(child, "PATH="));

  dropOwnVariables();
  EXPECT_EQ(std::getenv("FERRYLINE_TOKEN"), nullptr);
  EXPECT_EQ(std::getenv("FERRYLINE_FAKE_FOLDER"), nullptr);
  EXPECT_NE(std::getenv("FERRYLINE"), nullptr);
  unsetenv("FERRYLINE");
  setenv("PATH", path.c_str(), 1);
  fs::remove_all(dir);
}

TEST(MessageBatch, HandsOverEveryMessageOnceInOrder) {
  MessageBatch batch;
  EXPECT_EQ(batch.take(), "");
  EXPECT_TRUE(batch.add(R"({"id":1,"result":true})"));
  EXPECT_FALSE(batch.add(R"({"event":"e","payload":[1]})"));
  EXPECT_EQ(json::parse(batch.take()), json::parse(R"([{"id":1,"result":true},{"event":"e","payload":[1]}])"));
  EXPECT_TRUE(batch.empty());

  constexpr int kThreads = 4, kEach = 5000;
  std::atomic<int> handOversAsked{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (batch.add(json{{"event", "n"}, {"payload", {t, i}}}.dump())) ++handOversAsked;
    });
  std::vector<int> next(kThreads, 0);
  int batches = 0;
  std::atomic<bool> sent{false};
  std::thread waiter([&] {
    for (auto& s : senders) s.join();
    sent = true;
  });
  for (;;) {
    bool last = sent.load();
    std::string text = batch.take();
    if (!text.empty()) {
      ++batches;
      for (const json& m : json::parse(text)) {
        int t = m["payload"][0], i = m["payload"][1];
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
      }
    }
    if (last) break;
  }
  waiter.join();
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
  EXPECT_EQ(handOversAsked.load(), batches);
}

// A message of a megabyte or more goes alone, between the arrays of the messages before and after it.
TEST(MessageBatch, BigMessageGoesAloneInItsPlace) {
  MessageBatch batch;
  std::string big = R"({"id":2,"result":{"items":[)" + std::string(MessageBatch::kAloneBytes, ' ') + "]}}";
  EXPECT_TRUE(batch.add(R"({"id":1,"result":1})"));
  EXPECT_FALSE(batch.add(big));
  EXPECT_FALSE(batch.add(R"({"event":"e","payload":{}})"));
  EXPECT_EQ(batch.take(), R"([{"id":1,"result":1}])");
  EXPECT_EQ(batch.take(), big);
  EXPECT_FALSE(batch.empty());
  EXPECT_EQ(batch.take(), R"([{"event":"e","payload":{}}])");
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(batch.add(big));  // alone in an empty batch: one hand-over asked for
  EXPECT_EQ(batch.take(), big);
  EXPECT_EQ(batch.take(), "");
}

// What goes to the system browser: http(s) with a host, at most 8 KiB once encoded, bytes outside a
// URI's characters percent-encoded.
TEST(ExternalLinks, OnlyWebAddressesOfBoundedLengthEncoded) {
  struct Case {
    std::string url;
    std::optional<std::string> target;
  } cases[] = {
      {"https://example.org/a?b=1#c", "https://example.org/a?b=1#c"},
      {"HTTP://example.org/", "HTTP://example.org/"},
      {"https://example.org/caf\xC3\xA9", "https://example.org/caf%C3%A9"},
      {"https://example.org/\"<x>`{|}\\^", "https://example.org/%22%3Cx%3E%60%7B%7C%7D%5C%5E"},
      {"https://example.org/100%25/%zz/%4", "https://example.org/100%25/%25zz/%254"},
      {"https://example.org/a b", std::nullopt},
      {"https://example.org/\n", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://", std::nullopt},
      {"ftp://example.org/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"-https://example.org/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(externalLinkTarget(c.url), c.target) << c.url;
  std::string prefix = "https://example.org/";
  std::string longest = prefix + std::string(kMaxExternalLinkBytes - prefix.size(), 'a');
  EXPECT_EQ(externalLinkTarget(longest), longest);
  EXPECT_EQ(externalLinkTarget(longest + "a"), std::nullopt);
  // The limit holds for the encoded form: each byte of é grows to three.
  EXPECT_EQ(externalLinkTarget(prefix + std::string(3000, 'a') + std::string(2000, '\xC3')), std::nullopt);
  EXPECT_EQ(externalLinkTarget(prefix + std::string(200000, 'a')), std::nullopt);
}

// An object written as text reads on the page exactly as the same object given as a tree.
TEST(Dispatcher, ObjectsWrittenAsTextMatchTheirTrees) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const int64_t ints[] = {0, -1, 42, INT64_MIN, INT64_MAX};
  const double reals[] = {0.0, -0.0, 0.025, 100.0, 1e-5, 1.0 / 3, 1e300, -2.5e-310, nan, inf, -inf};
  const std::string texts[] = {"",
                               "plain text",
                               "q\"uote",
                               "back\\slash",
                               "line\nfeed",
                               "\x01\x1f",
                               "del\x7f",
                               "caf\xc3\xa9",
                               "bad \xff byte",
                               "\xe2\x80\xa8",
                               std::string("nul\0in", 6)};
  auto same = [](JsonObjectText& text, const json& tree) {
    EXPECT_EQ(toJsonText(rawJson(text.take())), toJsonText(tree));
  };
  JsonObjectText empty;
  same(empty, json::object());
  for (int64_t i : ints) {
    JsonObjectText t;
    t.add("a", i).add("b", std::string_view("x"));
    same(t, {{"a", i}, {"b", "x"}});
  }
  for (double d : reals) {
    JsonObjectText t;
    t.add("progress", d);
    same(t, {{"progress", d}});
  }
  for (const auto& s : texts) {
    JsonObjectText t;
    t.add("savedPath", std::string_view(s)).add("taskId", int64_t(7));
    same(t, {{"savedPath", s}, {"taskId", 7}});
  }
}

TEST(WebFiles, RoutesFallBackToTheIndex) {
  const WebFile* index = findWebFile("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->name, "index.html");
  EXPECT_EQ(index->mimeType, "text/html; charset=utf-8");
  for (const char* route : {"/settings", "/downloads/42", "/index.html"}) {
    ASSERT_NE(findWebFile(route), nullptr) << route;
    EXPECT_EQ(findWebFile(route)->name, "index.html") << route;
  }
  for (const char* missing : {"/assets/missing.js", "/favicon.ico", "/../index.html", "/a/../../x"})
    EXPECT_EQ(findWebFile(missing), nullptr) << missing;
}
