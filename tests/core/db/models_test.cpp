// The stored form of every model: the tables and indexes a fresh migration makes, the column each
// value of values() goes to, and the JSON text of a filled and of an empty record. A reordered or
// renamed field shows here as a changed text.
#include <stdlib.h>
#include <time.h>

#include <sstream>

#include "core/db/models.h"
#include "tests/core/db/test_home.h"
#include "tests/support/expect_ok.h"

using namespace dbtest;
using namespace ferry::database;

namespace {

// Renders one column value for the listing. Strings go in single quotes with no escaping, so a
// newline or quote appears raw. Integers print in decimal. Doubles go through a default ostream
// with six significant digits, so 100.0 prints as 100 and 12.5 as 12.5. Any other alternative of
// Value prints as NULL.
std::string valueText(const Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return "'" + *s + "'";
  if (auto n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (auto d = std::get_if<double>(&v)) {
    std::ostringstream o;
    o << *d;
    return o.str();
  }
  return "NULL";
}

// Three fixed instants 100 seconds apart. kT1 and kT3 carry 123456789 and 5 nanoseconds, so the
// expected text shows that nine fractional digits survive both the column text and the JSON. kT2
// has no fraction and prints none in JSON.
const Time kT1 = Time::unix(1700000000, 123456789);
const Time kT2 = Time::unix(1700000100);
const Time kT3 = Time::unix(1700000200, 5);

// One filled Account, reused as the nested account of the task, monitor and batch records, so
// their JSON embeds the same object. Every field is set away from its zero value, so none is left
// out of the filled JSON.
Account filledAccount() {
  Account a;
  a.ID = 7, a.Namespace = "ns", a.Name = "Ann", a.SessionPath = "/s", a.Phone = "+1", a.Username = "ann";
  a.Status = "inactive", a.IsCurrent = true, a.CreatedAt = kT1, a.UpdatedAt = kT2;
  return a;
}

// The stored form of one record: its columns with the values written to them, then its JSON, then
// the JSON of the record read back from the row it was written to.
template <class T>
std::string describe(const T& filled) {
  // Each section opens with the table name, which splits the combined expected text per model.
  std::string out = std::string("== ") + T::table().name + "\n";
  const auto& cols = T::table().columns;
  // values() carries no id, since the listing starts after it. The column list used here therefore
  // holds only the written columns, in the same order as values().
  auto vals = filled.values();
  EXPECT_EQ(vals.size(), cols.size()) << T::table().name;
  // Bounded by both sizes so that a mismatch reported above does not index past either vector.
  for (size_t k = 0; k < cols.size() && k < vals.size(); ++k)
    out += std::string(cols[k].name) + " = " + valueText(vals[k]) + "\n";
  out += "filled: " + filled.toJson().dump() + "\n";
  // A default record shows the zero form. A default Time prints in UTC with a Z suffix rather than
  // the local offset. Some empty fields, such as an account's phone and username or a task's
  // error, are left out of the JSON, while others always appear.
  out += "empty: " + T{}.toJson().dump() + "\n";
  T defaulted{};
  // applyDefaults sets status to the value its table's DEFAULT clause gives (active, pending,
  // waiting, idle). The other fields stay as in the empty line.
  defaulted.applyDefaults();
  out += "defaults: " + defaulted.toJson().dump() + "\n";
  // The insert goes through a copy so filled keeps its ID. The query then reads the row at the id
  // insertRecord leaves in copy.
  T copy = filled;
  EXPECT_FALSE(insertRecord(*handle(), copy));
  std::vector<Row> rows;
  EXPECT_FALSE(handle()->query(T::table().selectAll() + " WHERE id = ?", {int64_t(copy.ID)}, rows));
  if (rows.size() == 1) {
    T back = T::fromRow(rows[0]);
    // The row's id comes from the table's AUTOINCREMENT rather than filled.ID, so it is replaced
    // before the JSON comparison.
    back.ID = filled.ID;
    // insertRecord refreshes UpdatedAt; the rest must come back as written.
    if constexpr (requires { back.UpdatedAt; }) back.UpdatedAt = filled.UpdatedAt;
    // The if constexpr with a requires expression compiles this only for types that have the
    // member. account has no column, so fromRow leaves it empty; it is copied from filled so that
    // only stored fields are compared.
    if constexpr (requires { back.account; }) back.account = filled.account;
    // Comparing JSON makes the round trip cover time parsing too. The stored UTC text must come
    // back as the same instant, nanoseconds included, and print with the local offset.
    EXPECT_EQ(back.toJson().dump(), filled.toJson().dump()) << T::table().name;
  } else {
    ADD_FAILURE() << T::table().name << " not read back";
  }
  return out;
}

// Collects the schema's DDL in name order. The name filter drops SQLite's own objects, such as the
// sqlite_sequence table that AUTOINCREMENT creates. The NULL-sql filter drops automatic indexes,
// so only what the migration declares is listed.
std::string schema() {
  std::string out;
  EXPECT_OK(
      handle()->each("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' ORDER BY name",
                     {}, [&](const Row& r) { out += r.text("sql") + "\n"; }));
  return out;
}

class ModelsTest : public TempHome {
 protected:
  // The zone is saved and set before each test. tzset makes the C library reread TZ; without it,
  // local-time conversion would keep the previous zone.
  void SetUp() override {
    TempHome::SetUp();
    const char* tz = getenv("TZ");
    oldTz = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Asia/Shanghai", 1);  // JSON times carry the local offset
    tzset();
  }
  // Restores TZ, or removes it if it was unset, so later tests in the same process see the
  // original zone.
  void TearDown() override {
    if (oldTz)
      setenv("TZ", oldTz->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    TempHome::TearDown();
  }
  // Empty when TZ was unset at SetUp, which TearDown keeps apart from a TZ set to an empty value.
  std::optional<std::string> oldTz;
};

}  // namespace

TEST_F(ModelsTest, MigrationMakesTheTablesAndIndexesAsStored) {
  openFresh();
  // Sorting by name places every idx_ index between the download_tasks and log_entries tables.
  // Unique indexes cover accounts.namespace, app_configs.key, chats.chat_id and
  // download_tasks.task_id, while download_items.task_id has a plain index.
  EXPECT_EQ(
      schema(),
      R"x(CREATE TABLE "accounts" ("id" integer PRIMARY KEY AUTOINCREMENT, "namespace" text NOT NULL, "name" text, "session_path" text, "phone" text, "username" text, "status" text DEFAULT 'active', "is_current" numeric DEFAULT 0, "created_at" datetime, "updated_at" datetime)
CREATE TABLE "app_configs" ("id" integer PRIMARY KEY AUTOINCREMENT, "key" text NOT NULL, "value" text, "created_at" datetime, "updated_at" datetime)
CREATE TABLE "batch_configs" ("id" integer PRIMARY KEY AUTOINCREMENT, "account_id" integer, "chat_id" text, "chat_name" text, "message_count" integer, "file_types" text, "status" text DEFAULT 'pending', "progress" real DEFAULT 0, "created_at" datetime, "completed_at" datetime, CONSTRAINT "fk_batch_configs_account" FOREIGN KEY ("account_id") REFERENCES "accounts"("id"))
CREATE TABLE "chats" ("id" integer PRIMARY KEY AUTOINCREMENT, "chat_id" text NOT NULL, "name" text, "type" text, "has_topics" numeric, "members_count" integer, "updated_at" datetime)
CREATE TABLE "download_items" ("id" integer PRIMARY KEY AUTOINCREMENT, "task_id" text NOT NULL, "source_task_id" text, "account_id" integer, "dialog_id" integer, "message_id" integer, "expected_name" text, "ext" text, "size" integer, "text" text, "progress" real DEFAULT 0, "status" text DEFAULT 'waiting', "saved_path" text, "url" text, "created_at" datetime, "completed_at" datetime, "error" text)
CREATE TABLE "download_tasks" ("id" integer PRIMARY KEY AUTOINCREMENT, "task_id" text NOT NULL, "account_id" integer, "type" text, "source" text, "status" text DEFAULT 'pending', "progress" real DEFAULT 0, "current_file" text, "total_files" integer, "downloaded_files" integer, "download_path" text, "skip_same" numeric DEFAULT 0, "file_types" text, "speed" text, "eta" text, "error" text, "stats_json" text, "source_task_ids" text, "created_at" datetime, "started_at" datetime, "completed_at" datetime, CONSTRAINT "fk_download_tasks_account" FOREIGN KEY ("account_id") REFERENCES "accounts"("id"))
CREATE UNIQUE INDEX "idx_accounts_namespace" ON "accounts"("namespace")
CREATE UNIQUE INDEX "idx_app_configs_key" ON "app_configs"("key")
CREATE UNIQUE INDEX "idx_chats_chat_id" ON "chats"("chat_id")
CREATE INDEX "idx_download_items_account_id" ON "download_items"("account_id")
CREATE INDEX "idx_download_items_source_task_id" ON "download_items"("source_task_id")
CREATE INDEX "idx_download_items_status" ON "download_items"("status")
CREATE INDEX "idx_download_items_task_id" ON "download_items"("task_id")
CREATE INDEX "idx_download_tasks_account_id" ON "download_tasks"("account_id")
CREATE INDEX "idx_download_tasks_stats_json" ON "download_tasks"("stats_json")
CREATE INDEX "idx_download_tasks_status" ON "download_tasks"("status")
CREATE UNIQUE INDEX "idx_download_tasks_task_id" ON "download_tasks"("task_id")
CREATE INDEX "idx_log_entries_created_at" ON "log_entries"("created_at")
CREATE INDEX "idx_monitor_configs_account_id" ON "monitor_configs"("account_id")
CREATE TABLE "log_entries" ("id" integer PRIMARY KEY AUTOINCREMENT, "level" text, "message" text, "source" text, "created_at" datetime)
CREATE TABLE "monitor_configs" ("id" integer PRIMARY KEY AUTOINCREMENT, "account_id" integer, "chat_id" text, "chat_numeric_id" text, "chat_name" text, "chat_type" text, "enabled" numeric DEFAULT 1, "file_types" text, "max_file_size" integer DEFAULT 0, "skip_duplicate" numeric DEFAULT 0, "download_replies" numeric DEFAULT 0, "last_check_at" datetime, "latest_message_id" text, "status" text DEFAULT 'idle', "created_at" datetime, "updated_at" datetime, CONSTRAINT "fk_monitor_configs_account" FOREIGN KEY ("account_id") REFERENCES "accounts"("id"))
)x");
}

// All sections go into one string compared once, so a change in any model shows in a single diff,
// and the order of the describe calls fixes the order of the sections.
TEST_F(ModelsTest, EveryModelsColumnsValuesAndJsonAsStored) {
  openFresh();
  std::string out;

  out += describe(filledAccount());

  Chat c;
  // Chats have no created_at column, so the record carries only UpdatedAt. MembersCount appears in
  // the filled JSON but is left out of the empty one.
  c.ID = 3, c.ChatID = "-100", c.Name = "Chan", c.Type = "channel", c.HasTopics = true, c.MembersCount = 42;
  c.UpdatedAt = kT2;
  out += describe(c);

  DownloadTask d;
  // Every task field is set to a distinct value, so a column swapped in values() or fromRow shows
  // as a changed line.
  d.ID = 9, d.TaskID = "t-9", d.AccountID = 1, d.account = filledAccount(), d.Type = "batch", d.Source = "src";
  d.Status = "running", d.Progress = 12.5, d.CurrentFile = "a.mp4", d.TotalFiles = 10, d.DownloadedFiles = 4;
  d.DownloadPath = "/dl", d.SkipSame = true, d.FileTypes = "mp4", d.Speed = "1 MB/s", d.ETA = "3s", d.Error = "e";
  // StatsJSON holds JSON text. It is stored as-is in its column and escaped as a string inside the
  // record's JSON.
  d.StatsJSON = "{\"k\":1}", d.SourceTaskIDs = "t-1,t-2", d.CreatedAt = kT1, d.StartedAt = kT2, d.CompletedAt = kT3;
  out += describe(d);

  DownloadItem it;
  // A negative DialogID checks that signed 64-bit values round-trip through the column and the
  // JSON.
  it.ID = 11, it.TaskID = "t-9", it.SourceTaskID = "t-1", it.AccountID = 1, it.DialogID = -100123, it.MessageID = 55;
  // The quotes and the newline show the two encodings: raw in the column listing, escaped as \"
  // and \n in the JSON. The angle brackets in Error stay unescaped in both.
  it.ExpectedName = "x \"y\".jpg", it.Ext = "jpg", it.Size = 2048, it.Text = "caption\n", it.Progress = 50.25;
  it.Status = "done", it.SavedPath = "/dl/x.jpg", it.URL = "https://t.me/c/1/55", it.CreatedAt = kT1;
  it.CompletedAt = kT3, it.Error = "no <file>";
  out += describe(it);
  {
    std::string text;
    // appendJson appends to the buffer, so it is cleared before the empty record. Both written
    // lines must match the filled and empty toJson lines above.
    it.appendJson(text);
    out += "written: " + text + "\n";
    text.clear();
    DownloadItem{}.appendJson(text);
    out += "written empty: " + text + "\n";
  }

  MonitorConfig m;
  m.ID = 4, m.AccountID = 1, m.account = filledAccount(), m.ChatID = "@chan", m.ChatNumericID = "-100";
  // Enabled is set false because the empty JSON already shows true, matching its column DEFAULT of
  // 1. 1 << 20 lists as 1048576.
  m.ChatName = "Chan", m.ChatType = "channel", m.Enabled = false, m.FileTypes = "jpg", m.MaxFileSize = 1 << 20;
  m.SkipDuplicate = true, m.DownloadReplies = true, m.LastCheckAt = kT3, m.LatestMessageID = "77";
  m.Status = "watching", m.CreatedAt = kT1, m.UpdatedAt = kT2;
  out += describe(m);

  BatchConfig bc;
  bc.ID = 5, bc.AccountID = 1, bc.account = filledAccount(), bc.ChatID = "@chan", bc.ChatName = "Chan";
  // Progress 100 shows the two number formats: the listing prints 100, the JSON prints 100.0.
  bc.MessageCount = 100, bc.FileTypes = "png", bc.Status = "done", bc.Progress = 100, bc.CreatedAt = kT1;
  bc.CompletedAt = kT3;
  out += describe(bc);

  AppConfig ac;
  ac.ID = 6, ac.Key = "k", ac.Value = "v", ac.CreatedAt = kT1, ac.UpdatedAt = kT2;
  out += describe(ac);

  LogEntry le;
  // Source is left out of the empty log JSON, while level and message stay.
  le.ID = 8, le.Level = "info", le.Message = "m", le.Source = "s", le.CreatedAt = kT1;
  out += describe(le);

  // Column times are UTC text with nine fractional digits and +00:00. JSON times are the same
  // instants at +08:00 from the pinned zone, with an all-zero fraction dropped, so kT2 prints no
  // fraction.
  EXPECT_EQ(out, R"x(== accounts
namespace = 'ns'
name = 'Ann'
session_path = '/s'
phone = '+1'
username = 'ann'
status = 'inactive'
is_current = 1
created_at = '2023-11-14 22:13:20.123456789+00:00'
updated_at = '2023-11-14 22:15:00.000000000+00:00'
filled: {"createdAt":"2023-11-15T06:13:20.123456789+08:00","id":7,"isCurrent":true,"name":"Ann","namespace":"ns","phone":"+1","sessionPath":"/s","status":"inactive","updatedAt":"2023-11-15T06:15:00+08:00","username":"ann"}
empty: {"createdAt":"0001-01-01T00:00:00Z","id":0,"isCurrent":false,"name":"","namespace":"","sessionPath":"","status":"","updatedAt":"0001-01-01T00:00:00Z"}
defaults: {"createdAt":"0001-01-01T00:00:00Z","id":0,"isCurrent":false,"name":"","namespace":"","sessionPath":"","status":"active","updatedAt":"0001-01-01T00:00:00Z"}
== chats
chat_id = '-100'
name = 'Chan'
type = 'channel'
has_topics = 1
members_count = 42
updated_at = '2023-11-14 22:15:00.000000000+00:00'
filled: {"chatId":"-100","hasTopics":true,"id":3,"membersCount":42,"name":"Chan","type":"channel","updatedAt":"2023-11-15T06:15:00+08:00"}
empty: {"chatId":"","hasTopics":false,"id":0,"name":"","type":"","updatedAt":"0001-01-01T00:00:00Z"}
defaults: {"chatId":"","hasTopics":false,"id":0,"name":"","type":"","updatedAt":"0001-01-01T00:00:00Z"}
== download_tasks
task_id = 't-9'
account_id = 1
type = 'batch'
source = 'src'
status = 'running'
progress = 12.5
current_file = 'a.mp4'
total_files = 10
downloaded_files = 4
download_path = '/dl'
skip_same = 1
file_types = 'mp4'
speed = '1 MB/s'
eta = '3s'
error = 'e'
stats_json = '{"k":1}'
source_task_ids = 't-1,t-2'
created_at = '2023-11-14 22:13:20.123456789+00:00'
started_at = '2023-11-14 22:15:00.000000000+00:00'
completed_at = '2023-11-14 22:16:40.000000005+00:00'
filled: {"account":{"createdAt":"2023-11-15T06:13:20.123456789+08:00","id":7,"isCurrent":true,"name":"Ann","namespace":"ns","phone":"+1","sessionPath":"/s","status":"inactive","updatedAt":"2023-11-15T06:15:00+08:00","username":"ann"},"accountId":1,"completedAt":"2023-11-15T06:16:40.000000005+08:00","createdAt":"2023-11-15T06:13:20.123456789+08:00","currentFile":"a.mp4","downloadPath":"/dl","downloadedFiles":4,"error":"e","eta":"3s","fileTypes":"mp4","id":9,"progress":12.5,"skipSame":true,"source":"src","sourceTaskIds":"t-1,t-2","speed":"1 MB/s","startedAt":"2023-11-15T06:15:00+08:00","statsJson":"{\"k\":1}","status":"running","taskId":"t-9","totalFiles":10,"type":"batch"}
empty: {"account":{"createdAt":"0001-01-01T00:00:00Z","id":0,"isCurrent":false,"name":"","namespace":"","sessionPath":"","status":"","updatedAt":"0001-01-01T00:00:00Z"},"accountId":0,"createdAt":"0001-01-01T00:00:00Z","downloadPath":"","downloadedFiles":0,"id":0,"progress":0.0,"skipSame":false,"source":"","status":"","taskId":"","totalFiles":0,"type":""}
defaults: {"account":{"createdAt":"0001-01-01T00:00:00Z","id":0,"isCurrent":false,"name":"","namespace":"","sessionPath":"","status":"","updatedAt":"0001-01-01T00:00:00Z"},"accountId":0,"createdAt":"0001-01-01T00:00:00Z","downloadPath":"","downloadedFiles":0,"id":0,"progress":0.0,"skipSame":false,"source":"","status":"pending","taskId":"","totalFiles":0,"type":""}
== download_items
task_id = 't-9'
source_task_id = 't-1'
account_id = 1
dialog_id = -100123
message_id = 55
expected_name = 'x "y".jpg'
ext = 'jpg'
size = 2048
text = 'caption
'
progress = 50.25
status = 'done'
saved_path = '/dl/x.jpg'
url = 'https://t.me/c/1/55'
created_at = '2023-11-14 22:13:20.123456789+00:00'
completed_at = '2023-11-14 22:16:40.000000005+00:00'
error = 'no <file>'
filled: {"accountId":1,"completedAt":"2023-11-15T06:16:40.000000005+08:00","createdAt":"2023-11-15T06:13:20.123456789+08:00","dialogId":-100123,"error":"no <file>","expectedName":"x \"y\".jpg","ext":"jpg","id":11,"messageId":55,"progress":50.25,"savedPath":"/dl/x.jpg","size":2048,"sourceTaskId":"t-1","status":"done","taskId":"t-9","text":"caption\n","url":"https://t.me/c/1/55"}
empty: {"accountId":0,"createdAt":"0001-01-01T00:00:00Z","dialogId":0,"expectedName":"","ext":"","id":0,"messageId":0,"progress":0.0,"savedPath":"","size":0,"status":"","taskId":"","text":"","url":""}
defaults: {"accountId":0,"createdAt":"0001-01-01T00:00:00Z","dialogId":0,"expectedName":"","ext":"","id":0,"messageId":0,"progress":0.0,"savedPath":"","size":0,"status":"waiting","taskId":"","text":"","url":""}
written: {"accountId":1,"completedAt":"2023-11-15T06:16:40.000000005+08:00","createdAt":"2023-11-15T06:13:20.123456789+08:00","dialogId":-100123,"error":"no <file>","expectedName":"x \"y\".jpg","ext":"jpg","id":11,"messageId":55,"progress":50.25,"savedPath":"/dl/x.jpg","size":2048,"sourceTaskId":"t-1","status":"done","taskId":"t-9","text":"caption\n","url":"https://t.me/c/1/55"}
written empty: {"accountId":0,"createdAt":"0001-01-01T00:00:00Z","dialogId":0,"expectedName":"","ext":"","id":0,"messageId":0,"progress":0.0,"savedPath":"","size":0,"status":"","taskId":"","text":"","url":""}
== monitor_configs
account_id = 1
chat_id = '@chan'
chat_numeric_id = '-100'
chat_name = 'Chan'
chat_type = 'channel'
enabled = 0
file_types = 'jpg'
max_file_size = 1048576
skip_duplicate = 1
download_replies = 1
last_check_at = '2023-11-14 22:16:40.000000005+00:00'
latest_message_id = '77'
status = 'watching'
created_at = '2023-11-14 22:13:20.123456789+00:00'
updated_at = '2023-11-14 22:15:00.000000000+00:00'
filled: {"account":{"createdAt":"2023-11-15T06:13:20.123456789+08:00","id":7,"isCurrent":true,"name":"Ann","namespace":"ns","phone":"+1","sessionPath":"/s","status":"inactive","updatedAt":"2023-11-15T06:15:00+08:00","username":"ann"},"accountId":1,"chatId":"@chan","chatName":"Chan","chatNumericId":"-100","chatType":"channel","createdAt":"2023-11-15T06:13:20.123456789+08:00","downloadReplies":true,"enabled":false,"fileTypes":"jpg","id":4,"lastCheckAt":"2023-11-15T06:16:40.000000005+08:00","latestMessageId":"77","maxFileSize":1048576,"skipDuplicate":true,"status":"watching","updatedAt":"2023-11-15T06:15:00+08:00"}
empty: {"account":{"createdAt":"0001-01-01T00:00:00Z","id":0,"isCurrent":false,"name":"","namespace":"","sessionPath":"","status":"","updatedAt":"0001-01-01T00:00:00Z"},"accountId":0,"chatId":"","chatName":"","chatNumericId":"","chatType":"","createdAt":"0001-01-01T00:00:00Z","downloadReplies":false,"enabled":true,"id":0,"latestMessageId":"","maxFileSize":0,"skipDuplicate":false,"status":"","updatedAt":"0001-01-01T00:00:00Z"}
defaults: {"account":{"createdAt":"0001-01-01T00:00:00Z","id":0,"isCurrent":false,"name":"","namespace":"","sessionPath":"","status":"","updatedAt":"0001-01-01T00:00:00Z"},"accountId":0,"chatId":"","chatName":"","chatNumericId":"","chatType":"","createdAt":"0001-01-01T00:00:00Z","downloadReplies":false,"enabled":true,"id":0,"latestMessageId":"","maxFileSize":0,"skipDuplicate":false,"status":"idle","updatedAt":"0001-01-01T00:00:00Z"}
== batch_configs
account_id = 1
chat_id = '@chan'
chat_name = 'Chan'
message_count = 100
file_types = 'png'
status = 'done'
progress = 100
created_at = '2023-11-14 22:13:20.123456789+00:00'
completed_at = '2023-11-14 22:16:40.000000005+00:00'
filled: {"account":{"createdAt":"2023-11-15T06:13:20.123456789+08:00","id":7,"isCurrent":true,"name":"Ann","namespace":"ns","phone":"+1","sessionPath":"/s","status":"inactive","updatedAt":"2023-11-15T06:15:00+08:00","username":"ann"},"accountId":1,"chatId":"@chan","chatName":"Chan","completedAt":"2023-11-15T06:16:40.000000005+08:00","createdAt":"2023-11-15T06:13:20.123456789+08:00","fileTypes":"png","id":5,"messageCount":100,"progress":100.0,"status":"done"}
empty: {"account":{"createdAt":"0001-01-01T00:00:00Z","id":0,"isCurrent":false,"name":"","namespace":"","sessionPath":"","status":"","updatedAt":"0001-01-01T00:00:00Z"},"accountId":0,"chatId":"","chatName":"","createdAt":"0001-01-01T00:00:00Z","id":0,"messageCount":0,"progress":0.0,"status":""}
defaults: {"account":{"createdAt":"0001-01-01T00:00:00Z","id":0,"isCurrent":false,"name":"","namespace":"","sessionPath":"","status":"","updatedAt":"0001-01-01T00:00:00Z"},"accountId":0,"chatId":"","chatName":"","createdAt":"0001-01-01T00:00:00Z","id":0,"messageCount":0,"progress":0.0,"status":"pending"}
== app_configs
key = 'k'
value = 'v'
created_at = '2023-11-14 22:13:20.123456789+00:00'
updated_at = '2023-11-14 22:15:00.000000000+00:00'
filled: {"createdAt":"2023-11-15T06:13:20.123456789+08:00","id":6,"key":"k","updatedAt":"2023-11-15T06:15:00+08:00","value":"v"}
empty: {"createdAt":"0001-01-01T00:00:00Z","id":0,"key":"","updatedAt":"0001-01-01T00:00:00Z","value":""}
defaults: {"createdAt":"0001-01-01T00:00:00Z","id":0,"key":"","updatedAt":"0001-01-01T00:00:00Z","value":""}
== log_entries
level = 'info'
message = 'm'
source = 's'
created_at = '2023-11-14 22:13:20.123456789+00:00'
filled: {"createdAt":"2023-11-15T06:13:20.123456789+08:00","id":8,"level":"info","message":"m","source":"s"}
empty: {"createdAt":"0001-01-01T00:00:00Z","id":0,"level":"","message":""}
defaults: {"createdAt":"0001-01-01T00:00:00Z","id":0,"level":"","message":""}
)x");
}
