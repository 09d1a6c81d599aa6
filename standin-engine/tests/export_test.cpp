// `chat export`: the export file, ranges, flags and the filter grammar.
#include "harness.h"

namespace enginetest {
namespace {

// Runs the engine's chat export against the small world with namespace a signed in as alice, and
// checks the written JSON file, the stdout summary and the error text. The ids helper builds the
// command, deletes any earlier e.json, and on success parses the file into file_ and keeps stdout
// in stdout_. Later assertions read those fields, so each one must come after the ids call it
// checks. A failed run yields the single id -1 and passes the error text out. Most tests run a
// table of cases through ids, and one starts a hanging export in the background and kills it.
class EngineExport : public ::testing::Test {
 protected:
  // Every test gets a fresh Env built from smallWorld, so the -n a in each command is already
  // authorized.
  EngineExport() : env_(smallWorld()) { env_.signIn("a", "alice"); }

  // Exports with the extra arguments; the ids in file order, or the error text.
  std::vector<int64_t> ids(std::vector<std::string> extra, std::string* error = nullptr) {
    // The relative e.json lands in the Env home, because the engine is started with that folder as
    // its working directory.
    std::vector<std::string> a{"-n", "a", "chat", "export", "-o", "e.json"};
    a.insert(a.end(), extra.begin(), extra.end());
    // Deleting first means a run that writes nothing cannot leave an earlier test's file to be
    // parsed.
    fs::remove(env_.path("e.json"));
    Result r = env_.run(a);
    std::vector<int64_t> out;
    // A nonzero exit gives {-1}, which no message id in the world uses. file_ and stdout_ then
    // keep the previous run's values.
    if (r.status != 0) {
      if (error) *error = r.err;
      out.push_back(-1);
      return out;
    }
    file_ = json::parse(readAll(env_.path("e.json")));
    // Ids are collected in file order, so each expected vector also pins the ordering.
    for (auto& m : file_["messages"]) out.push_back(m["id"]);
    stdout_ = r.out;
    return out;
  }

  Env env_;
  json file_;
  std::string stdout_;
};

using Ids = std::vector<int64_t>;

TEST_F(EngineExport, FileFormat) {
  // Without --all, the text-only message 2 is left out, while the protected message 5 stays.
  EXPECT_EQ(ids({"-c", "news", "--with-content"}), (Ids{6, 5, 3, 1}));  // media only, newest first
  EXPECT_EQ(stdout_, "Exported 4 messages to e.json\n");
  EXPECT_EQ(file_["id"], 1700000001);
  // Index 2 of {6, 5, 3, 1} is message 3, the video, and its fields match smallWorld.
  json m = file_["messages"][2];
  EXPECT_EQ(m["file"], "clip.mp4");
  EXPECT_EQ(m["size"], 70000);
  EXPECT_EQ(m["type"], "video");
  EXPECT_EQ(m["text"], "a video");
  EXPECT_EQ(m["date"], 1785920400);
  EXPECT_EQ(file_["messages"][0]["topic"], 2);
  // Only message 6 has a topic in the world, and the key is omitted entirely for the others.
  EXPECT_FALSE(m.contains("topic"));
  EXPECT_FALSE(m.contains("raw"));
  // --raw replaces text with a raw object whose peer_id names the channel.
  ids({"-c", "news", "--raw"});
  EXPECT_FALSE(file_["messages"][0].contains("text"));
  EXPECT_EQ(file_["messages"][0]["raw"]["peer_id"]["channel_id"], 1700000001);
  // --all adds message 2, giving 6, 5, 3, 2, 1, so index 3 is the text message.
  ids({"-c", "news", "--all", "--with-content"});
  EXPECT_EQ(file_["messages"].size(), 5u);  // the deleted message never appears
  json text = file_["messages"][3];
  EXPECT_EQ(text["id"], 2);
  EXPECT_EQ(text["type"], "text");
  EXPECT_FALSE(text.contains("file"));
}

TEST_F(EngineExport, RangesAndSelections) {
  struct Case {
    std::vector<std::string> args;
    Ids expected;
  } cases[] = {
      {{"-c", "news", "-T", "last", "-i", "2"}, {6, 5}},  // a protected message is exported all the same
      {{"-c", "news", "-T", "last", "-i", "3", "--all"}, {6, 5, 3}},
      {{"-c", "news", "-T", "id", "-i", "2,5", "--all"}, {5, 3, 2}},
      {{"-c", "news", "-T", "id", "-i", "3"}, {6, 5, 3}},
      {{"-c", "news", "-T", "last", "-i", "4", "-f", "Media.Size > 1000"}, {6, 3}},  // range first, then filter
      {{"-c", "news", "-T", "time", "-i", "1785834000,1785920400", "--all"}, {3, 2}},
      {{"-c", "news", "--topic", "2"}, {6}},
      {{"-c", "news", "--reply", "3", "--all"}, {3, 2, 1}},
      {{"-c", "news", "--reply", "3"}, {3, 1}},
      {{}, {20}},  // no -c: Saved Messages
      {{"-c", "Saved Messages"}, {20}},
      {{"-c", "https://t.me/c/1700000101/10"}, {11, 10}},
  };
  // On failure the case is labelled by its last argument, or by "saved" when it has none, followed
  // by the error text.
  for (auto& c : cases) {
    std::string err;
    EXPECT_EQ(ids(c.args, &err), c.expected) << (c.args.empty() ? "saved" : c.args.back()) << " " << err;
  }
  // The rerun leaves file_ holding the comments export, because the last table case exported the
  // Harbor group.
  EXPECT_EQ(ids({"-c", "news", "--reply", "3"}).size(), 2u);
  EXPECT_EQ(file_["id"], 1700000002);  // comments come from the discussion chat
}

// The filters run on the channel without --all, so only media messages 6, 5, 3 and 1 are
// candidates.
TEST_F(EngineExport, FilterGrammar) {
  struct Case {
    std::string expr;
    Ids expected;
  } cases[] = {
      {"true", {6, 5, 3, 1}},
      {"false", {}},
      {"Media.Name endsWith \"mp4\"", {3}},
      {"Media.Name endsWith \"pdf\"", {5}},  // case-sensitive: notes.PDF stays out
      {"(Media.Name endsWith \"jpg\" || Media.Name endsWith \"mp4\")", {3, 1}},
      {"Message contains \"\\\"quoted\\\"\"", {1}},
      {"Message contains \"back\\\\slash\"", {6}},
      {"Media.Size >= 40000", {6, 3}},
      {"Media.Size < 3001 && Media.Size > 499", {5, 1}},
      {"!(Message contains \"video\" || Message contains \"locked\")", {6, 1}},
      {"(Media.Name endsWith \"jpg\" || Media.Name endsWith \"PDF\") && (Message contains \"doc\") && !(Message "
       "contains \"x\")",
       {6}},
      {"ID == 3 || ID != 3 && Media.Type == \"photo\"", {3, 1}},
      {"Media.Name startsWith \"notes\"", {6}},
  };
  for (auto& c : cases) {
    std::string err;
    // C++ escapes come off first, so the engine sees filter-level escapes such as \"quoted\". In
    // the ID case, && binds tighter than ||: 3 matches by id and 1 matches as a photo.
    EXPECT_EQ(ids({"-c", "news", "-f", c.expr}, &err), c.expected) << c.expr << " " << err;
  }
}

TEST_F(EngineExport, MalformedFiltersFail) {
  const char* bad[] = {"",
                       "Media.Name endsWith",
                       "Media.Name endsWith \"mp4",
                       "(Media.Size >= 1",
                       "Media.Size >= 1)",
                       "Media.Size >= \"big\"",
                       "Message contains 5",
                       "Media.Name endsWith \"a\" |",
                       "Media.Name endsWith \"a\" & true",
                       "Bogus == 1",
                       "Media.Size >= 1 true",
                       "Message contains \"\\q\"",
                       "!",
                       "system(\"rm -rf /\")"};
  for (auto* expr : bad) {
    std::string err;
    // Ids{-1} means the export exited nonzero, and stderr must also carry the invalid-filter
    // prefix.
    EXPECT_EQ(ids({"-c", "news", "-f", expr}, &err), Ids{-1}) << expr;
    EXPECT_NE(err.find("Error: invalid filter expression: "), std::string::npos) << expr << ": " << err;
  }
}

TEST_F(EngineExport, BadRangesAndChats) {
  struct Case {
    std::vector<std::string> args;
    std::string fragment;
  } cases[] = {
      {{"-c", "news", "-T", "last"}, "-T last"},
      {{"-c", "news", "-T", "time", "-i", "x,y"}, "-T time"},
      {{"-c", "news", "-T", "month", "-i", "1"}, "unknown export type"},
      {{"-c", "nosuchname"}, "USERNAME_NOT_OCCUPIED"},
      {{"-c", "nosuchname"}, "error code 400"},
      {{"-c", "424242"}, "CHAT_ID_INVALID"},
      {{"-c", "news", "--reply", "99"}, "MSG_ID_INVALID"},
  };
  for (auto& c : cases) {
    std::string err;
    // Fragments are searched anywhere in stderr, so the two nosuchname cases check two parts of
    // the same error text.
    EXPECT_EQ(ids(c.args, &err), Ids{-1}) << c.args.back();
    EXPECT_NE(err.find(c.fragment), std::string::npos) << err;
  }
}

// This uses a plain TEST because the export_hang control must be in the world before the Env
// writes it.
TEST(EngineExportControls, HangsWhenTold) {
  json w = smallWorld();
  w["controls"] = {{"export_hang", true}};
  Env env(w);
  env.signIn("a", "alice");
  // start runs the engine in the background, whereas run would block in wait.
  auto child = env.start({"-n", "a", "chat", "export", "-c", "news", "-o", "e.json"});
  // aliveAfter polls waitpid every 20 ms and returns false if the engine exits within 400 ms.
  EXPECT_TRUE(child->aliveAfter(400));
  child->signal(SIGKILL);
  EXPECT_EQ(child->wait().signal, SIGKILL);
  // A killed, hanging export must leave no output file behind.
  EXPECT_FALSE(fs::exists(env.path("e.json")));
}

}  // namespace
}  // namespace enginetest
