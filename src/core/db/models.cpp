#include "core/db/models.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>

#include "platform/json_text.h"
#include "support/gocompat.h"

namespace ferry::database {

// The library's serializer and output adapter (its detail:: namespace) are not part of its public
// interface: they are used as this version has them, and another version is checked first.
static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11 && NLOHMANN_JSON_VERSION_PATCH == 2,
              "nlohmann::detail:: is used as version 3.11.2 has it: check it before building with another version");

namespace {

using I = IndexKind;

Value b(bool v) { return int64_t(v ? 1 : 0); }
Value i(int64_t v) { return v; }
Value u(uint64_t v) { return static_cast<int64_t>(v); }
Value s(const std::string& v) { return v; }
Value t(Time v) { return dbTime(v); }

void omitEmpty(json& j, const char* name, const std::string& v) {
  if (!v.empty()) j[name] = v;
}
void omitEmpty(json& j, const char* name, const OptTime& v) {
  if (v && *v != Time{}) j[name] = jsonTime(*v);
}

}  // namespace

// ---- times -------------------------------------------------------------------------------------

Time now() { return Time::now(); }

std::string dbTime(Time tp) {
  gocompat::Civil c = gocompat::civil(tp.unixSeconds());
  // "YYYY-MM-DD hh:mm:ss.nnnnnnnnn+00:00", written digit by digit (one is written per progress record).
  // Years outside 0 to 9999 (no stored time reaches them) keep their sign and digits.
  if (c.year < 0 || c.year > 9999) {
    char big[64];
    int n = std::snprintf(big, sizeof big, "%04lld-%02d-%02d %02d:%02d:%02d.%09d+00:00", static_cast<long long>(c.year),
                          c.month, c.day, c.hour, c.minute, c.second, tp.nanosecond());
    return std::string(big, static_cast<size_t>(n));
  }
  char buf[36];
  std::memcpy(buf, "0000-00-00 00:00:00.000000000+00:00", sizeof buf);
  auto put = [&](int at, int64_t v, int width) {
    for (int i = at + width - 1; i >= at; --i, v /= 10) buf[i] = char('0' + v % 10);
  };
  put(0, c.year, 4), put(5, c.month, 2), put(8, c.day, 2);
  put(11, c.hour, 2), put(14, c.minute, 2), put(17, c.second, 2), put(20, tp.nanosecond(), 9);
  return std::string(buf, 35);
}

Value dbTime(const OptTime& tp) {
  if (!tp) return nullptr;
  return dbTime(*tp);
}

OptTime parseDbTime(std::string_view text) {
  std::string_view x = gocompat::trimSpaceView(text);
  // The text with a 'T' after the date, then once more with a 'Z' after it; a buffer on the stack
  // serves texts of every usual length.
  char small[64];
  std::string large;
  char* buf = small;
  if (x.size() >= sizeof small) {
    large.resize(x.size() + 1);
    buf = large.data();
  }
  std::memcpy(buf, x.data(), x.size());
  if (x.size() > 10 && buf[10] == ' ') buf[10] = 'T';
  // Go's driver may leave " +0000 UTC"-style or zone-less texts; accept a missing zone as UTC.
  if (auto p = gocompat::parseRFC3339(std::string_view(buf, x.size()))) return p;
  buf[x.size()] = 'Z';
  if (auto p = gocompat::parseRFC3339(std::string_view(buf, x.size() + 1))) return p;
  return std::nullopt;
}

namespace {
// A stored time of a Row (by name) or a RowView (by position): NULL is no time, an integer Unix
// seconds (0 is the epoch, a real time), anything else its text.
template <class R, class C>
Time storedTime(const R& r, C column) {
  if (r.isNull(column)) return Time{};
  if (r.isInteger(column)) return Time::unix(r.integer(column));
  return parseDbTime(r.text(column)).value_or(Time{});
}
template <class R, class C>
OptTime storedOptTime(const R& r, C column) {
  if (r.isNull(column)) return std::nullopt;
  Time tp = storedTime(r, column);
  if (tp.isZero()) return std::nullopt;
  return tp;
}
}  // namespace

Time rowTime(const Row& r, const char* column) { return storedTime(r, column); }
OptTime rowOptTime(const Row& r, const char* column) { return storedOptTime(r, column); }
Time rowTime(const RowView& r, int column) { return storedTime(r, column); }
OptTime rowOptTime(const RowView& r, int column) { return storedOptTime(r, column); }

namespace {
void appendJsonTime(Time tp, gocompat::RFC3339Formatter& clock, std::string& out) {
  if (tp.isZero()) out += "0001-01-01T00:00:00Z";  // Go's zero time is in UTC
  else clock.append(tp, out);
}
}  // namespace

std::string jsonTime(Time tp) {
  gocompat::RFC3339Formatter clock;
  std::string out;
  appendJsonTime(tp, clock, out);
  return out;
}

// ---- tables ------------------------------------------------------------------------------------

const std::string& Table::selectAll() const {
  // One SELECT text per table, built from the constant column names.
  static std::mutex mu;
  static std::map<const Table*, std::string>* cache = new std::map<const Table*, std::string>();
  std::lock_guard lock(mu);
  auto it = cache->find(this);
  if (it == cache->end()) it = cache->emplace(this, "SELECT " + columnList() + " FROM " + name).first;
  return it->second;
}

std::string Table::columnList() const {
  std::string out = "id";
  for (const auto& c : columns) out += std::string(", ") + c.name;
  return out;
}

namespace detail {
std::string insertSql(const Table& tb) {
  std::string cols, marks;
  for (const auto& c : tb.columns) {
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += c.name;
    marks += "?";
  }
  return std::string("INSERT INTO ") + tb.name + " (" + cols + ") VALUES (" + marks + ")";
}
std::string updateSql(const Table& tb) {
  std::string sets;
  for (const auto& c : tb.columns) {
    if (!sets.empty()) sets += ", ";
    sets += std::string(c.name) + " = ?";
  }
  return std::string("UPDATE ") + tb.name + " SET " + sets + " WHERE id = ?";
}
}  // namespace detail

// Account -----------------------------------------------------------------------------------------

const Table& Account::table() {
  static const Table tb{"accounts",
                        {{"namespace", "text", nullptr, true, I::Unique},
                         {"name", "text", nullptr},
                         {"session_path", "text", nullptr},
                         {"phone", "text", nullptr},
                         {"username", "text", nullptr},
                         {"status", "text", "'active'"},
                         {"is_current", "numeric", "0"},
                         {"created_at", "datetime", nullptr},
                         {"updated_at", "datetime", nullptr}}};
  return tb;
}

Account Account::fromRow(const Row& r) {
  Account a;
  a.ID = static_cast<uint64_t>(r.integer("id"));
  a.Namespace = r.text("namespace");
  a.Name = r.text("name");
  a.SessionPath = r.text("session_path");
  a.Phone = r.text("phone");
  a.Username = r.text("username");
  a.Status = r.text("status");
  a.IsCurrent = r.boolean("is_current");
  a.CreatedAt = rowTime(r, "created_at");
  a.UpdatedAt = rowTime(r, "updated_at");
  return a;
}

std::vector<Value> Account::values() const {
  return {s(Namespace), s(Name), s(SessionPath), s(Phone), s(Username), s(Status), b(IsCurrent), t(CreatedAt),
          t(UpdatedAt)};
}

void Account::applyDefaults() {
  if (Status.empty()) Status = "active";
}

json Account::toJson() const {
  json j = {{"id", ID},           {"namespace", Namespace}, {"name", Name},
            {"sessionPath", SessionPath}, {"status", Status}, {"isCurrent", IsCurrent},
            {"createdAt", jsonTime(CreatedAt)}, {"updatedAt", jsonTime(UpdatedAt)}};
  omitEmpty(j, "phone", Phone);
  omitEmpty(j, "username", Username);
  return j;
}

// Chat --------------------------------------------------------------------------------------------

const Table& Chat::table() {
  static const Table tb{"chats",
                        {{"chat_id", "text", nullptr, true, I::Unique},
                         {"name", "text", nullptr},
                         {"type", "text", nullptr},
                         {"has_topics", "numeric", nullptr},
                         {"members_count", "integer", nullptr},
                         {"updated_at", "datetime", nullptr}}};
  return tb;
}

Chat Chat::fromRow(const Row& r) {
  Chat c;
  c.ID = static_cast<uint64_t>(r.integer("id"));
  c.ChatID = r.text("chat_id");
  c.Name = r.text("name");
  c.Type = r.text("type");
  c.HasTopics = r.boolean("has_topics");
  c.MembersCount = r.integer("members_count");
  c.UpdatedAt = rowTime(r, "updated_at");
  return c;
}

std::vector<Value> Chat::values() const {
  return {s(ChatID), s(Name), s(Type), b(HasTopics), i(MembersCount), t(UpdatedAt)};
}

json Chat::toJson() const {
  json j = {{"id", ID},       {"chatId", ChatID},       {"name", Name},
            {"type", Type},   {"hasTopics", HasTopics}, {"updatedAt", jsonTime(UpdatedAt)}};
  if (MembersCount != 0) j["membersCount"] = MembersCount;
  return j;
}

// DownloadTask ------------------------------------------------------------------------------------

const Table& DownloadTask::table() {
  static const Table tb{"download_tasks",
                        {{"task_id", "text", nullptr, true, I::Unique},
                         {"account_id", "integer", nullptr},
                         {"type", "text", nullptr},
                         {"source", "text", nullptr},
                         {"status", "text", "'pending'"},
                         {"progress", "real", "0"},
                         {"current_file", "text", nullptr},
                         {"total_files", "integer", nullptr},
                         {"downloaded_files", "integer", nullptr},
                         {"download_path", "text", nullptr},
                         {"skip_same", "numeric", "0"},
                         {"file_types", "text", nullptr},
                         {"speed", "text", nullptr},
                         {"eta", "text", nullptr},
                         {"error", "text", nullptr},
                         {"stats_json", "text", nullptr},
                         {"source_task_ids", "text", nullptr},
                         {"created_at", "datetime", nullptr},
                         {"started_at", "datetime", nullptr},
                         {"completed_at", "datetime", nullptr}},
                        "fk_download_tasks_account"};
  return tb;
}

DownloadTask DownloadTask::fromRow(const Row& r) {
  DownloadTask d;
  d.ID = static_cast<uint64_t>(r.integer("id"));
  d.TaskID = r.text("task_id");
  d.AccountID = static_cast<uint64_t>(r.integer("account_id"));
  d.Type = r.text("type");
  d.Source = r.text("source");
  d.Status = r.text("status");
  d.Progress = r.real("progress");
  d.CurrentFile = r.text("current_file");
  d.TotalFiles = r.integer("total_files");
  d.DownloadedFiles = r.integer("downloaded_files");
  d.DownloadPath = r.text("download_path");
  d.SkipSame = r.boolean("skip_same");
  d.FileTypes = r.text("file_types");
  d.Speed = r.text("speed");
  d.ETA = r.text("eta");
  d.Error = r.text("error");
  d.StatsJSON = r.text("stats_json");
  d.SourceTaskIDs = r.text("source_task_ids");
  d.CreatedAt = rowTime(r, "created_at");
  d.StartedAt = rowOptTime(r, "started_at");
  d.CompletedAt = rowOptTime(r, "completed_at");
  return d;
}

std::vector<Value> DownloadTask::values() const {
  return {s(TaskID),       u(AccountID), s(Type),  s(Source),     s(Status),      Progress,
          s(CurrentFile),  i(TotalFiles), i(DownloadedFiles), s(DownloadPath), b(SkipSame), s(FileTypes),
          s(Speed),        s(ETA),       s(Error), s(StatsJSON),  s(SourceTaskIDs), t(CreatedAt),
          dbTime(StartedAt), dbTime(CompletedAt)};
}

void DownloadTask::applyDefaults() {
  if (Status.empty()) Status = "pending";
}

json DownloadTask::toJson() const {
  json j = {{"id", ID},
            {"taskId", TaskID},
            {"accountId", AccountID},
            {"account", account.toJson()},
            {"type", Type},
            {"source", Source},
            {"status", Status},
            {"progress", Progress},
            {"totalFiles", TotalFiles},
            {"downloadedFiles", DownloadedFiles},
            {"downloadPath", DownloadPath},
            {"skipSame", SkipSame},
            {"createdAt", jsonTime(CreatedAt)}};
  omitEmpty(j, "currentFile", CurrentFile);
  omitEmpty(j, "fileTypes", FileTypes);
  omitEmpty(j, "speed", Speed);
  omitEmpty(j, "eta", ETA);
  omitEmpty(j, "error", Error);
  omitEmpty(j, "statsJson", StatsJSON);
  omitEmpty(j, "sourceTaskIds", SourceTaskIDs);
  omitEmpty(j, "startedAt", StartedAt);
  omitEmpty(j, "completedAt", CompletedAt);
  return j;
}

// DownloadItem ------------------------------------------------------------------------------------

const Table& DownloadItem::table() {
  static const Table tb{"download_items",
                        {{"task_id", "text", nullptr, true, I::Index},
                         {"source_task_id", "text", nullptr, false, I::Index},
                         {"account_id", "integer", nullptr},
                         {"dialog_id", "integer", nullptr},
                         {"message_id", "integer", nullptr},
                         {"expected_name", "text", nullptr},
                         {"ext", "text", nullptr},
                         {"size", "integer", nullptr},
                         {"text", "text", nullptr},
                         {"progress", "real", "0"},
                         {"status", "text", "'waiting'", false, I::Index},  // the progress list
                         {"saved_path", "text", nullptr},
                         {"url", "text", nullptr},
                         {"created_at", "datetime", nullptr},
                         {"completed_at", "datetime", nullptr}}};
  return tb;
}

namespace {

// An item's columns as the current row holds them: texts are views of the statement's buffers.
using ItemView = ItemFields<std::string_view>;

// Reads an item (DownloadItem or ItemView) from a Row or a RowView; `at` gives the key of each
// column, which are read in their select order.
template <class D, class R, class At>
void readItem(D& d, const R& r, At&& at) {
  d.ID = static_cast<uint64_t>(r.integer(at("id")));
  d.TaskID = r.text(at("task_id"));
  d.SourceTaskID = r.text(at("source_task_id"));
  d.AccountID = static_cast<uint64_t>(r.integer(at("account_id")));
  d.DialogID = r.integer(at("dialog_id"));
  d.MessageID = r.integer(at("message_id"));
  d.ExpectedName = r.text(at("expected_name"));
  d.Ext = r.text(at("ext"));
  d.Size = r.integer(at("size"));
  d.Text = r.text(at("text"));
  d.Progress = r.real(at("progress"));
  d.Status = r.text(at("status"));
  d.SavedPath = r.text(at("saved_path"));
  d.URL = r.text(at("url"));
  d.CreatedAt = rowTime(r, at("created_at"));
  d.CompletedAt = rowOptTime(r, at("completed_at"));
}

}  // namespace

DownloadItem DownloadItem::fromRow(const Row& r) {
  DownloadItem d;
  readItem(d, r, [](const char* name) { return name; });
  return d;
}

std::vector<Value> DownloadItem::values() const {
  return {s(TaskID), s(SourceTaskID), u(AccountID), i(DialogID), i(MessageID), s(ExpectedName), s(Ext), i(Size),
          s(Text),   Progress,        s(Status),    s(SavedPath), s(URL),      t(CreatedAt),     dbTime(CompletedAt)};
}

void DownloadItem::applyDefaults() {
  if (Status.empty()) Status = "waiting";
}

namespace {

// The JSON fields of an item (DownloadItem or ItemView), in sorted order (the order of the page's
// text); sourceTaskId and completedAt are left out when empty. Times are given as times (written by
// jsonTime).
template <class D, class F>
void itemFields(const D& d, F&& f) {
  f("accountId", d.AccountID);
  if (d.CompletedAt && *d.CompletedAt != Time{}) f("completedAt", *d.CompletedAt);
  f("createdAt", d.CreatedAt);
  f("dialogId", d.DialogID);
  f("expectedName", d.ExpectedName);
  f("ext", d.Ext);
  f("id", d.ID);
  f("messageId", d.MessageID);
  f("progress", d.Progress);
  f("savedPath", d.SavedPath);
  f("size", d.Size);
  if (!d.SourceTaskID.empty()) f("sourceTaskId", d.SourceTaskID);
  f("status", d.Status);
  f("taskId", d.TaskID);
  f("text", d.Text);
  f("url", d.URL);
}

}  // namespace

json DownloadItem::toJson() const {
  json j = json::object();
  itemFields(*this, [&](const char* name, const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Time>) j[name] = jsonTime(v);
    else j[name] = v;
  });
  return j;
}

// The text of one item, written at its end (the buffer only grows) and then added to the list's
// bytes at once; the encoder's serializer writes into it too.
class ItemText final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  // Appends texts with one check of the room.
  template <class... T>
  void put(const T&... parts) {
    size_t n = (std::string_view(parts).size() + ...);
    if (len_ + n > buf_.size()) buf_.resize(std::max(buf_.size() * 2, len_ + n + 512));
    char* p = buf_.data() + len_;
    ((p = copyTo(p, std::string_view(parts))), ...);
    len_ += n;
  }
  void write_character(char c) override { put(std::string_view(&c, 1)); }
  void write_characters(const char* s, std::size_t n) override { put(std::string_view(s, n)); }
  std::string_view text() const { return {buf_.data(), len_}; }
  void clear() { len_ = 0; }

 private:
  static char* copyTo(char* p, std::string_view t) {
    if (!t.empty()) std::memcpy(p, t.data(), t.size());
    return p + t.size();
  }
  std::string buf_;
  size_t len_ = 0;
};

// Strings and reals go through the encoder's own serializer (one scalar reused, no tree); integers
// and plain texts are written directly. The texts of the last two times (an item's creation and
// completion, mostly shared by its neighbours) and of the last progress are kept.
struct DownloadItem::JsonWriter::State {
  explicit State(std::vector<std::uint8_t>& bytes)
      : out(bytes), row(std::make_shared<ItemText>()), encoder(row, ' ', json::error_handler_t::replace) {}
  std::vector<std::uint8_t>& out;
  std::shared_ptr<ItemText> row;
  nlohmann::detail::serializer<json> encoder;
  gocompat::RFC3339Formatter clock;
  json value;
  Time times[2]{};
  std::string timeTexts[2];  // quoted; empty until used
  int nextTime = 0;
  double progress = 0;
  std::string progressText;  // empty until used

  template <class... T>
  void put(const T&... parts) {
    row->put(parts...);
  }

  const std::string& timeText(Time t) {
    for (int k = 0; k < 2; ++k)
      if (!timeTexts[k].empty() && times[k] == t) return timeTexts[k];
    int k = nextTime;
    nextTime ^= 1;
    times[k] = t;
    std::string& text = timeTexts[k];
    text.assign(1, '"');  // digits, signs and letters: nothing to escape
    appendJsonTime(t, clock, text);
    text += '"';
    return text;
  }

  template <class D>
  void append(const D& d) {
    char lead[2] = {'{', '"'};  // the separator and the name's quote
    itemFields(d, [&](std::string_view name, const auto& v) {
      using V = std::decay_t<decltype(v)>;
      const std::string_view key(lead, 2);  // names are plain constants, nothing to escape
      if constexpr (std::is_integral_v<V>) {
        char buf[24];
        put(key, name, "\":", std::string_view(buf, size_t(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
      } else if constexpr (std::is_same_v<V, Time>) {
        put(key, name, "\":", timeText(v));
      } else if constexpr (std::is_same_v<V, double>) {
        put(key, name, "\":");
        if (progressText.empty() || std::memcmp(&progress, &v, sizeof v) != 0) {
          size_t at = row->text().size();
          value = v;
          encoder.dump(value, false, false, 0);
          progress = v;
          progressText = row->text().substr(at);
        } else {
          put(progressText);
        }
      } else if (platform::plainJsonText(v)) {
        put(key, name, "\":\"", v, "\"");
      } else {
        put(key, name, "\":");
        value = v;
        encoder.dump(value, false, false, 0);
      }
      lead[0] = ',';
    });
    put("}");
    const auto* p = reinterpret_cast<const std::uint8_t*>(row->text().data());
    out.insert(out.end(), p, p + row->text().size());
    row->clear();
  }
};

DownloadItem::JsonWriter::JsonWriter(std::vector<std::uint8_t>& out) : state_(std::make_unique<State>(out)) {}
DownloadItem::JsonWriter::~JsonWriter() = default;

void DownloadItem::JsonWriter::append(const DownloadItem& item) { state_->append(item); }

void DownloadItem::JsonWriter::append(const RowView& row) {
  ItemView d;
  readItem(d, row, [k = 0](const char*) mutable { return k++; });  // the select order
  state_->append(d);
}

void DownloadItem::appendJson(std::string& out) const {
  std::vector<std::uint8_t> bytes;
  JsonWriter(bytes).append(*this);
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// MonitorConfig -----------------------------------------------------------------------------------

const Table& MonitorConfig::table() {
  static const Table tb{"monitor_configs",
                        {{"account_id", "integer", nullptr},
                         {"chat_id", "text", nullptr},
                         {"chat_numeric_id", "text", nullptr},
                         {"chat_name", "text", nullptr},
                         {"chat_type", "text", nullptr},
                         {"enabled", "numeric", "1"},
                         {"file_types", "text", nullptr},
                         {"max_file_size", "integer", "0"},
                         {"skip_duplicate", "numeric", "0"},
                         {"download_replies", "numeric", "0"},
                         {"last_check_at", "datetime", nullptr},
                         {"latest_message_id", "text", nullptr},
                         {"status", "text", "'idle'"},
                         {"created_at", "datetime", nullptr},
                         {"updated_at", "datetime", nullptr}},
                        "fk_monitor_configs_account"};
  return tb;
}

MonitorConfig MonitorConfig::fromRow(const Row& r) {
  MonitorConfig m;
  m.ID = static_cast<uint64_t>(r.integer("id"));
  m.AccountID = static_cast<uint64_t>(r.integer("account_id"));
  m.ChatID = r.text("chat_id");
  m.ChatNumericID = r.text("chat_numeric_id");
  m.ChatName = r.text("chat_name");
  m.ChatType = r.text("chat_type");
  m.Enabled = r.boolean("enabled");
  m.FileTypes = r.text("file_types");
  m.MaxFileSize = r.integer("max_file_size");
  m.SkipDuplicate = r.boolean("skip_duplicate");
  m.DownloadReplies = r.boolean("download_replies");
  m.LastCheckAt = rowOptTime(r, "last_check_at");
  m.LatestMessageID = r.text("latest_message_id");
  m.Status = r.text("status");
  m.CreatedAt = rowTime(r, "created_at");
  m.UpdatedAt = rowTime(r, "updated_at");
  return m;
}

std::vector<Value> MonitorConfig::values() const {
  return {u(AccountID),  s(ChatID),        s(ChatNumericID), s(ChatName),          s(ChatType),
          b(Enabled),    s(FileTypes),     i(MaxFileSize),   b(SkipDuplicate),     b(DownloadReplies),
          dbTime(LastCheckAt), s(LatestMessageID), s(Status), t(CreatedAt),        t(UpdatedAt)};
}

void MonitorConfig::applyDefaults() {
  if (Status.empty()) Status = "idle";
}

json MonitorConfig::toJson() const {
  json j = {{"id", ID},
            {"accountId", AccountID},
            {"account", account.toJson()},
            {"chatId", ChatID},
            {"chatNumericId", ChatNumericID},
            {"chatName", ChatName},
            {"chatType", ChatType},
            {"enabled", Enabled},
            {"maxFileSize", MaxFileSize},
            {"skipDuplicate", SkipDuplicate},
            {"downloadReplies", DownloadReplies},
            {"latestMessageId", LatestMessageID},
            {"status", Status},
            {"createdAt", jsonTime(CreatedAt)},
            {"updatedAt", jsonTime(UpdatedAt)}};
  omitEmpty(j, "fileTypes", FileTypes);
  omitEmpty(j, "lastCheckAt", LastCheckAt);
  return j;
}

// BatchConfig -------------------------------------------------------------------------------------

const Table& BatchConfig::table() {
  static const Table tb{"batch_configs",
                        {{"account_id", "integer", nullptr},
                         {"chat_id", "text", nullptr},
                         {"chat_name", "text", nullptr},
                         {"message_count", "integer", nullptr},
                         {"file_types", "text", nullptr},
                         {"status", "text", "'pending'"},
                         {"progress", "real", "0"},
                         {"created_at", "datetime", nullptr},
                         {"completed_at", "datetime", nullptr}},
                        "fk_batch_configs_account"};
  return tb;
}

BatchConfig BatchConfig::fromRow(const Row& r) {
  BatchConfig c;
  c.ID = static_cast<uint64_t>(r.integer("id"));
  c.AccountID = static_cast<uint64_t>(r.integer("account_id"));
  c.ChatID = r.text("chat_id");
  c.ChatName = r.text("chat_name");
  c.MessageCount = r.integer("message_count");
  c.FileTypes = r.text("file_types");
  c.Status = r.text("status");
  c.Progress = r.real("progress");
  c.CreatedAt = rowTime(r, "created_at");
  c.CompletedAt = rowOptTime(r, "completed_at");
  return c;
}

std::vector<Value> BatchConfig::values() const {
  return {u(AccountID), s(ChatID),  s(ChatName),  i(MessageCount), s(FileTypes),
          s(Status),    Progress,   t(CreatedAt), dbTime(CompletedAt)};
}

void BatchConfig::applyDefaults() {
  if (Status.empty()) Status = "pending";
}

json BatchConfig::toJson() const {
  json j = {{"id", ID},           {"accountId", AccountID}, {"account", account.toJson()},
            {"chatId", ChatID},   {"chatName", ChatName},   {"messageCount", MessageCount},
            {"status", Status},   {"progress", Progress},   {"createdAt", jsonTime(CreatedAt)}};
  omitEmpty(j, "fileTypes", FileTypes);
  omitEmpty(j, "completedAt", CompletedAt);
  return j;
}

// AppConfig ---------------------------------------------------------------------------------------

const Table& AppConfig::table() {
  static const Table tb{"app_configs",
                        {{"key", "text", nullptr, true, I::Unique},
                         {"value", "text", nullptr},
                         {"created_at", "datetime", nullptr},
                         {"updated_at", "datetime", nullptr}}};
  return tb;
}

AppConfig AppConfig::fromRow(const Row& r) {
  AppConfig c;
  c.ID = static_cast<uint64_t>(r.integer("id"));
  c.Key = r.text("key");
  c.Value = r.text("value");
  c.CreatedAt = rowTime(r, "created_at");
  c.UpdatedAt = rowTime(r, "updated_at");
  return c;
}

std::vector<Value> AppConfig::values() const { return {s(Key), s(Value), t(CreatedAt), t(UpdatedAt)}; }

json AppConfig::toJson() const {
  return {{"id", ID}, {"key", Key}, {"value", Value}, {"createdAt", jsonTime(CreatedAt)},
          {"updatedAt", jsonTime(UpdatedAt)}};
}

// LogEntry ----------------------------------------------------------------------------------------

const Table& LogEntry::table() {
  static const Table tb{"log_entries",
                        {{"level", "text", nullptr},
                         {"message", "text", nullptr},
                         {"source", "text", nullptr},
                         {"created_at", "datetime", nullptr, false, I::Index}}};
  return tb;
}

LogEntry LogEntry::fromRow(const Row& r) {
  LogEntry e;
  e.ID = static_cast<uint64_t>(r.integer("id"));
  e.Level = r.text("level");
  e.Message = r.text("message");
  e.Source = r.text("source");
  e.CreatedAt = rowTime(r, "created_at");
  return e;
}

std::vector<Value> LogEntry::values() const { return {s(Level), s(Message), s(Source), t(CreatedAt)}; }

json LogEntry::toJson() const {
  json j = {{"id", ID}, {"level", Level}, {"message", Message}, {"createdAt", jsonTime(CreatedAt)}};
  omitEmpty(j, "source", Source);
  return j;
}

const std::vector<const Table*>& allTables() {
  static const std::vector<const Table*> tables = {
      &Account::table(),     &DownloadTask::table(), &DownloadItem::table(), &MonitorConfig::table(),
      &BatchConfig::table(), &AppConfig::table(),    &LogEntry::table(),     &Chat::table()};
  return tables;
}

}  // namespace ferry::database
