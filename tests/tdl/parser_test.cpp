// Engine output: JSON events, text lines, helpers, error summaries, the line writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "core/i18nmsg/i18nmsg.h"
#include "tdl/client.h"
#include "tdl/engine_reason.h"
#include "tdl/event_line.h"

using namespace ferry;
using namespace ferry::tdl;

namespace {

// A LineHandler over a Client with an empty engine path, recording every progress and overall
// callback so a case can inspect what each fed line produced; total is the file count handed to
// the handler.
struct Feed {
  Client client{""};
  DownloadOptions opts;
  std::vector<ProgressInfo> records;
  std::vector<OverallProgressInfo> overall;
  std::unique_ptr<LineHandler> handler;
  explicit Feed(int total = 0, int expected = 0, bool stopAfter = false) {
    opts.ProgressCallback = [this](const ProgressInfo& p) { records.push_back(p); };
    opts.OverallProgressCallback = [this](const OverallProgressInfo& o) { overall.push_back(o); };
    opts.ExpectedFiles = expected;
    opts.StopAfterFiles = stopAfter;
    // stop is declared below yet is already set here, since every default member initializer runs
    // before the constructor body; the handler is given pointers to this Feed's client and opts.
    handler = std::make_unique<LineHandler>(&client, &opts, total, stop, false);
  }
  std::shared_ptr<Signal> stop = std::make_shared<Signal>();
  void feed(const std::string& line) { handler->handle(line); }
};

}  // namespace

// All rows go through one handler in order, so counts carry over: the repeated file.done for 17:5
// stays at CurrentFile 1, and the skipped, failed and invalid files then count 2, 3 and 4.
TEST(Parser, FileEvents) {
  struct Case {
    const char* line;
    const char* event;
    double progress;
    const char* filename;
    const char* msgKey;
    const char* speed;
    double bps;
    const char* eta;
    int64_t totalBytes;
    int current;
  } cases[] = {
      {R"({"type":"file.add","id":"17:5","name":"/d/17_5_a.jpg","file":"a.jpg","size":1000,"total":1000})", "file.add",
       0, "17_5_a.jpg", "17:5", "", 0, "", 1000, 0},
      {R"({"type":"file.progress","chat":17,"msg":6,"file":"x/b.bin","size":1000,"done":400,"bps":100,"eta":"--"})",
       "file.progress", 0, "b.bin", "17:6", "100.00 B/s", 100, "6s", 1000, 0},
      {R"({"type":"file.progress","id":"17:7:extra","percent":42.5,"speed":"1.5 MiB/s","eta":3725})", "file.progress",
       42.5, "", "17:7", "1.5 MiB/s", 1.5 * 1024 * 1024, "1h2m5s", 0, 0},
      {R"({"type":"file.progress","id":"17:8","pct":10,"percent":20,"speed":2048})", "file.progress", 10, "", "17:8",
       "2.00 KB/s", 2048, "", 0, 0},
      {R"({"type":"file.done","chat":17,"msg":5,"percent":100})", "file.done", 100, "", "17:5", "", 0, "", 0, 1},
      {R"({"type":"file.done","chat":17,"msg":5,"percent":100})", "file.done", 100, "", "17:5", "", 0, "", 0, 1},
      {R"({"type":"file.skip.deleted","chat":17,"msg":9})", "file.skip.deleted", 100, "", "17:9", "", 0, "", 0, 2},
      {R"({"type":"file.error","chat":17,"msg":10,"err":"boom"})", "file.error", 0, "", "17:10", "", 0, "", 0, 3},
      {R"({"type":"file.invalid","chat":17,"msg":11})", "file.invalid", 100, "", "17:11", "", 0, "", 0, 4},
  };
  // The basename of name wins over file ("17_5_a.jpg", not "a.jpg"); an id such as "17:7:extra"
  // keys on its first two parts; pct 10 wins over percent 20; a numeric speed prints as a rate
  // (2048 reads 2.00 KB/s) and a text speed parses back (1.5 MiB/s is 1572864 B/s); eta 3725
  // prints as 1h2m5s, and the "--" row's 6s matches 600 bytes left at 100 B/s.
  Feed run(7);
  for (auto& c : cases) {
    size_t before = run.records.size();
    run.feed(c.line);
    ASSERT_EQ(run.records.size(), before + 1) << c.line;
    const ProgressInfo& p = run.records.back();
    EXPECT_EQ(p.Event, c.event) << c.line;
    EXPECT_DOUBLE_EQ(p.Progress, c.progress) << c.line;
    // Rows with no file name are not checked here; the name they carry depends on earlier rows and
    // is checked below.
    if (*c.filename) {
      EXPECT_EQ(p.Filename, c.filename) << c.line;
    }
    EXPECT_EQ(p.MsgKey, c.msgKey) << c.line;
    EXPECT_EQ(p.Speed, c.speed) << c.line;
    EXPECT_DOUBLE_EQ(p.Bps, c.bps) << c.line;
    EXPECT_EQ(p.ETA, c.eta) << c.line;
    EXPECT_EQ(p.TotalBytes, c.totalBytes) << c.line;
    EXPECT_EQ(p.CurrentFile, c.current) << c.line;
    EXPECT_EQ(p.TotalFiles, 7) << c.line;
  }
  // A finishing record without a name takes the last name seen; the full path is kept.
  EXPECT_EQ(run.records[0].FullPath, "/d/17_5_a.jpg");
  // records[4] is message 17:5 finishing, yet it takes b.bin, the name last seen on 17:6.
  EXPECT_EQ(run.records[4].Filename, "b.bin");
}

// The direct scan of flat lines must read every line exactly as the JSON library's SAX pass does:
// what it accepts, each member's kind and value, and the lines it leaves to the library.
TEST(Parser, EventLinesReadAsTheLibraryReadsThem) {
  // Lines with odd spacing and control whitespace, duplicate keys, integers at and past the 64-bit
  // bounds, exponents including an overflowing one, non-string values in string members, escapes
  // and a bad UTF-8 byte, nested results, and malformed numbers and JSON that both readers must
  // treat alike.
  const char* lines[] = {
      R"({"type":"file.done","ts":"2026-12-16T17:17:02.168Z","id":"1700000101:19951","chat":1700000101,"msg":19951,)"
      R"("name":"/tmp/dl/1700000101_19951_f.bin","file":"f.bin","size":256,"total":256,"done":256,"percent":100.00,)"
      R"("bps":256000.00,"speed":"250.00 KB/s"})",
      R"({})",
      R"(  { "type" : "file.add" , "size" : 0 , "eta" : -0 }  )",
      "{\t\"type\":\r\n\"x\"}",
      R"({"chat":-9223372036854775808,"msg":18446744073709551615,"size":18446744073709551616,"done":-9223372036854775809})",
      R"({"percent":1e2,"bps":-2.5E-3,"pct":0.1,"eta":1e400,"speed":12})",
      R"({"type":"file.add","type":"file.done"})",
      R"({"err":null,"reason":true,"name":false,"unknown":"x","other":[1,2],"more":{"a":1}})",
      R"({"type":"caf\u00e9","name":"a\"b","file":"tab\there"})",
      "{\"name\":\"caf\xc3\xa9\",\"file\":\"bad \xff byte\"}",
      R"({"type":"reply.export.summary","results":[{"json_path":" /a.json "},{"jsonPath":"/b.json"},{"x":1}]})",
      R"({"size":01})",
      R"({"size":1.})",
      R"({"size":.5})",
      R"({"size":-})",
      R"({"size":+1})",
      R"({"size":1e})",
      R"({"type":"x",})",
      R"({"type":"x"} trailing)",
      R"({"type":"x")",
      R"({"type" "x"})",
      R"({'type':'x'})",
      R"({"type":tru})",
      R"({"type":nul})",
      R"([1,2])",
      R"("text")",
      R"({"type":"x"}{"type":"y"})",
      "{\"type\":\"a\x7f\"}",
      R"({"type":"x","size":256,"total":256,"percent":99.999999999999999999})",
  };
  for (const char* text : lines) {
    SCOPED_TRACE(text);
    EventLine fast, library;
    // Both readers must accept or reject the same lines; only accepted lines are compared member
    // by member.
    bool a = readEventLine(text, fast), b = readEventLineWithLibrary(text, library);
    ASSERT_EQ(a, b);
    if (!a) continue;
    EXPECT_EQ(fast.replyPaths, library.replyPaths);
    // Every slot of v is compared, so a member one reader fills and the other leaves empty fails
    // on its kind.
    for (int f = 0; f < EventLine::kCount; ++f) {
      const EventLine::Value &x = fast.v[f], &y = library.v[f];
      SCOPED_TRACE(f);
      ASSERT_EQ(x.kind, y.kind);
      if (x.kind == EventLine::kInt) {
        EXPECT_EQ(x.i, y.i);
      }
      if (x.kind == EventLine::kUint) {
        EXPECT_EQ(x.u, y.u);
      }
      // Floats must match exactly, not within a tolerance, so the direct scan has to round long
      // mantissas such as 99.999999999999999999 as the library does.
      if (x.kind == EventLine::kFloat) {
        EXPECT_EQ(x.d, y.d);
      }
      if (x.kind == EventLine::kString) {
        EXPECT_EQ(x.s, y.s);
      }
    }
  }
}

TEST(Parser, OverallReplyAndOtherLines) {
  // A text speed parses by its unit, 1.5 MiB/s giving 1572864; an unknown unit such as TB/s reads
  // as 0 but the record is still delivered.
  Feed run;
  run.feed(
      R"({"type":"overall.progress","done":10,"total":100,"pct":10,"speed":"1.5 MiB/s","speed_hr":"1.5 MiB/s","speed_avg":5,"speed_avg_hr":"5 B/s","elapsed":7})");
  run.feed(R"({"type":"overall.progress","speed":"3 TB/s"})");
  run.feed(R"({"type":"overall.progress","speed":12.5,"done":"wrong"})");  // unreadable: no callback
  ASSERT_EQ(run.overall.size(), 2u);
  EXPECT_DOUBLE_EQ(run.overall[0].Speed, 1.5 * 1024 * 1024);
  EXPECT_EQ(run.overall[0].Done, 10);
  EXPECT_EQ(run.overall[0].Elapsed, 7);
  EXPECT_DOUBLE_EQ(run.overall[1].Speed, 0);

  // The export start becomes a progress record; the summary adds none but fills ReplyJSONFiles
  // with each result's path, trimmed, under either json_path or jsonPath, skipping the entry
  // without one and the bare number.
  run.feed(R"({"type":"reply.export.start","count":2})");
  run.feed(
      R"({"type":"reply.export.summary","results":[{"json_path":" /t/a.json "},{"jsonPath":"/t/b.json"},{"x":1},5]})");
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].Event, "reply.export.start");
  EXPECT_EQ(run.opts.ReplyJSONFiles, (std::vector<std::string>{"/t/a.json", "/t/b.json"}));

  // An unknown JSON type and wrongly typed members fall back to the text parser.
  run.feed(R"({"type":"something","note":"45%"})");
  run.feed(R"({"type":"file.progress","chat":"17","msg":1})");
  run.feed("{not json 12%");
  EXPECT_EQ(run.records.size(), 3u);  // the wrongly typed event has no percentage or speed
  // records[1] comes from the unknown type's line, whose 45% the text parser reads as file
  // progress; the third record is the "{not json 12%" line.
  EXPECT_EQ(run.records[1].Event, "file.progress");
}

// A "Name(chat):msg -> path" line keys on chat:msg and names the file by the part before the
// arrow; ANSI colour codes are stripped; a done! line without a percentage, a resource status line
// and plain chatter give nothing; a speed with no percentage gives progress -1.
TEST(Parser, TextLines) {
  struct Case {
    const char* line;
    bool record;
    const char* event;
    double progress;
    const char* filename;
    const char* msgKey;
    const char* speed;
    const char* eta;
  } cases[] = {
      {"Releases(1700000001):5 -> /d/a.bin 45.20% [#####.....] 1.50 MB/s ~ETA: 12s", true, "file.progress", 45.2,
       "Releases(1700000001):5", "1700000001:5", "1.50 MB/s", "12s"},
      {"Releases(1700000001):5 -> /d/a.bin done!", false, "", 0, "", "", "", ""},
      {"Downloading photo.jpg (2 MB) 10% [3.5s; 1 KB/s]", true, "file.progress", 10, "photo.jpg", "", "1 KB/s", "3.5s"},
      {"\x1b[32mmovie.mp4 77%\x1b[0m", true, "file.progress", 77, "movie.mp4", "", "", ""},
      {"CPU: 1.20% Memory: 12.30 MB Tasks: 2", false, "", 0, "", "", "", ""},
      {"connecting to the data center", false, "", 0, "", "", "", ""},
      {"x 2.5 GB/s", true, "file.progress", -1, "", "", "2.5 GB/s", ""},
  };
  for (auto& c : cases) {
    // A fresh Feed per row keeps one row's last name and counts out of the next.
    Feed run;
    run.feed(c.line);
    ASSERT_EQ(run.records.size(), c.record ? 1u : 0u) << c.line;
    if (!c.record) continue;
    const ProgressInfo& p = run.records[0];
    EXPECT_EQ(p.Event, c.event) << c.line;
    EXPECT_DOUBLE_EQ(p.Progress, c.progress) << c.line;
    EXPECT_EQ(p.Filename, c.filename) << c.line;
    EXPECT_EQ(p.MsgKey, c.msgKey) << c.line;
    EXPECT_EQ(p.Speed, c.speed) << c.line;
    EXPECT_EQ(p.ETA, c.eta) << c.line;
  }
  // A done! line with a percentage finishes and counts; a logged line repeated at once is dropped.
  Feed run(3);
  // The key 17:1 comes from "T(17):1".
  run.feed("T(17):1 -> /d/a 100% done!");
  run.feed("T(17):1 -> /d/a 100% done!");
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].Event, "file.done");
  EXPECT_DOUBLE_EQ(run.records[0].Progress, 100);
  EXPECT_EQ(run.records[0].CurrentFile, 1);
  EXPECT_EQ(run.records[0].MsgKey, "17:1");
}

TEST(Parser, StopAfterExpectedFiles) {
  // Ten files in total, three expected, stop after them: the repeated msg 1 counts once, so after
  // msg 2 only two distinct files are done and the stop is still open.
  Feed run(10, 3, true);
  for (int msg : {1, 1, 2, 3, 4}) {
    run.feed(R"({"type":"file.done","chat":5,"msg":)" + std::to_string(msg) + "}");
    if (msg == 2) {
      EXPECT_FALSE(run.stop->closed());
    }
  }
  EXPECT_TRUE(run.stop->closed());
  EXPECT_TRUE(run.handler->stopped());
  // Every fed line, the repeat and the one after the stop included, still produced a record.
  EXPECT_EQ(run.records.size(), 5u);
  EXPECT_EQ(run.records[3].CurrentFile, 3);  // the third distinct file is delivered before the stop

  Feed never(0, 0, true);  // no expected count and no input files: never stops by itself
  never.feed(R"({"type":"file.done","chat":5,"msg":1})");
  EXPECT_FALSE(never.stop->closed());
}

TEST(Parser, Helpers) {
  // 0 gives an empty text; 1536 is 1.5 KiB, "1.50 KB/s"; GB is the top unit, so 5 TiB/s reads
  // 5120.00 GB/s.
  EXPECT_EQ(humanRate(0), "");
  EXPECT_EQ(humanRate(1536), "1.50 KB/s");
  EXPECT_EQ(humanRate(5.0 * 1024 * 1024 * 1024 * 1024), "5120.00 GB/s");
  for (double absurd : {1e80, 1e300, 1.7976931348623157e308})  // never cut before the unit
    EXPECT_EQ(humanRate(absurd).substr(humanRate(absurd).size() - 5), " GB/s") << absurd;
  // Rounding as printf's "%.2f" does it, halfway cases and huge rates included.
  for (double v : {0.005, 0.015, 1.005, 2.675, 1023.995, 1023.994999, 1048575.0, 1e20, 1e80, 1e300}) {
    // The expected text repeats the unit choice and lets snprintf round, so humanRate must match
    // it where the decimal looks halfway: 2.675 is stored just below that value and prints 2.67,
    // and 1048575 is just under 1024 KB/s, which prints 1024.00 KB/s because the unit is picked
    // before rounding.
    double x = v;
    const char* units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
    int u = 0;
    while (x >= 1024 && u < 3) x /= 1024, ++u;
    // 400 bytes hold the widest case: 1e300 B/s is about 9.3e290 GB/s, a 291-digit integer part.
    char want[400];
    std::snprintf(want, sizeof want, "%.2f %s", x, units[u]);
    EXPECT_EQ(humanRate(v), want) << v;
  }
  // Zero prints as "--"; larger values drop leading zero units, so 3725 is 1h2m5s and 59 is 59s.
  EXPECT_EQ(formatDurationSeconds(0), "--");
  EXPECT_EQ(formatDurationSeconds(3725), "1h2m5s");
  EXPECT_EQ(formatDurationSeconds(61), "1m1s");
  EXPECT_EQ(formatDurationSeconds(59), "59s");
  // Escape sequences and control characters, CR, LF, tab and DEL included, are removed.
  EXPECT_EQ(removeANSI("\x1b[1;31mred\x1b[0m\r\n\tx\x7f"), "redx");
  // An id keys on its first two colon-separated parts and needs at least two; free text keys on
  // "(chat):msg".
  EXPECT_EQ(parseMsgKeyFromID("1:2:3"), "1:2");
  EXPECT_EQ(parseMsgKeyFromID("12"), "");
  EXPECT_EQ(extractMsgKey("a (12):34 ->"), "12:34");
  // -1 marks no percentage; KiB counts 1024, and an unknown unit such as TB gives 0.
  EXPECT_DOUBLE_EQ(extractPercent("no pct"), -1);
  EXPECT_DOUBLE_EQ(parseSpeedText("1 KiB/s"), 1024);
  EXPECT_DOUBLE_EQ(parseSpeedText("3 TB/s"), 0);
  // Long log text is cut to 4000 characters and marked as truncated.
  EXPECT_EQ(compactForLog(std::string(5000, 'a')).size(), 4000u + std::string("...(truncated)").size());
}

// An Error line wins over an error member inside a progress event, the first of two Error lines is
// kept, a fatal event's error is trimmed, a bare rpc error line counts, chatter gives nothing, and
// a 406-character line is cut to 300 characters before the marker.
TEST(Parser, ErrorSummary) {
  struct Case {
    std::string output;
    std::string summary;
  } cases[] = {
      {"", ""},
      {"{\"type\":\"file.progress\",\"error\":\"x failed\"}\nError: rpc error code 420: FLOOD_WAIT_30\n",
       "Error: rpc error code 420: FLOOD_WAIT_30"},
      {"Error: dial tcp: connection failed\nError: dial tcp: connection failed again\n",
       "Error: dial tcp: connection failed"},
      {"{\"type\":\"fatal\",\"error\":\" CHANNEL_PRIVATE \"}", "CHANNEL_PRIVATE"},
      {"rpc error code 400: FILE_REFERENCE_EXPIRED", "rpc error code 400: FILE_REFERENCE_EXPIRED"},
      {"just talking\n", ""},
      {"error " + std::string(400, 'x'), "error " + std::string(294, 'x') + "...(truncated)"},
  };
  for (auto& c : cases) EXPECT_EQ(extractErrorSummary(c.output), c.summary) << c.output;
}

TEST(Parser, LineWriterSplitsLines) {
  std::vector<std::string> lines;
  LineWriter w([&](const std::string& l) { lines.push_back(l); });
  // CRLF and a lone CR both end a line; "c" has no ending yet, so it waits for the next write,
  // while raw keeps the bytes as written.
  w.Write("a\r\nb\rc");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(w.raw(), "a\r\nb\rc");
  w.Write("d\n");
  EXPECT_EQ(lines.back(), "cd");
  // A line over three writes, a CRLF split between two, empty lines.
  lines.clear();
  w.Write("ef");
  w.Write("g");
  // A CR ending one write and the LF starting the next close one line, not two, and no empty line
  // is handed on.
  w.Write("h\r");
  w.Write("\n\n\ni\nj");
  EXPECT_EQ(lines, (std::vector<std::string>{"efgh", "i"}));
  w.Write("\n");
  EXPECT_EQ(lines.back(), "j");
}

// A writer that keeps only the last lines within its limit still hands every line on whole.
TEST(Parser, LineWriterKeepsTheLastLinesWithinItsLimit) {
  std::vector<std::string> lines;
  LineWriter w([&](const std::string& l) { lines.push_back(l); }, 10);
  w.Write("one\ntwo\n");
  EXPECT_EQ(w.raw(), "one\ntwo\n");
  // The bytes "one\ntwo\nthree\nfour\n" are 19; the last 10 start inside "three", so only "four\n"
  // is kept.
  w.Write("three\nfour\n");
  EXPECT_EQ(w.raw(), "four\n");  // "three" began before the last 10 bytes
  w.Write("five\r\nsix\n");
  EXPECT_EQ(w.raw(), "five\r\nsix\n");  // "four" ended just before the last 10 bytes
  std::string longLine(30, 'x');
  // A line longer than the limit keeps only its last 10 bytes, nine x and the newline.
  w.Write(longLine + "\n");
  EXPECT_EQ(w.raw(), std::string(9, 'x') + "\n");  // the end of one long line
  for (int i = 0; i < 1000; ++i) w.Write("line " + std::to_string(i) + "\n");
  EXPECT_EQ(w.raw(), "line 999\n");
  EXPECT_EQ(lines.size(), 1007u);
  EXPECT_EQ(lines[6], longLine);
}

// The engine's failure texts as the stand-in and Telegram word them, each with the reason it gives.
TEST(EngineReason, WordsGiveTheirKeyKindAndValues) {
  // values is JSON so each case states exactly which arguments a reason carries, no more.
  struct Case {
    const char* words;
    ReasonKind kind;
    const char* key;
    const char* values;  // the key's values as JSON, "detail" included
  };
  const Case cases[] = {
      {"Error: rpc error code 400: CHANNEL_PRIVATE", ReasonKind::ChatRefused, "common:errors.chat_private",
       R"j({"detail":"rpc error code 400: CHANNEL_PRIVATE"})j"},
      {"get result from 1700000001: rpc error code 400: CHAT_ID_INVALID", ReasonKind::ChatRefused,
       "common:errors.chat_not_found",
       R"j({"chat":"1700000001","detail":"get result from 1700000001: rpc error code 400: CHAT_ID_INVALID"})j"},
      {"rpc error code 400: USERNAME_NOT_OCCUPIED (nosuchchat)", ReasonKind::ChatRefused,
       "common:errors.chat_not_found",
       R"j({"chat":"nosuchchat","detail":"rpc error code 400: USERNAME_NOT_OCCUPIED (nosuchchat)"})j"},
      {"rpc error code 400: PEER_ID_INVALID", ReasonKind::ChatRefused, "common:errors.chat_not_found",
       R"j({"chat":"","detail":"rpc error code 400: PEER_ID_INVALID"})j"},
      {"rpc error code 400: USER_BANNED_IN_CHANNEL", ReasonKind::ChatRefused, "common:errors.chat_banned",
       R"j({"detail":"rpc error code 400: USER_BANNED_IN_CHANNEL"})j"},
      {"rpc error code 403: CHAT_FORBIDDEN", ReasonKind::ChatRefused, "common:errors.chat_forbidden",
       R"j({"detail":"rpc error code 403: CHAT_FORBIDDEN"})j"},
      {"exit status 1: rpc error code 420: FLOOD_WAIT_30", ReasonKind::Passes, "common:errors.flood_wait",
       R"j({"detail":"exit status 1: rpc error code 420: FLOOD_WAIT_30","seconds":30})j"},
      {"get message 7: rpc error code 400: MSG_ID_INVALID (message_id=7)", ReasonKind::Item,
       "common:errors.message_deleted",
       R"j({"detail":"get message 7: rpc error code 400: MSG_ID_INVALID (message_id=7)","message":"7"})j"},
      {"no permission to download media of message 4", ReasonKind::Item, "common:errors.file_no_permission",
       R"j({"detail":"no permission to download media of message 4"})j"},
      {"rpc error code 401: AUTH_KEY_UNREGISTERED: not authorized, please login first", ReasonKind::Account,
       "common:errors.account_signed_out",
       R"j({"detail":"rpc error code 401: AUTH_KEY_UNREGISTERED: not authorized, please login first"})j"},
      {"Error: 2FA password required (SESSION_PASSWORD_NEEDED)", ReasonKind::SignIn, "common:errors.password_required",
       R"j({"detail":"2FA password required (SESSION_PASSWORD_NEEDED)"})j"},
      {"Error: rpc error code 400: PHONE_CODE_INVALID", ReasonKind::SignIn, "common:errors.phone_code_invalid",
       R"j({"detail":"rpc error code 400: PHONE_CODE_INVALID"})j"},
      {"dial tcp 149.154.167.50:443: i/o timeout", ReasonKind::Passes, "common:errors.network_error",
       R"j({"detail":"dial tcp 149.154.167.50:443: i/o timeout"})j"},
      {"dial tcp 149.154.167.50:443: connect: connection refused", ReasonKind::Passes, "common:errors.network_error",
       R"j({"detail":"dial tcp 149.154.167.50:443: connect: connection refused"})j"},
      {"context deadline exceeded", ReasonKind::Passes, "common:errors.engine_timeout",
       R"j({"detail":"context deadline exceeded"})j"},
      {"open session: current database is used by another process", ReasonKind::Passes, "common:errors.storage_busy",
       R"j({"detail":"open session: current database is used by another process"})j"},
      // The last Error line is the engine's report; what came before it is not the reason.
      {"downloading...\nError: rpc error code 400: CHANNEL_PRIVATE\n", ReasonKind::ChatRefused,
       "common:errors.chat_private", R"j({"detail":"rpc error code 400: CHANNEL_PRIVATE"})j"},
      {"Error: no folder given (-d)", ReasonKind::SignIn, "common:errors.telegram_desktop_not_found_action",
       R"j({"detail":"no folder given (-d)"})j"},
      {"Error: invalid passcode", ReasonKind::SignIn, "common:errors.desktop_passcode_invalid",
       R"j({"detail":"invalid passcode"})j"},
      // An RPC error the table does not know still reads as Telegram's refusal, never as its words alone.
      {"Error: rpc error code 400: BRAND_NEW_ERROR", ReasonKind::Unknown, "common:errors.telegram_refused",
       R"j({"code":"400","detail":"rpc error code 400: BRAND_NEW_ERROR","type":"BRAND_NEW_ERROR"})j"},
      // Words the table does not know, and upper-case words that are no RPC type.
      {"unexpected failure: SOMETHING_ELSE", ReasonKind::Unknown, "",
       R"j({"detail":"unexpected failure: SOMETHING_ELSE"})j"},
      {"", ReasonKind::Unknown, "", "{}"},
  };
  // detail is the words with a leading "Error: " removed, or the whole text otherwise, "exit
  // status 1: " included; a chat, message number or wait is pulled out where the words carry one,
  // PEER_ID_INVALID giving an empty chat, FLOOD_WAIT_30 giving seconds as the number 30 and the
  // message staying the string "7". Empty words give Unknown with no key and no args at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    EngineReason r = engineReason(c.words);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.args, nlohmann::json::parse(c.values));
  }
}

TEST(EngineReason, MessageFallsBackToTheGivenKeyWithTheWords) {
  // message() uses the reason's own key when it has one, else the key passed in, with the detail
  // as arguments; with neither, the result is empty.
  EXPECT_EQ(engineReason("rpc error code 420: FLOOD_WAIT_5").message("common:errors.download_failed"),
            R"j({"args":{"detail":"rpc error code 420: FLOOD_WAIT_5","seconds":5},"key":"common:errors.flood_wait"})j");
  EXPECT_EQ(engineReason("Error: unexpected failure").message("common:errors.download_failed"),
            R"j({"args":{"detail":"unexpected failure"},"key":"common:errors.download_failed"})j");
  EXPECT_EQ(engineReason("unexpected failure").message(), "");
}

// A failed engine command's error: the reason's key when the words name one (a reason, which another
// message carries whole), else the command's own key with the words as its detail.
TEST(EngineReason, EngineErrorKeysTheWordsOrFallsBack) {
  // exit1 is the command's own failure, kept as the cause in every case.
  Err exit1 = makeError("exit status 1");
  struct Case {
    const char* words;
    const char* text;     // the error's text
    const char* argText;  // what it lends another message
  } cases[] = {
      {"Error: rpc error code 400: CHANNEL_PRIVATE\n",
       R"j({"args":{"detail":"rpc error code 400: CHANNEL_PRIVATE"},"key":"common:errors.chat_private"})j",
       R"j({"args":{"detail":"rpc error code 400: CHANNEL_PRIVATE"},"key":"common:errors.chat_private"})j"},
      {"Error: something odd happened\n",
       R"j({"args":{"detail":"something odd happened"},"key":"common:errors.export_failed_detail"})j",
       "something odd happened"},
      {"", R"j({"args":{"detail":"exit status 1"},"key":"common:errors.export_failed_detail"})j", "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // Known words give the reason's message both as the text and as what it lends; unknown words
    // lend only their detail, and with no words at all the cause's text becomes the detail.
    Err e = engineError("common:errors.export_failed_detail", c.words, exit1);
    EXPECT_EQ(errText(e), c.text);
    EXPECT_EQ(i18nmsg::ArgText(e), c.argText);
    EXPECT_EQ(e->cause(), exit1);
  }
}
