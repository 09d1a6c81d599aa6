// Every item is the message it names, against the stand-in engine: links of chats whose message ids
// overlap, a link given twice, a chat that refuses the account among good ones, a file the engine
// reports done that is not on disk, two accounts' runs into one folder, an account removed from a
// shared task, a deleted message before a run that pauses. Each case of the table says what it must
// give; after each, every item's file is compared with its own message's bytes and every item that
// did not succeed must carry its own reason.
//
// FERRY_IDENTITY_ITEMS sets the number of links per chat (default 12); every case prints its figures.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <re2/re2.h>

#include "core/db/settings.h"
#include "core/i18nmsg/i18nmsg.h"
#include "core/purge.h"
#include "tests/downloads/channel_world.h"
#include "tests/downloads/fault_fixture.h"
#include "tests/support/expect_ok.h"

using namespace ferry;
using namespace ferry::testing;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kAlpha = 1700000201, kBravo = 1700000202, kHidden = 1700000203;

int linksPerChat() {
  const char* v = std::getenv("FERRY_IDENTITY_ITEMS");
  int n = v ? std::atoi(v) : 0;
  return n >= 6 ? n : 12;
}

// What a case gives: items by outcome, items whose file is another message's, items that did not
// succeed without a reason of their own, engine download runs, the task's status and error key.
struct Outcome {
  int64_t completed = 0, failed = 0, wrongFile = 0, noReason = 0;  // completed -1: not counted by the case
  int64_t runs = -1;                                               // -1: not counted by the case
  std::string status;
  std::string reason;  // the message key of the task's or the failed items' reason ("" none)
};

class Identity;

struct Case {
  const char* name;
  const char* today;  // what the program did before
  std::function<Outcome(Identity& t)> run;
  std::function<Outcome(int n)> expected;
};

class Identity : public FaultFixture {
 protected:
  void SetUp() override {
    FaultFixture::SetUp();
    n = linksPerChat();
    chatOfName = {{"alpha", kAlpha}, {"bravo", kBravo}};
  }

 public:
  // What the cases of the table reach.
  using CtlFixture::gate, CtlFixture::gateReached, CtlFixture::openGate, CtlFixture::startBatch, CtlFixture::seedTask,
      CtlFixture::commands, CtlFixture::record;
  using DbFixture::count, DbFixture::item, DbFixture::task, DbFixture::taskCol, DbFixture::text, DbFixture::db;
  using EngineFixture::call, EngineFixture::signIn, EngineFixture::waitDone, EngineFixture::waitFor,
      EngineFixture::enginesOfHome;

  int n = 0;
  std::map<std::string, int64_t> chatOfName;  // usernames the world gives, lower case

  std::string folder() { return home_ + "/dl"; }
  std::string homePath(const std::string& name) { return home_ + "/" + name; }
  json worldNow() { return json::parse(std::ifstream(homePath("world.json"))); }
  // The world as the next engine command reads it.
  void rewriteWorld(const json& w) { std::ofstream(homePath("world.json")) << w.dump(); }
  static void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
  }

  // A channel of n generated files, messages 1..n; `who`: the accounts that see it (none: all).
  static json chat(int64_t id, const std::string& user, int count, json who = nullptr) {
    json c = genChat(id, user, count);
    if (user.empty()) c.erase("username");
    if (!who.is_null()) c["accounts"] = who;
    return c;
  }
  // The world: alpha and bravo (messages 1..n each), a private channel no account sees, more chats
  // and failures as given.
  void identityWorld(json more = json::array(), json failures = json::array(), json controls = json::object()) {
    json chats = {chat(kAlpha, "alpha", n), chat(kBravo, "bravo", n), chat(kHidden, "", n, json::array())};
    for (auto& c : more) chats.push_back(c);
    controls["record_file"] = record();
    world({{"chats", chats}, {"failures", failures}, {"controls", controls}});
  }
  std::vector<std::string> links(const std::string& chat, int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; i++) out.push_back("https://t.me/" + chat + "/" + std::to_string(i));
    return out;
  }
  std::string manual(const std::vector<std::string>& urls, const std::string& ns = "ns1") {
    json r = call("Download", {{"namespace", ns}, {"urls", urls}});
    EXPECT_TRUE(r["success"]) << r;
    return r.value("taskId", "");
  }
  int64_t runs() { return int64_t(commands("download").size()); }
  // A manual download of the groups of links, one after another, run to its end: its outcome and runs.
  Outcome manualOutcome(const std::vector<std::vector<std::string>>& groups) {
    std::vector<std::string> urls;
    for (const auto& g : groups) append(urls, g);
    std::string id = manual(urls);
    waitDone(id);
    Outcome o = outcome(id);
    o.runs = runs();
    return o;
  }

  // The chat a stored item truly names: its link's chat (by the world's usernames), else its dialog id.
  int64_t trueChat(const std::string& url, int64_t dialog) {
    static const RE2 kC(R"(t\.me/c/(\d+)/)"), kUser(R"(t\.me/([A-Za-z0-9_]+)/)");
    std::string part;
    if (RE2::PartialMatch(url, kC, &part)) return std::stoll(part);
    if (RE2::PartialMatch(url, kUser, &part)) {
      std::transform(part.begin(), part.end(), part.begin(), ::tolower);
      auto it = chatOfName.find(part);
      return it == chatOfName.end() ? 0 : it->second;
    }
    return dialog;
  }

  // The items as they stand: every finished item's file holds its own message's bytes (two items
  // of one message may share one file), no partial file is left, and every item that did not
  // succeed carries a reason of its own. `taskId` "": every item.
  Outcome measure(const std::string& taskId = "") {
    Outcome o;
    std::vector<database::Row> rows;
    EXPECT_OK(db->query(
        "SELECT id, url, dialog_id, message_id, status, saved_path, COALESCE(error, '') AS error FROM download_items" +
            std::string(taskId.empty() ? "" : " WHERE task_id = ?") + " ORDER BY dialog_id, message_id, id",
        taskId.empty() ? std::vector<database::Value>{} : std::vector<database::Value>{taskId}, rows));
    for (auto& r : rows) {
      std::string status = r.text("status");
      int64_t chat = trueChat(r.text("url"), r.integer("dialog_id")), msg = r.integer("message_id");
      if (status == "completed" || status == "exists") {
        o.completed++;
        if (!hasEngineBytes(r.text("saved_path"), chat, msg, kSize)) {
          o.wrongFile++;
          ADD_FAILURE() << "item " << r.integer("id") << " (" << chat << ":" << msg << ") " << r.text("saved_path");
        }
      } else if (status != "waiting" && status != "downloading") {
        if (status == "failed") o.failed++;
        if (r.text("error").empty() && status != "cancelled") o.noReason++;
        if (o.reason.empty() && !r.text("error").empty()) o.reason = keyOf(r.text("error"));
      }
    }
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(folder(), ec)) EXPECT_NE(e.path().extension(), ".part") << e.path();
    return o;
  }
  static std::string keyOf(const std::string& message) {
    json j = json::parse(message, nullptr, false);
    return j.is_object() ? j.value("key", message) : message;
  }
  // The case's outcome: the items' figures, the task's status and, unless the items said it, its reason.
  Outcome outcome(const std::string& taskId, const std::string& itemsOf = "") {
    Outcome o = measure(itemsOf);
    o.status = taskCol(taskId, "status");
    std::string err = taskCol(taskId, "error");
    if (o.reason.empty() && !err.empty()) o.reason = keyOf(err);
    return o;
  }
  std::string resumeAll() {
    json r = call("ResumeAllDownloads", json::object());
    EXPECT_TRUE(r["success"]) << r;
    std::string id = r.value("taskId", "");
    if (!id.empty()) waitDone(id);
    return id;
  }
  // A copy of the engine behind a script that lies once about the files it reports done: it removes
  // the file of each message key in `missing` and cuts the file of each in `half` to half its size
  // before the report reaches the program.
  void lyingEngine(const std::vector<std::string>& missing, const std::vector<std::string>& half) {
    std::string path = home_ + "/bin/tdl-liar";
    fs::create_directories(home_ + "/bin");
    auto list = [](const std::vector<std::string>& keys) {
      std::string s = " ";
      for (const auto& k : keys) s += k + " ";
      return s;
    };
    std::ofstream out(path);
    out << "#!/bin/bash\n"
           "\""
        << FERRY_TEST_ENGINE << "\" \"$@\" | awk -v home=\"$HOME\" -v missing='" << list(missing) << "' -v half='"
        << list(half) << R"(' '
/"type":"file.done"/ {
  if (match($0, /"id":"[0-9]+:[0-9]+"/)) {
    key = substr($0, RSTART + 6, RLENGTH - 7)
    if (match($0, /"name":"[^"]*"/)) {
      name = substr($0, RSTART + 8, RLENGTH - 9)
      mark = home "/lied-" key
      if ((getline seen < mark) <= 0) {
        if (index(missing, " " key " ")) { system("rm -f \"" name "\""); print "" > mark; close(mark) }
        if (index(half, " " key " ")) { system("truncate -s 2048 \"" name "\""); print "" > mark; close(mark) }
      }
      close(mark)
    }
  }
}
{ print; fflush() }'
exit ${PIPESTATUS[0]}
)";
    out.close();
    ::chmod(path.c_str(), 0755);
    useEngine(path);
  }
};

// The many-chats case: FERRY_IDENTITY_CHATS chats (default 20, 4 links each; else 20 links each), one
// in ten unknown.
struct ManyChats {
  int chats, per, unknown;
};
ManyChats manyChats() {
  const char* v = std::getenv("FERRY_IDENTITY_CHATS");
  int chats = v && std::atoi(v) >= 10 ? std::atoi(v) : 20, per = v ? 20 : 4;
  return {chats, per, (chats + 5) / 10};  // c % 10 == 5
}

std::string key(int64_t chat, int msg) { return std::to_string(chat) + ":" + std::to_string(msg); }

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"links of two chats with the same message ids",
       "n completed with the other chat's file, n failed without a reason",
       [](Identity& t) {
         t.identityWorld();
         t.signIn("ns1");
         return t.manualOutcome({t.links("alpha", 1, t.n), t.links("bravo", 1, t.n)});
       },
       [](int n) { return Outcome{2 * n, 0, 0, 0, 2, "completed", ""}; }},
      {"one chat as t.me/c/<id> and by its name, beside bravo's same ids",
       "items of one message in two forms and bravo's items mixed up",
       [](Identity& t) {
         t.identityWorld();
         t.signIn("ns1");
         return t.manualOutcome(
             {t.links("c/" + std::to_string(kAlpha), 1, t.n), t.links("alpha", 1, t.n / 2), t.links("bravo", 1, t.n)});
       },
       [](int n) { return Outcome{2 * n + n / 2, 0, 0, 0, 2, "completed", ""}; }},
      {"an interrupted download of both chats, then resume all",
       "resume all leaves every item pointing at the other chat's file",
       [](Identity& t) {
         t.identityWorld(json::array(), json::array(), {{"gate_after", t.n / 2}, {"gate_file", t.gate()}});
         t.signIn("ns1");
         auto urls = t.links("alpha", 1, t.n), b = t.links("bravo", 1, t.n);
         urls.insert(urls.end(), b.begin(), b.end());
         std::string id = t.manual(urls);
         EXPECT_TRUE(t.gateReached());
         for (pid_t p : t.enginesOfHome()) ::kill(p, SIGKILL);
         EXPECT_EQ(t.waitDone(id), "paused");
         t.openGate();
         std::string rec = t.resumeAll();
         return t.outcome(rec, "");
       },
       [](int n) { return Outcome{2 * n, 0, 0, 0, -1, "completed", ""}; }},
      {"a failed line of a pair resumed alone", "both items of the pair name one file",
       [](Identity& t) {
         t.identityWorld(json::array(), {{{"kind", "unknown"},
                                          {"command", "download"},
                                          {"chat", kBravo},
                                          {"message", 1},
                                          {"fatal", false},
                                          {"times", 1}}});
         t.signIn("ns1");
         std::string id = t.manual({"https://t.me/alpha/1", "https://t.me/bravo/1"});
         EXPECT_EQ(t.waitDone(id), "completed_with_failures");
         int64_t bad = t.count("SELECT id FROM download_items WHERE task_id = ? AND status = 'failed'", {id});
         EXPECT_EQ(t.keyOf(t.text("SELECT error FROM download_items WHERE id = ?", {bad})),
                   "common:errors.telegram_internal");
         EXPECT_TRUE(t.call("ResumeDownloadItem", {{"id", bad}})["success"]);
         EXPECT_TRUE(
             t.waitFor([&] { return t.text("SELECT status FROM download_items WHERE id = ?", {bad}) == "completed"; }));
         t.waitDone(id);
         return t.measure(id);  // the task keeps its tally: a single item changes only the item
       },
       [](int) { return Outcome{2, 0, 0, 0, -1, "", ""}; }},
      {"the same link given twice", "the repeated lines fail without a reason",
       [](Identity& t) {
         t.identityWorld();
         t.signIn("ns1");
         return t.manualOutcome({t.links("alpha", 1, t.n), t.links("alpha", 1, t.n / 2)});
       },
       [](int n) { return Outcome{n + n / 2, 0, 0, 0, 1, "completed", ""}; }},
      {"5 links of a private channel among good ones", "nothing downloaded, the task paused for good",
       [](Identity& t) {
         t.identityWorld();
         t.signIn("ns1");
         Outcome o = t.manualOutcome({t.links("alpha", 1, t.n / 2), t.links("c/" + std::to_string(kHidden), 1, 5),
                                      t.links("alpha", t.n / 2 + 1, t.n)});
         EXPECT_EQ(t.call("ResumeAllDownloads", json::object())["message"], i18nmsg::Key("messages.no_content"));
         return o;
       },
       [](int n) { return Outcome{n, 5, 0, 0, 3, "completed_with_failures", "common:errors.chat_private"}; }},
      {"links of many chats, one in ten unknown", "one engine run per chat",
       [](Identity& t) {
         ManyChats m = manyChats();
         json more = json::array();
         std::vector<std::vector<std::string>> groups;
         for (int c = 1; c <= m.chats; c++) {
           std::string name = "chat" + std::to_string(c);
           int64_t id = 1700001000 + c;
           // One in ten is no chat at all: by a name no one has, or by an id no chat has.
           bool unknown = c % 10 == 5, byName = unknown ? (c / 10) % 2 == 0 : c % 2 == 1;
           if (unknown) name = "nosuch" + std::to_string(c), id = 1700009000 + c;
           if (!unknown) more.push_back(Identity::chat(id, name, m.per)), t.chatOfName[name] = id;
           // The others half by name, half as t.me/c/<id>.
           groups.push_back(t.links(byName ? name : "c/" + std::to_string(id), 1, m.per));
         }
         t.identityWorld(more);
         t.signIn("ns1");
         auto t0 = std::chrono::steady_clock::now();
         Outcome o = t.manualOutcome(groups);
         std::printf(
             "        %d links over %d chats: %lld ms\n", m.chats * m.per, m.chats,
             (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                 .count());
         return o;
       },
       // One run per unknown chat (the engine names it), and a few that download: the names of chats
       // whose message ids are the same are learned a few at a time.
       [](int) {
         ManyChats m = manyChats();
         return Outcome{
             (m.chats - m.unknown) * m.per, m.unknown * m.per, 0, 0, m.unknown + 4, "completed_with_failures",
             "common:errors.chat_not_found"};
       }},
      {"a batch of a chat that refuses the account", "paused for good; every resume all makes one more task",
       [](Identity& t) {
         t.identityWorld(json::array(), {{{"kind", "channel_private"}, {"command", "download"}, {"chat", kAlpha}}});
         int64_t a = t.signIn("ns1");
         std::string id = t.startBatch(a, kAlpha);
         t.waitDone(id);
         EXPECT_EQ(t.call("ResumeAllDownloads", json::object())["message"], i18nmsg::Key("messages.no_content"));
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM download_tasks WHERE type = 'recovery'"), 0);
         return t.outcome(id);
       },
       [](int n) { return Outcome{0, n, 0, 0, -1, "failed", "common:errors.chat_private"}; }},
      {"file.done for a missing and a half file (batch), then each resumed",
       "completed for good with no file or half of it",
       [](Identity& t) {
         t.identityWorld();
         int64_t a = t.signIn("ns1");
         t.lyingEngine({key(kAlpha, 2)}, {key(kAlpha, 3)});
         std::string id = t.startBatch(a, kAlpha);
         EXPECT_EQ(t.waitDone(id), "completed_with_failures");
         Outcome before = t.outcome(id);
         EXPECT_EQ(before.failed, 2);
         EXPECT_EQ(t.keyOf(t.text("SELECT error FROM download_items WHERE task_id = ? AND message_id = 2", {id})),
                   "common:errors.file_missing");
         EXPECT_EQ(t.keyOf(t.text("SELECT error FROM download_items WHERE task_id = ? AND message_id = 3", {id})),
                   "common:errors.file_size_mismatch");
         for (int m : {2, 3}) {
           int64_t item = t.count("SELECT id FROM download_items WHERE task_id = ? AND message_id = ?", {id, m});
           EXPECT_TRUE(t.call("ResumeDownloadItem", {{"id", item}})["success"]);
           EXPECT_TRUE(t.waitFor(
               [&] { return t.text("SELECT status FROM download_items WHERE id = ?", {item}) == "completed"; }));
         }
         t.waitDone(id);
         Outcome o = t.outcome(id);
         o.status = before.status, o.reason = before.reason;
         return o;
       },
       [](int n) { return Outcome{n, 0, 0, 0, -1, "completed_with_failures", "common:errors.file_missing"}; }},
      {"file.done for a missing file (manual), then resumed alone", "completed for good without its file",
       [](Identity& t) {
         t.identityWorld();
         t.signIn("ns1");
         t.lyingEngine({key(kBravo, 1)}, {});
         std::string id = t.manual({"https://t.me/alpha/1", "https://t.me/bravo/1"});
         EXPECT_EQ(t.waitDone(id), "completed_with_failures");
         EXPECT_EQ(t.keyOf(t.text("SELECT error FROM download_items WHERE task_id = ? AND status = 'failed'", {id})),
                   "common:errors.file_missing");
         int64_t bad = t.count("SELECT id FROM download_items WHERE task_id = ? AND status = 'failed'", {id});
         EXPECT_TRUE(t.call("ResumeDownloadItem", {{"id", bad}})["success"]);
         EXPECT_TRUE(
             t.waitFor([&] { return t.text("SELECT status FROM download_items WHERE id = ?", {bad}) == "completed"; }));
         t.waitDone(id);
         return t.measure(id);
       },
       [](int) { return Outcome{2, 0, 0, 0, -1, "", ""}; }},
      {"two accounts' paused batches of one chat into one folder, one resume all",
       "both engines write the same files at once: items fail with \"save ...: No such file or directory\"",
       [](Identity& t) {
         t.identityWorld(json::array(), json::array(), json::object());
         json w = t.worldNow();
         w["speed"] = "200KB/s";  // both accounts' runs overlap
         t.rewriteWorld(w);
         int64_t a = t.signIn("ns1"), b = t.signIn("ns2");
         t.seedTask("A", a, kAlpha, t.n, "paused");
         t.seedTask("B", b, kAlpha, t.n, "paused");
         std::string rec = t.resumeAll();
         Outcome o = t.outcome(rec, "");
         return o;
       },
       [](int n) { return Outcome{2 * n, 0, 0, 0, -1, "completed", ""}; }},
      {"one account's batch of a chat beside another's recovery of it, one folder",
       "both engines write the same files at once",
       [](Identity& t) {
         t.identityWorld();
         json w = t.worldNow();
         w["speed"] = "200KB/s";  // the runs overlap
         t.rewriteWorld(w);
         int64_t a = t.signIn("ns1"), b = t.signIn("ns2");
         t.seedTask("B", b, kAlpha, t.n, "paused");
         json r = t.call("ResumeAllDownloads", json::object());
         EXPECT_TRUE(r["success"]) << r;
         std::string batch = t.startBatch(a, kAlpha);
         EXPECT_EQ(t.waitDone(r.value("taskId", "")), "completed");
         EXPECT_EQ(t.waitDone(batch), "completed");
         return t.outcome(batch, "");
       },
       [](int n) { return Outcome{2 * n, 0, 0, 0, -1, "completed", ""}; }},
      {"an account removed from a recovery task it shared", "the task keeps the counters of the items it lost",
       [](Identity& t) {
         t.identityWorld();
         int64_t a = t.signIn("ns1"), b = t.signIn("ns2");
         t.task("R", a, "paused", "recovery");
         for (int m = 1; m <= 10; m++) t.item("R", a, kAlpha, m, m <= 4 ? "completed" : "paused");
         for (int m = 1; m <= 10; m++) t.item("R", b, kBravo, m, m <= 7 ? "completed" : "paused");
         recalcDownloadTaskCounters(t.db, "R");
         EXPECT_TRUE(t.call("DeleteAccount", {{"namespace", "ns2"}})["success"]);
         Outcome o;
         o.completed = std::stoll(t.taskCol("R", "downloaded_files"));
         o.failed = std::stoll(t.taskCol("R", "total_files"));
         // An account row gone without its data (a sign-out), repaired at the next start.
         int64_t c = t.signIn("ns3");
         for (int m = 11; m <= 15; m++) t.item("R", c, kAlpha, m, "completed");
         recalcDownloadTaskCounters(t.db, "R");
         EXPECT_OK(t.db->exec("DELETE FROM accounts WHERE id = ?", {c}));
         Err err;
         purgeOrphanedData(t.db, &err);
         EXPECT_FALSE(err) << errText(err);
         EXPECT_EQ(t.taskCol("R", "total_files"), "10");
         EXPECT_EQ(t.taskCol("R", "downloaded_files"), "4");
         o.status = t.taskCol("R", "status");
         return o;
       },
       // completed: the task's downloaded_files; failed: its total_files.
       [](int) { return Outcome{4, 10, 0, 0, -1, "paused", ""}; }},
      {"a batch with a deleted message before a FLOOD_WAIT", "the deleted item left waiting with the task's reason",
       [](Identity& t) {
         // The export lists every message; the message is deleted before the batch's run.
         t.identityWorld(json::array(), json::array());
         int64_t a = t.signIn("ns1");
         EXPECT_FALSE(nslock::Acquire("ns1", "test", 1s));
         std::string id = t.startBatch(a, kAlpha);
         json w = t.worldNow();
         for (auto& c : w["chats"])
           if (c["id"] == kAlpha) {
             c.erase("generate");
             c["messages"] = json::array();
             for (int m = 1; m <= t.n; m++)
               c["messages"].push_back({{"id", m},
                                        {"deleted", m == t.n - 1},
                                        {"media", {{"name", "f_" + std::to_string(m) + ".bin"}, {"size", kSize}}}});
           }
         w["failures"] = {fatalIn(kAlpha, t.n - 2)};
         w["speed"] = "1MB/s";  // files in flight side by side
         t.rewriteWorld(w);
         nslock::Release("ns1", "test");
         EXPECT_EQ(t.waitDone(id), "paused");
         Outcome o = t.outcome(id);
         EXPECT_EQ(t.text("SELECT status FROM download_items WHERE task_id = ? AND message_id = ?", {id, t.n - 1}),
                   "deleted");
         EXPECT_EQ(
             t.keyOf(t.text("SELECT error FROM download_items WHERE task_id = ? AND message_id = ?", {id, t.n - 1})),
             "common:errors.message_deleted");
         json err = json::parse(t.taskCol(id, "error"), nullptr, false);
         EXPECT_EQ(err["key"], "common:errors.flood_wait") << err;
         EXPECT_EQ(err["args"]["seconds"], 30) << err;
         o.reason = t.keyOf(t.taskCol(id, "error"));
         return o;
       },
       // How many files end before the wait depends on the engine's pace: not counted.
       [](int) { return Outcome{-1, 0, 0, 0, -1, "paused", "common:errors.flood_wait"}; }},
      {"files that failed inside a finished task", "a row shows its task's reason or none",
       [](Identity& t) {
         json more = {{{"id", 1700000204},
                       {"title", "mixed"},
                       {"type", "channel"},
                       {"username", "mixed"},
                       {"messages",
                        {{{"id", 1}, {"media", {{"name", "a.bin"}, {"size", kSize}}}},
                         {{"id", 2}, {"media", {{"name", "b.bin"}, {"size", kSize}}}},
                         {{"id", 3}, {"protected", true}, {"media", {{"name", "c.bin"}, {"size", kSize}}}},
                         {{"id", 4}, {"deleted", true}, {"media", {{"name", "d.bin"}, {"size", kSize}}}}}}}};
         t.chatOfName["mixed"] = 1700000204;
         t.identityWorld(
             more,
             {{{"kind", "unknown"}, {"command", "download"}, {"chat", 1700000204}, {"message", 2}, {"fatal", false}}});
         t.signIn("ns1");
         std::string id = t.manual(t.links("mixed", 1, 4));
         t.waitDone(id);
         auto errorOf = [&](int m) {
           return t.keyOf(t.text("SELECT error FROM download_items WHERE task_id = ? AND message_id = ?", {id, m}));
         };
         EXPECT_EQ(errorOf(1), "");
         EXPECT_EQ(errorOf(2), "common:errors.telegram_internal");
         EXPECT_EQ(errorOf(3), "common:errors.file_no_permission");
         EXPECT_EQ(errorOf(4), "common:errors.message_deleted");
         json detail = json::parse(
             t.text("SELECT error FROM download_items WHERE task_id = ? AND message_id = 2", {id}), nullptr, false);
         EXPECT_EQ(detail.is_object() ? detail["args"].value("detail", "") : "",
                   "unexpected failure: INTERNAL_SERVER_ERROR")
             << detail;
         return t.outcome(id);
       },
       [](int) { return Outcome{1, 1, 0, 0, -1, "completed_with_failures", "common:errors.telegram_internal"}; }},
  };
  return all;
}

}  // namespace

TEST_F(Identity, EveryItemIsTheMessageItNames) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Outcome got = c.run(*this);
    Outcome want = c.expected(n);
    std::printf("[ITEMS] %-70s completed %4lld failed %4lld wrong file %4lld no reason %4lld runs %3lld %s %s\n",
                c.name, (long long)got.completed, (long long)got.failed, (long long)got.wrongFile,
                (long long)got.noReason, (long long)got.runs, got.status.c_str(), got.reason.c_str());
    std::printf("        %-70s (before: %s)\n", "", c.today);
    if (want.completed >= 0) {
      EXPECT_EQ(got.completed, want.completed);
    }
    EXPECT_EQ(got.failed, want.failed);
    EXPECT_EQ(got.wrongFile, 0);
    EXPECT_EQ(got.noReason, 0);
    if (want.runs >= 0) {
      EXPECT_LE(got.runs, want.runs);
    }
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.reason, want.reason);
  }
}
