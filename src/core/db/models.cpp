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
  if (tp.isZero())
    out += "0001-01-01T00:00:00Z";  // Go's zero time is in UTC
  else
    clock.append(tp, out);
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

// ---- model descriptions ------------------------------------------------------------------------
//
// Each model's fields are listed once, by Model<T>::fields: for each stored field its column (the
// SQL type follows from the C++ type), its JSON name and whether the JSON leaves it out when empty.
// The column table of the migration, fromRow, values(), toJson and the status defaults are all
// derived from that list, in its order; the id column comes first everywhere and is not listed.

namespace {

using I = IndexKind;

struct Field {
  const char* column;
  const char* json;
  bool omitEmpty = false;              // left out of the JSON when empty, zero or absent
  const char* defaultValue = nullptr;  // SQL literal; a quoted text is also the record's default
  bool notNull = false;
  IndexKind index = IndexKind::None;
};

constexpr Field omitted(const char* column, const char* json) { return {column, json, true}; }
constexpr Field withDefault(const char* column, const char* json, const char* sql) {
  return {column, json, false, sql};
}
constexpr Field key(const char* column, const char* json, IndexKind index) {
  return {column, json, false, nullptr, true, index};
}
// The field with an index of its own over its column.
constexpr Field indexed(Field f) {
  f.index = I::Index;
  return f;
}

template <class V>
constexpr const char* sqlType() {
  if constexpr (std::is_same_v<V, bool>)
    return "numeric";
  else if constexpr (std::is_integral_v<V>)
    return "integer";
  else if constexpr (std::is_same_v<V, double>)
    return "real";
  else if constexpr (std::is_same_v<V, Time> || std::is_same_v<V, OptTime>)
    return "datetime";
  else
    return "text";
}

template <class T>
struct Model;

template <>
struct Model<Account> {
  static constexpr const char* name = "accounts";
  static constexpr const char* foreignAccount = nullptr;
  template <class D, class F>
  static void fields(D& a, F&& f) {
    f(key("namespace", "namespace", I::Unique), a.Namespace);
    f({"name", "name"}, a.Name);
    f({"session_path", "sessionPath"}, a.SessionPath);
    f(omitted("phone", "phone"), a.Phone);
    f(omitted("username", "username"), a.Username);
    f(withDefault("status", "status", "'active'"), a.Status);
    f(withDefault("is_current", "isCurrent", "0"), a.IsCurrent);
    f({"created_at", "createdAt"}, a.CreatedAt);
    f({"updated_at", "updatedAt"}, a.UpdatedAt);
  }
};

template <>
struct Model<Chat> {
  static constexpr const char* name = "chats";
  static constexpr const char* foreignAccount = nullptr;
  template <class D, class F>
  static void fields(D& c, F&& f) {
    f(key("chat_id", "chatId", I::Unique), c.ChatID);
    f({"name", "name"}, c.Name);
    f({"type", "type"}, c.Type);
    f({"has_topics", "hasTopics"}, c.HasTopics);
    f(omitted("members_count", "membersCount"), c.MembersCount);
    f({"updated_at", "updatedAt"}, c.UpdatedAt);
  }
};

template <>
struct Model<DownloadTask> {
  static constexpr const char* name = "download_tasks";
  static constexpr const char* foreignAccount = "fk_download_tasks_account";
  template <class D, class F>
  static void fields(D& d, F&& f) {
    f(key("task_id", "taskId", I::Unique), d.TaskID);
    f(indexed({"account_id", "accountId"}), d.AccountID);  // the start-up purge
    f({"type", "type"}, d.Type);
    f({"source", "source"}, d.Source);
    f(indexed(withDefault("status", "status", "'pending'")), d.Status);  // the start-up repair
    f(withDefault("progress", "progress", "0"), d.Progress);
    f(omitted("current_file", "currentFile"), d.CurrentFile);
    f({"total_files", "totalFiles"}, d.TotalFiles);
    f({"downloaded_files", "downloadedFiles"}, d.DownloadedFiles);
    f({"download_path", "downloadPath"}, d.DownloadPath);
    f(withDefault("skip_same", "skipSame", "0"), d.SkipSame);
    f(omitted("file_types", "fileTypes"), d.FileTypes);
    f(omitted("speed", "speed"), d.Speed);
    f(omitted("eta", "eta"), d.ETA);
    f(omitted("error", "error"), d.Error);
    // The export files still kept, looked for at start-up.
    f(indexed(omitted("stats_json", "statsJson")), d.StatsJSON);
    f(omitted("source_task_ids", "sourceTaskIds"), d.SourceTaskIDs);
    f({"created_at", "createdAt"}, d.CreatedAt);
    f(omitted("started_at", "startedAt"), d.StartedAt);
    f(omitted("completed_at", "completedAt"), d.CompletedAt);
  }
};

// Serves DownloadItem and the views of a statement's row (ItemFields<std::string_view>).
template <>
struct Model<DownloadItem> {
  static constexpr const char* name = "download_items";
  static constexpr const char* foreignAccount = nullptr;
  template <class D, class F>
  static void fields(D& d, F&& f) {
    f(key("task_id", "taskId", I::Index), d.TaskID);
    f(indexed(omitted("source_task_id", "sourceTaskId")), d.SourceTaskID);
    f(indexed({"account_id", "accountId"}), d.AccountID);  // the start-up purge
    f({"dialog_id", "dialogId"}, d.DialogID);
    f({"message_id", "messageId"}, d.MessageID);
    f({"expected_name", "expectedName"}, d.ExpectedName);
    f({"ext", "ext"}, d.Ext);
    f({"size", "size"}, d.Size);
    f({"text", "text"}, d.Text);
    f(withDefault("progress", "progress", "0"), d.Progress);
    f(indexed(withDefault("status", "status", "'waiting'")), d.Status);  // the progress list
    f({"saved_path", "savedPath"}, d.SavedPath);
    f({"url", "url"}, d.URL);
    f({"created_at", "createdAt"}, d.CreatedAt);
    f(omitted("completed_at", "completedAt"), d.CompletedAt);
    f(omitted("error", "error"), d.Error);
  }
};

template <>
struct Model<MonitorConfig> {
  static constexpr const char* name = "monitor_configs";
  static constexpr const char* foreignAccount = "fk_monitor_configs_account";
  template <class D, class F>
  static void fields(D& m, F&& f) {
    f(indexed({"account_id", "accountId"}), m.AccountID);  // the start-up purge
    f({"chat_id", "chatId"}, m.ChatID);
    f({"chat_numeric_id", "chatNumericId"}, m.ChatNumericID);
    f({"chat_name", "chatName"}, m.ChatName);
    f({"chat_type", "chatType"}, m.ChatType);
    f(withDefault("enabled", "enabled", "1"), m.Enabled);
    f(omitted("file_types", "fileTypes"), m.FileTypes);
    f(withDefault("max_file_size", "maxFileSize", "0"), m.MaxFileSize);
    f(withDefault("skip_duplicate", "skipDuplicate", "0"), m.SkipDuplicate);
    f(withDefault("download_replies", "downloadReplies", "0"), m.DownloadReplies);
    f(omitted("last_check_at", "lastCheckAt"), m.LastCheckAt);
    f({"latest_message_id", "latestMessageId"}, m.LatestMessageID);
    f(withDefault("status", "status", "'idle'"), m.Status);
    f({"created_at", "createdAt"}, m.CreatedAt);
    f({"updated_at", "updatedAt"}, m.UpdatedAt);
  }
};

template <>
struct Model<BatchConfig> {
  static constexpr const char* name = "batch_configs";
  static constexpr const char* foreignAccount = "fk_batch_configs_account";
  template <class D, class F>
  static void fields(D& c, F&& f) {
    f({"account_id", "accountId"}, c.AccountID);
    f({"chat_id", "chatId"}, c.ChatID);
    f({"chat_name", "chatName"}, c.ChatName);
    f({"message_count", "messageCount"}, c.MessageCount);
    f(omitted("file_types", "fileTypes"), c.FileTypes);
    f(withDefault("status", "status", "'pending'"), c.Status);
    f(withDefault("progress", "progress", "0"), c.Progress);
    f({"created_at", "createdAt"}, c.CreatedAt);
    f(omitted("completed_at", "completedAt"), c.CompletedAt);
  }
};

template <>
struct Model<AppConfig> {
  static constexpr const char* name = "app_configs";
  static constexpr const char* foreignAccount = nullptr;
  template <class D, class F>
  static void fields(D& c, F&& f) {
    f(key("key", "key", I::Unique), c.Key);
    f({"value", "value"}, c.Value);
    f({"created_at", "createdAt"}, c.CreatedAt);
    f({"updated_at", "updatedAt"}, c.UpdatedAt);
  }
};

template <>
struct Model<LogEntry> {
  static constexpr const char* name = "log_entries";
  static constexpr const char* foreignAccount = nullptr;
  template <class D, class F>
  static void fields(D& e, F&& f) {
    f({"level", "level"}, e.Level);
    f({"message", "message"}, e.Message);
    f(omitted("source", "source"), e.Source);
    f(indexed({"created_at", "createdAt"}), e.CreatedAt);
  }
};

// ---- what the descriptions give ----------------------------------------------------------------

template <class T>
const Table& tableOf() {
  static const Table tb = [] {
    Table t{Model<T>::name, {}, Model<T>::foreignAccount};
    T probe{};
    Model<T>::fields(probe, [&](const Field& f, const auto& v) {
      t.columns.push_back({f.column, sqlType<std::decay_t<decltype(v)>>(), f.defaultValue, f.notNull, f.index});
    });
    return t;
  }();
  return tb;
}

// Reads a record's fields (a model or an item's view) from a Row or a RowView; `at` gives the key of
// each column, asked for in the select order.
template <class T, class D, class R, class At>
void readFields(D& d, const R& r, At&& at) {
  d.ID = static_cast<uint64_t>(r.integer(at("id")));
  Model<T>::fields(d, [&](const Field& f, auto& v) {
    using V = std::decay_t<decltype(v)>;
    auto column = at(f.column);
    if constexpr (std::is_same_v<V, bool>)
      v = r.boolean(column);
    else if constexpr (std::is_same_v<V, uint64_t>)
      v = static_cast<uint64_t>(r.integer(column));
    else if constexpr (std::is_integral_v<V>)
      v = r.integer(column);
    else if constexpr (std::is_same_v<V, double>)
      v = r.real(column);
    else if constexpr (std::is_same_v<V, Time>)
      v = rowTime(r, column);
    else if constexpr (std::is_same_v<V, OptTime>)
      v = rowOptTime(r, column);
    else
      v = r.text(column);
  });
}

template <class T>
T fromRowOf(const Row& r) {
  T rec;
  readFields<T>(rec, r, [](const char* name) { return name; });
  return rec;
}

template <class T>
std::vector<Value> valuesOf(const T& rec) {
  std::vector<Value> out;
  out.reserve(tableOf<T>().columns.size());
  Model<T>::fields(rec, [&](const Field&, const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, bool>)
      out.emplace_back(int64_t(v ? 1 : 0));
    else if constexpr (std::is_integral_v<V>)
      out.emplace_back(static_cast<int64_t>(v));
    else if constexpr (std::is_same_v<V, Time> || std::is_same_v<V, OptTime>)
      out.push_back(dbTime(v));
    else
      out.emplace_back(v);
  });
  return out;
}

// Status words left empty take the text default of their column.
template <class T>
void applyDefaultsOf(T& rec) {
  Model<T>::fields(rec, [&](const Field& f, auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
      if (v.empty() && f.defaultValue && f.defaultValue[0] == '\'')
        v.assign(f.defaultValue + 1, std::strlen(f.defaultValue) - 2);
  });
}

template <class T>
json toJsonOf(const T& rec) {
  json j = json::object();
  j["id"] = rec.ID;
  Model<T>::fields(rec, [&](const Field& f, const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<V, OptTime>) {
      bool absent = !v || *v == Time{};
      if (absent && f.omitEmpty) return;
      if (absent)
        j[f.json] = nullptr;
      else
        j[f.json] = jsonTime(*v);
    } else if constexpr (std::is_same_v<V, Time>) {
      j[f.json] = jsonTime(v);
    } else {
      if (f.omitEmpty && v == V{}) return;
      j[f.json] = v;
    }
  });
  if constexpr (requires { rec.account; }) j["account"] = rec.account.toJson();
  return j;
}

}  // namespace

#define FERRY_MODEL_FROM_DESCRIPTION(T)                            \
  const Table& T::table() { return tableOf<T>(); }                 \
  T T::fromRow(const Row& r) { return fromRowOf<T>(r); }           \
  std::vector<Value> T::values() const { return valuesOf(*this); } \
  json T::toJson() const { return toJsonOf(*this); }

FERRY_MODEL_FROM_DESCRIPTION(Account)
FERRY_MODEL_FROM_DESCRIPTION(Chat)
FERRY_MODEL_FROM_DESCRIPTION(DownloadTask)
FERRY_MODEL_FROM_DESCRIPTION(DownloadItem)
FERRY_MODEL_FROM_DESCRIPTION(MonitorConfig)
FERRY_MODEL_FROM_DESCRIPTION(BatchConfig)
FERRY_MODEL_FROM_DESCRIPTION(AppConfig)
FERRY_MODEL_FROM_DESCRIPTION(LogEntry)
#undef FERRY_MODEL_FROM_DESCRIPTION

void Account::applyDefaults() { applyDefaultsOf(*this); }
void DownloadTask::applyDefaults() { applyDefaultsOf(*this); }
void DownloadItem::applyDefaults() { applyDefaultsOf(*this); }
void MonitorConfig::applyDefaults() { applyDefaultsOf(*this); }
void BatchConfig::applyDefaults() { applyDefaultsOf(*this); }

// ---- the page's text of items -------------------------------------------------------------------

namespace {

// An item's columns as the current row holds them: texts are views of the statement's buffers.
using ItemView = ItemFields<std::string_view>;

}  // namespace

namespace {

// The JSON fields of an item (DownloadItem or ItemView), in sorted order (the order of the page's
// text); sourceTaskId, error and completedAt are left out when empty. Times are given as times (written by
// jsonTime).
template <class D, class F>
void itemFields(const D& d, F&& f) {
  f("accountId", d.AccountID);
  if (d.CompletedAt && *d.CompletedAt != Time{}) f("completedAt", *d.CompletedAt);
  f("createdAt", d.CreatedAt);
  f("dialogId", d.DialogID);
  if (!d.Error.empty()) f("error", d.Error);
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
  readFields<DownloadItem>(d, row, [k = 0](const char*) mutable { return k++; });  // the select order
  state_->append(d);
}

void DownloadItem::appendJson(std::string& out) const {
  std::vector<std::uint8_t> bytes;
  JsonWriter(bytes).append(*this);
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

const std::vector<const Table*>& allTables() {
  static const std::vector<const Table*> tables = {
      &Account::table(),     &DownloadTask::table(), &DownloadItem::table(), &MonitorConfig::table(),
      &BatchConfig::table(), &AppConfig::table(),    &LogEntry::table(),     &Chat::table()};
  return tables;
}

}  // namespace ferry::database
