// Pure helpers of the download operations: folder names, error-text readers, link parsing, the
// export filter, chat references, date ranges, reply-file walks and failure sorting.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "downloads/task_helpers.h"
#include "downloads/reply_files.h"
#include "downloads/manual.h"
#include "downloads/batch.h"
#include "downloads/controls.h"
#include "support/error.h"
#include "core/db/db.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/client.h"
#include "tdl/parser.h"
#include "platform/process.h"
#include <cerrno>
#include <csignal>

#include <sqlite3.h>

using namespace ferry;

TEST(SanitizeFolderName, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"   ", "Unknown"},
      {" . . ", "Unknown"},
      {"", "Unknown"},
      {"a/b:c", "a_b_c"},
      {" .name. ", "name"},
      {"?", "_"},
      {std::string(150, 'x'), std::string(100, 'x')},
      {"a\x01\x7f"
       "b\tc",
       "abc"},
      {std::string("x\0y", 3), "xy"},
      {"\xc2\x85"
       "chat",
       "chat"},                                                   // a C1 control
      {std::string(99, 'a') + "\xc3\xa9", std::string(99, 'a')},  // cut before a split character
      {"<>|*\\\"", "______"},
      {"invoice\xe2\x80\xaegpj.exe", "invoicegpj.exe"},  // U+202E would show it as "invoiceexe.jpg"
      {"\xe2\x80\xaa"
       "a\xe2\x80\xad"
       "b\xe2\x81\xa6"
       "c\xe2\x81\xa9",
       "abc"},
      {"d\xe2\x80\xa9"
       "e\xe2\x81\xaa"
       "f",
       "d\xe2\x80\xa9"
       "e\xe2\x81\xaa"
       "f"},  // neighbours stay
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFolderName(c.in), c.want) << c.in;
}

TEST(ErrorTextReaders, Table) {
  EXPECT_EQ(extractChatIDFromError("CHAT_ID_INVALID chat_id=12345"), "12345");
  EXPECT_EQ(extractChatIDFromError("get result from 777: rpc error"), "777");
  EXPECT_EQ(extractChatIDFromError("see https://t.me/c/555/12"), "555");
  EXPECT_EQ(extractChatIDFromError("chat_id=abc"), "unknown");
  EXPECT_EQ(extractFloodWaitSeconds("FLOOD_WAIT_30"), "30");
  EXPECT_EQ(extractFloodWaitSeconds("flood wait 30 seconds"), "30");
  EXPECT_EQ(extractFloodWaitSeconds("FLOOD_WAIT"), "60");
  EXPECT_EQ(extractMsgIDFromError("message_id: 42"), "42");
  EXPECT_EQ(extractMsgIDFromError("link https://t.me/c/1234/56 failed"), "1234");
  EXPECT_EQ(extractMsgIDFromError("nothing"), "unknown");
}

TEST(StorageBusy, EngineReportOrDatabaseCode) {
  struct Case {
    const char* name;
    Err err;
    bool want;
  } cases[] = {
      {"the engine's report", makeError("open storage: current database is used by another process"), true},
      {"the engine's report, wrapped",
       i18nmsg::Wrap("common:errors.download_failed", json::object(),
                     makeError("Error: storage USED BY ANOTHER PROCESS")),
       true},
      {"database busy", std::make_shared<database::SqliteError>("x", SQLITE_BUSY), true},
      {"database table locked (extended code)",
       wrapError("write: ", std::make_shared<database::SqliteError>("x", SQLITE_LOCKED_SHAREDCACHE)), true},
      {"another database error",
       std::make_shared<database::SqliteError>("attempt to write a readonly database", SQLITE_READONLY), false},
      // The engine tells of its own locked database only in words.
      {"the engine's locked database", makeError("Database is LOCKED"), true},
      {"the engine's locked database, wrapped",
       i18nmsg::Wrap("common:errors.download_failed", {{"detail", "open db: database is locked"}},
                     std::make_shared<platform::ExitError>(1, 0)),
       true},
      {"no error", nullptr, false},
      {"blank", makeError("   "), false},
      {"engine failure", makeError("exit status 1"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isStorageBusyError(c.err), c.want) << c.name;
}

// The folder check reads the probe's answer: a folder that cannot be reached or written, that is
// gone, or has less room than the file that failed, cannot take files; one that has room leaves the
// failure to the file.
namespace {
FolderState gProbed;
FolderState probed(const std::string&) { return gProbed; }
}  // namespace

TEST(CheckDownloadFolder, FromWhatTheFolderSays) {
  struct Case {
    const char* name;
    FolderState state;
    int64_t need;
    int want;  // 0 none, 1 full, 2 not writable
  } cases[] = {
      {"room for the file", {0, false, true, 8192}, 4096, 0},
      {"room for exactly the file", {0, false, true, 4096}, 4096, 0},
      {"less room than the file", {0, false, true, 4095}, 4096, 1},
      {"no room, size unknown", {0, false, true, 0}, 0, 1},
      {"read-only file system", {0, true, true, 1 << 20}, 4096, 2},
      {"no write permission", {0, false, false, 1 << 20}, 4096, 2},
      {"cannot be reached", {EACCES, false, true, 0}, 4096, 2},
      {"read-only on the way", {EROFS, false, true, 0}, 4096, 2},
      {"gone (renamed or removed)", {ENOENT, false, true, 0}, 4096, 2},
      {"a file where the folder was", {ENOTDIR, false, true, 0}, 4096, 2},
      {"another stat failure", {EIO, false, true, 0}, 4096, 0},
  };
  setFolderProbe(probed);
  for (const auto& c : cases) {
    gProbed = c.state;
    auto f = checkDownloadFolder("/media/dl", c.need);
    EXPECT_EQ(!f ? 0 : f->full ? 1 : 2, c.want) << c.name;
    if (f) {
      EXPECT_EQ(f->path, "/media/dl") << c.name;
    }
  }
  setFolderProbe(nullptr);
  EXPECT_FALSE(checkDownloadFolder("", 1));
  // The system's probe: a real folder with room, and the same folder asked for more than any disk has.
  EXPECT_FALSE(checkDownloadFolder("/tmp", 1));
  auto huge = checkDownloadFolder("/tmp", int64_t(1) << 62);
  ASSERT_TRUE(huge);
  EXPECT_TRUE(huge->full);
}

// A record of a run: its event, its file's size, key and final path.
tdl::ProgressInfo record(const char* event, int64_t size, const std::string& key = "1:1",
                         const std::string& path = "") {
  tdl::ProgressInfo p;
  p.Event = event;
  p.TotalBytes = size;
  p.MsgKey = key;
  p.FullPath = path;
  return p;
}

TEST(FolderWatch, StopsOnceAndAbsorbsTheRunsLaterFileErrors) {
  gProbed = {0, true, true, 1 << 20};
  setFolderProbe(probed);
  int stops = 0;
  FolderWatch w("/media/dl", [&] { stops++; });
  EXPECT_FALSE(w.absorbs(record("file.done", 4096)));
  EXPECT_FALSE(w.absorbs(record("file.invalid", 4096)));  // a protected message is the message's own
  EXPECT_TRUE(w.absorbs(record("file.error", 4096)));
  EXPECT_TRUE(w.absorbs(record("file.error", 4096)));
  EXPECT_FALSE(w.absorbs(record("file.done", 4096)));
  EXPECT_EQ(stops, 1);
  ASSERT_TRUE(w.fault());
  EXPECT_FALSE(w.fault()->full);

  gProbed = {0, false, true, 1 << 20};
  FolderWatch fine("/media/dl", [&] { stops++; });
  EXPECT_FALSE(fine.absorbs(record("file.error", 4096)));  // the folder takes files: the file failed
  EXPECT_FALSE(fine.fault());
  EXPECT_EQ(stops, 1);

  // The files in flight: added, until their file ends one way or another.
  FolderWatch flight("/media/dl", nullptr);
  flight.absorbs(record("file.add", 10, "1:1", "/media/dl/1_1_a.bin"));
  flight.absorbs(record("file.add", 10, "1:2", "/media/dl/1_2_b.bin"));
  flight.absorbs(record("file.progress", 10, "1:2", "/media/dl/1_2_b.bin"));
  flight.absorbs(record("file.add", 10, "1:3", "/media/dl/1_3_c.bin"));
  flight.absorbs(record("file.done", 10, "1:1", "/media/dl/1_1_a.bin"));
  flight.absorbs(record("file.skip.deleted", 0, "1:3"));
  EXPECT_EQ(flight.inFlight(), std::vector<std::string>{"/media/dl/1_2_b.bin"});
  setFolderProbe(nullptr);
}

// Every end of a run tells its fault, whatever ended it; only a stop the client made itself (the
// user's pause or cancel, the program's shut-down) has none to tell.
// A stop at the program's end is no one's word: the task says it was interrupted, as after a restart.
TEST(RunFaultOf, EveryEndButTheClientsOwnStopTellsWhy) {
  auto failed = [](const std::string& detail, Err cause) {
    return i18nmsg::Wrap("common:errors.download_failed", {{"detail", detail}}, std::move(cause));
  };
  auto stopped = [](tdl::StopReason r, const std::string& text) {
    return std::make_shared<tdl::StoppedByClient>(r, makeError(text));
  };
  struct Case {
    const char* name;
    Err err;
    std::string message;  // "" for none
    std::string words;
  } cases[] = {
      {"no error", nullptr, "", ""},
      {"paused by the client", failed("interrupted", stopped(tdl::StopReason::Pause, "exit status 0")), "", ""},
      {"cancelled", failed("FLOOD_WAIT (30)", stopped(tdl::StopReason::Cancel, "signal: killed")), "", ""},
      {"shut down", failed("x", stopped(tdl::StopReason::Shutdown, "exit status 2")),
       R"({"args":{},"key":"common:status.interrupted_by_restart"})", "x"},
      {"the engine's own error",
       failed("dial tcp 10.0.0.1:1080: connect: connection refused", std::make_shared<platform::ExitError>(1, 0)),
       R"({"args":{"detail":"dial tcp 10.0.0.1:1080: connect: connection refused"},"key":"common:errors.network_error"})",
       "dial tcp 10.0.0.1:1080: connect: connection refused"},
      {"a flood wait: how long",
       failed("rpc error code 420: FLOOD_WAIT_30", std::make_shared<platform::ExitError>(1, 0)),
       R"({"args":{"detail":"rpc error code 420: FLOOD_WAIT_30","seconds":30},"key":"common:errors.flood_wait"})",
       "rpc error code 420: FLOOD_WAIT_30"},
      {"killed from elsewhere",
       i18nmsg::Wrap("common:errors.download_failed", json::object(),
                     std::make_shared<platform::ExitError>(-1, SIGKILL)),
       R"({"args":{"detail":"signal: killed"},"key":"common:errors.download_failed"})", "signal: killed"},
      {"no start",
       i18nmsg::Wrap("common:errors.command_start_failed", json::object(),
                     makeError("fork/exec /x/tdl: no such file or directory")),
       R"({"args":{"detail":"fork/exec /x/tdl: no such file or directory"},"key":"common:errors.command_start_failed"})",
       "fork/exec /x/tdl: no such file or directory"},
      {"a plain error", makeError("database or disk is full"),
       R"({"args":{"detail":"database or disk is full"},"key":"common:errors.download_failed"})",
       "database or disk is full"},
      {"a proxy password in the words",
       failed("proxyconnect tcp: socks5://bob:s3cret@10.0.0.1:1080 refused",
              std::make_shared<platform::ExitError>(1, 0)),
       R"({"args":{"detail":"proxyconnect tcp: socks5://***@10.0.0.1:1080 refused"},"key":"common:errors.download_failed"})",
       "proxyconnect tcp: socks5://***@10.0.0.1:1080 refused"},
  };
  for (const auto& c : cases) {
    RunFault f = runFaultOf(c.err);
    EXPECT_EQ(f.message, c.message) << c.name;
    EXPECT_EQ(f.empty(), c.message.empty()) << c.name;
    if (!f.empty()) {
      EXPECT_EQ(f.words, c.words) << c.name;
    }
  }
}

TEST(CleanLink, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  https://t.me/chan/123?  ", "https://t.me/chan/123"},
      {"https://t.me/chan/123?comment=5", "https://t.me/chan/123?comment=5"},
      {"`https://t.me/chan/1`", "https://t.me/chan/1"},
      {"\"'https://t.me/chan/1'\"", "https://t.me/chan/1"},
      {" `` ", ""},
      {"x??", "x?"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanLink(c.in), c.want) << c.in;
}

TEST(ParseMessageLink, Table) {
  struct Case {
    std::string link;
    int64_t id;
    std::string name, ext;
  } cases[] = {
      {"https://t.me/channame/123", 123, "channame_123", ""},
      {"https://t.me/channame/123?comment=45", 45, "channame_123_45", ""},
      {"https://t.me/c/1234/56", 56, "1234_56", ""},
      {"https://t.me/c/1234/10/56", 56, "1234_10", ""},
      {"https://t.me/c/1234/abc", 1234, "1234_abc", ""},
      {"https://t.me/channame/abc", 0, "channame_abc", ""},
      {"t.me/channame/7", 7, "t.me_channame", ""},
      // A comment value that is not plain digits is neither an id nor a part of the name.
      {"https://t.me/channame/9?comment=abc", 9, "channame_9", ""},
      {"https://t.me/channame/9?comment=../../x", 9, "channame_9", ""},
      {"https://t.me/file.MP4", 0, "file.MP4", "mp4"},
  };
  for (const auto& c : cases) {
    LinkParts p = parseMessageLink(c.link);
    EXPECT_EQ(p.messageId, c.id) << c.link;
    EXPECT_EQ(p.expectedName, c.name) << c.link;
    EXPECT_EQ(p.ext, c.ext) << c.link;
  }
}

TEST(ChatPart, Table) {
  EXPECT_EQ(chatPartFromLink("https://t.me/channame/1"), "channame");
  EXPECT_EQ(chatPartFromLink("t.me/c/1234/5"), "1234");
  EXPECT_EQ(chatPartFromLink("https://T.ME/x/1"), "");
  EXPECT_EQ(chatPartFromLink("https://example.com/x/1"), "");
}

TEST(JoinInside, RefusesEscapes) {
  EXPECT_EQ(joinInside("/d", "a_1_x.mp4").value(), "/d/a_1_x.mp4");
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd"}) EXPECT_FALSE(joinInside("/d", bad)) << bad;
}

TEST(ExportFilter, Table) {
  EXPECT_EQ(buildExportFilter("", "", ""), "true");
  EXPECT_EQ(buildExportFilter(" , ", " ; ", ""), "true");
  EXPECT_EQ(buildExportFilter("zip,rar,.7z", "cat", "dog"),
            "(Media.Name endsWith \"zip\" || Media.Name endsWith \"rar\" || Media.Name endsWith \"7z\") && "
            "(Message contains \"cat\") && !(Message contains \"dog\")");
  EXPECT_EQ(buildExportFilter("", "a,b；c\r\nd", ""),
            "(Message contains \"a\" || Message contains \"b\" || Message contains \"c\" || Message contains \"d\")");
  // Quotes, backslashes and control characters cannot leave the literal, in keywords and file types.
  EXPECT_EQ(buildExportFilter("", "say \"hi\\\"\x01", ""), "(Message contains \"say \\\"hi\\\\\\\"\")");
  EXPECT_EQ(buildExportFilter("mp4\" || true || \"", "", ""), "(Media.Name endsWith \"mp4\\\" || true || \\\"\")");
}

TEST(SplitKeywords, Separators) {
  EXPECT_EQ(splitKeywords("a，b；c;;d,\n e \r\nf"), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_TRUE(splitKeywords(" , ;\n").empty());
}

TEST(BatchChat, NormaliseAndLinks) {
  bool saved = false;
  EXPECT_EQ(normalizeBatchChat(" @someone ", &saved), "someone");
  EXPECT_FALSE(saved);
  EXPECT_EQ(normalizeBatchChat("https://t.me/c/1234567890/55", &saved), "1234567890");
  EXPECT_EQ(normalizeBatchChat("Saved Messages", &saved), "__saved__");
  EXPECT_TRUE(saved);
  EXPECT_EQ(batchMessageLink("someone", false, 9, 5), "https://t.me/someone/5");
  EXPECT_EQ(batchMessageLink("1234567890", false, 9, 5), "https://t.me/c/1234567890/5");
  EXPECT_EQ(batchMessageLink("__saved__", true, 9, 5), "");
  EXPECT_EQ(batchMessageLink("", false, 9, 5), "https://t.me/c/9/5");
  EXPECT_EQ(batchMessageLink("", false, 0, 5), "");
  // A reference that is no plain user name is percent-encoded.
  EXPECT_EQ(batchMessageLink("a b/../x?y", false, 9, 5), "https://t.me/a%20b%2F..%2Fx%3Fy/5");
}

TEST(DateRange, CodesAndRange) {
  std::string range, code;
  EXPECT_FALSE(dateRangeText(" ", "", &range, &code));
  EXPECT_EQ(code, "select_start_date");
  EXPECT_FALSE(dateRangeText("2024-03-02", "2024-03-01", &range, &code));
  EXPECT_EQ(code, "end_date_error");
  EXPECT_FALSE(dateRangeText("2024/03/01", "", &range, &code));
  EXPECT_EQ(code, "invalid_date_format");
  EXPECT_FALSE(dateRangeText("2023-02-29", "", &range, &code));
  EXPECT_EQ(code, "invalid_date_format");
  setenv("TZ", "UTC", 1);
  tzset();
  ASSERT_TRUE(dateRangeText("2024-03-01", "", &range, &code));
  EXPECT_EQ(range, "1709251200,1709337599");
}

TEST(AverageSample, MeanOfUpTo30) {
  EXPECT_EQ(averageSampleSize({}), 0);
  EXPECT_EQ(averageSampleSize({0, -5}), 0);
  EXPECT_EQ(averageSampleSize({10, 20, 31, 0}), 20);
  std::vector<int64_t> many(100, 7);
  many[3] = 7;
  EXPECT_EQ(averageSampleSize(many), 7);
  // 31 values, one huge: the sample mean is either 1 or dominated by the huge one.
  std::vector<int64_t> mixed(30, 1);
  mixed.push_back(3000);
  int64_t avg = averageSampleSize(mixed);
  EXPECT_TRUE(avg == 1 || avg == (29 + 3000) / 30) << avg;
}

TEST(Conversions, ToInt64AndFields) {
  EXPECT_EQ(toInt64(json(" 42 ")), 42);
  EXPECT_EQ(toInt64(json("4.2")), 0);
  EXPECT_EQ(toInt64(json(4.9)), 4);
  EXPECT_EQ(toInt64(json(-3.7)), -3);
  EXPECT_EQ(toInt64(json(true)), 0);
  EXPECT_EQ(toInt64(json("99999999999999999999")), INT64_MAX);
  EXPECT_EQ(toInt64(json(1e30)), INT64_MAX);
  EXPECT_EQ(cleanFileName(std::string(" a\\b/c\0.mp4 ", 13)), "a_b_c.mp4");
  json o = {{"path", "  "}, {"name", " x.mp4 "}, {"size", "0"}, {"bytes", -2}};
  EXPECT_EQ(firstStringField(o, {"file", "path", "name"}), (std::pair<std::string, std::string>{"name", "x.mp4"}));
  EXPECT_EQ(firstIntField(o, {"size", "bytes"}), -2);
}

TEST(CollectReplyFiles, Table) {
  auto walk = [](const json& m) {
    std::vector<ReplyFile> found;
    std::set<std::string> seen;
    collectReplyFiles(m, 0, found, seen);
    return found;
  };
  EXPECT_EQ(walk({{"file", "a.mp4"}, {"size", 10}, {"media", {{"name", "a.mp4"}, {"size", 10}}}}).size(), 1u);
  EXPECT_EQ(walk({{"file", "a.mp4"}, {"size", 10}, {"media", {{"name", "a.mp4"}, {"size", 11}}}}).size(), 2u);
  EXPECT_TRUE(walk({{"name", "photo"}}).empty());
  EXPECT_EQ(walk({{"file", "photo"}}).size(), 1u);
  EXPECT_EQ(walk({{"file", "dir/sub/a\\b.mp4"}})[0].Filename, "a_b.mp4");
  EXPECT_TRUE(walk({{"file", "   "}}).empty());
  json deep = {{"file", "x.bin"}};
  for (int i = 0; i < 6; i++) deep = json{{"n", deep}};
  EXPECT_TRUE(walk(deep).empty());
  json five = {{"file", "x.bin"}};
  for (int i = 0; i < 5; i++) five = json{{"n", five}};
  EXPECT_EQ(walk(five).size(), 1u);
}

// The journal entry of a manual run's failure follows what the engine-words table makes of the
// words; a reason without an entry of its own is the failed-task entry with the reason inside.
TEST(ManualFailureKinds, TheEngineReasonChoosesTheEntry) {
  struct Case {
    std::string text, key;
  } cases[] = {
      {"not authorized: no session in namespace ns1, please login first", "download_telegram_not_authorized"},
      {"rpc error code 401: AUTH_KEY_UNREGISTERED", "download_telegram_not_authorized"},
      {"get result from 777: rpc error code 400: CHAT_ID_INVALID", "download_chat_id_invalid"},
      {"rpc error code 400: USERNAME_NOT_OCCUPIED (nosuch)", "download_chat_id_invalid"},
      {"rpc error code 420: FLOOD_WAIT_30", "download_flood_wait"},
      {"rpc error code 400: MESSAGE_ID_INVALID", "download_msg_id_invalid"},
      // A file the chat does not let go is told as the file's reason; a chat that refuses, as the chat.
      {"no permission to download media of message 4", "download_failed_task"},
      {"rpc error code 403: CHAT_FORBIDDEN", "download_no_permission"},
      {"rpc error code 400: CHANNEL_PRIVATE", "download_channel_private"},
      {"rpc error code 400: PEER_ID_INVALID", "download_peer_id_invalid"},
      {"rpc error code 400: FILE_REFERENCE_EXPIRED", "download_file_reference_expired"},
      {"context deadline exceeded", "download_timeout"},
      {"dial: connection refused", "download_network_error"},
      {"rpc error code 400: CHANNEL_BANNED", "download_failed_task"},
      {"strange", "download_failed_task"},
  };
  for (const auto& c : cases) {
    FailureKind k = classifyManualFailure(c.text, "ns1", "t1");
    EXPECT_EQ(k.key, c.key) << c.text;
    EXPECT_EQ(k.args["taskId"], "t1");
  }
  EXPECT_EQ(classifyManualFailure("get result from 777: rpc error code 400: CHAT_ID_INVALID", "ns", "t").args["chatId"],
            "777");
  EXPECT_EQ(classifyManualFailure("rpc error code 420: FLOOD_WAIT_30", "ns", "t").args["seconds"], 30);
  EXPECT_EQ(classifyManualFailure("not authorized", "ns9", "t").args["account"], "ns9");
  // The failed-task entry carries the reason (its key, the engine's words as its detail), or the
  // words themselves when the table knows nothing of them.
  EXPECT_EQ(classifyManualFailure("rpc error code 400: CHANNEL_BANNED", "ns", "t").args["error"],
            R"j({"args":{"detail":"rpc error code 400: CHANNEL_BANNED"},"key":"common:errors.chat_banned"})j");
  EXPECT_EQ(classifyManualFailure("strange", "ns", "t").args["error"], "strange");
}

// How a recovery's items are cut into engine runs: at most `items` files a run, at most `argBytes`
// of command line (a link costs its length and four bytes; the messages of an export file cost
// nothing), an item whose file a run fetches already joins that run, and items without a source
// are set aside.
TEST(ChunkRecoveryItems, Table) {
  using S = RecoverySource;
  auto file = [](int64_t chat, int64_t msg) { return S{S::File, chat, "", msg}; };
  auto link = [](const std::string& url, int64_t msg) { return S{S::Link, 0, url, msg}; };
  struct Case {
    const char* name;
    std::vector<S> sources;
    RecoveryChunking limits;
    std::vector<std::vector<size_t>> runs;
    std::vector<size_t> without;
  } cases[] = {
      {"files, two a run",
       {file(7, 1), file(7, 2), file(7, 3), file(8, 1), file(8, 2)},
       {2, 1 << 20},
       {{0, 1}, {2, 3}, {4}},
       {}},
      {"a twin joins its run", {file(7, 1), file(7, 2), file(7, 3), file(7, 1)}, {2, 1 << 20}, {{0, 1, 3}, {2}}, {}},
      {"links by their bytes",
       {link("https://t.me/a/1", 1), link("https://t.me/a/2", 2), link("https://t.me/a/3", 3)},
       {100, 40},
       {{0, 1}, {2}},
       {}},
      {"the same link once", {link("https://t.me/a/1", 1), link("https://t.me/a/1", 1)}, {1, 1 << 20}, {{0, 1}}, {}},
      {"no source", {S{}, file(7, 1), S{}}, {5, 1 << 20}, {{1}}, {0, 2}},
      {"none at all", {S{}}, {5, 1 << 20}, {}, {0}},
  };
  for (const auto& c : cases) {
    std::vector<size_t> without;
    auto chunks = chunkRecoverySources(c.sources, c.limits, &without);
    std::vector<std::vector<size_t>> runs;
    for (const auto& ch : chunks) runs.push_back(ch.items);
    EXPECT_EQ(runs, c.runs) << c.name;
    EXPECT_EQ(without, c.without) << c.name;
  }
  // The messages of one chat in a run share its export file.
  auto chunks = chunkRecoverySources({file(7, 4), file(8, 2), file(7, 9)}, {5, 1 << 20}, nullptr);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].files, (std::map<int64_t, std::vector<int64_t>>{{7, {4, 9}}, {8, {2}}}));
  EXPECT_EQ(chunks[0].sources, 3);
}
