// The stored records. Each model is one table whose fields are described once in models.cpp (column,
// JSON name, whether the JSON leaves it out when empty); its column table (used by the migration, the
// SELECT lists and the generic insert/update), fromRow, values() and toJson are derived from that.
//
// Times: a `Time` equal to Time{} is "no time" (Go's zero time, written as 0001-01-01T00:00:00Z);
// optional times are NULL in the file and left out of the JSON when absent. In the file a time is a
// UTC text of fixed width ("2006-01-02 15:04:05.000000000+00:00"), so created_at orders correctly.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/db.h"
#include "support/times.h"

namespace ferry::database {

using json = nlohmann::json;
using Time = gocompat::Time;
using OptTime = std::optional<Time>;

enum class IndexKind { None, Index, Unique };

struct Column {
  const char* name;
  const char* type;          // text, integer, real, numeric, datetime
  const char* defaultValue;  // SQL literal or nullptr
  bool notNull = false;
  IndexKind index = IndexKind::None;
};

struct Table {
  const char* name;
  std::vector<Column> columns;           // without id
  const char* foreignAccount = nullptr;  // constraint name when account_id refers to accounts(id)
  // "SELECT id, col1, ... FROM name" built once from the constants above.
  const std::string& selectAll() const;
  std::string columnList() const;  // "id, col1, ..."
};

// Times as stored in the file, and back (also reads RFC 3339 and "YYYY-MM-DD HH:MM:SS[.f]±hh:mm").
std::string dbTime(Time t);
Value dbTime(const OptTime& t);  // NULL when absent
OptTime parseDbTime(std::string_view text);
Time rowTime(const Row& r, const char* column);  // Time{} when NULL or unreadable
OptTime rowOptTime(const Row& r, const char* column);
Time rowTime(const RowView& r, int column);
OptTime rowOptTime(const RowView& r, int column);
// JSON form of a time: RFC 3339 with the local offset; Time{} gives Go's zero time.
std::string jsonTime(Time t);
Time now();

struct Account {
  uint64_t ID = 0;
  std::string Namespace, Name, SessionPath, Phone, Username;
  std::string Status;  // default "active"
  bool IsCurrent = false;
  Time CreatedAt{}, UpdatedAt{};

  static const Table& table();
  static Account fromRow(const Row& r);
  std::vector<Value> values() const;  // in the order of table().columns
  void applyDefaults();
  json toJson() const;
};

struct Chat {
  uint64_t ID = 0;
  std::string ChatID, Name, Type;
  bool HasTopics = false;
  int64_t MembersCount = 0;
  Time UpdatedAt{};

  static const Table& table();
  static Chat fromRow(const Row& r);
  std::vector<Value> values() const;
  void applyDefaults() {}
  json toJson() const;
};

struct DownloadTask {
  uint64_t ID = 0;
  std::string TaskID;
  uint64_t AccountID = 0;
  Account account;  // belongs-to, filled only when a query asks for it
  std::string Type, Source;
  std::string Status;  // default "pending"
  double Progress = 0;
  std::string CurrentFile;
  int64_t TotalFiles = 0, DownloadedFiles = 0;
  std::string DownloadPath;
  bool SkipSame = false;
  std::string FileTypes, Speed, ETA, Error, StatsJSON, SourceTaskIDs;
  Time CreatedAt{};
  OptTime StartedAt, CompletedAt;

  static const Table& table();
  static DownloadTask fromRow(const Row& r);
  std::vector<Value> values() const;
  void applyDefaults();
  json toJson() const;
};

// An item's fields with its texts held as S: std::string in the record, std::string_view where a
// list reads them from the statement's row.
template <class S>
struct ItemFields {
  uint64_t ID = 0;
  S TaskID, SourceTaskID;
  uint64_t AccountID = 0;
  int64_t DialogID = 0, MessageID = 0;
  S ExpectedName, Ext;
  int64_t Size = 0;
  S Text;
  double Progress = 0;
  S Status;  // default "waiting"
  S SavedPath, URL;
  Time CreatedAt{};
  OptTime CompletedAt;
  // Why the item failed, paused or waits: a message-key text with the engine's words as its
  // "detail", or a plain text; "" when nothing went wrong.
  S Error;
};

struct DownloadItem : ItemFields<std::string> {
  static const Table& table();
  static DownloadItem fromRow(const Row& r);
  std::vector<Value> values() const;
  void applyDefaults();
  json toJson() const;
  // Appends the text of toJson() as the page receives it (sorted keys), without building the tree.
  void appendJson(std::string& out) const;

  // Appends items' texts to the bytes of one text, as appendJson does; one writer serves a whole
  // list, keeping what its items share (the encoder, recent times and progress values).
  class JsonWriter {
   public:
    explicit JsonWriter(std::vector<std::uint8_t>& out);
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;
    void append(const DownloadItem& item);
    // The text of fromRow(row).toJson() for a row of table().selectAll(), read where the statement
    // holds it: no record and no copy of its texts is made.
    void append(const RowView& row);

   private:
    struct State;
    std::unique_ptr<State> state_;
  };
};

struct MonitorConfig {
  uint64_t ID = 0;
  uint64_t AccountID = 0;
  Account account;  // belongs-to
  std::string ChatID, ChatNumericID, ChatName, ChatType;
  bool Enabled = true;
  std::string FileTypes;
  int64_t MaxFileSize = 0;
  bool SkipDuplicate = false, DownloadReplies = false;
  OptTime LastCheckAt;
  std::string LatestMessageID;
  std::string Status;  // default "idle"
  Time CreatedAt{}, UpdatedAt{};

  static const Table& table();
  static MonitorConfig fromRow(const Row& r);
  std::vector<Value> values() const;
  void applyDefaults();
  json toJson() const;
};

struct BatchConfig {
  uint64_t ID = 0;
  uint64_t AccountID = 0;
  Account account;  // belongs-to
  std::string ChatID, ChatName;
  int64_t MessageCount = 0;
  std::string FileTypes;
  std::string Status;  // default "pending"
  double Progress = 0;
  Time CreatedAt{};
  OptTime CompletedAt;

  static const Table& table();
  static BatchConfig fromRow(const Row& r);
  std::vector<Value> values() const;
  void applyDefaults();
  json toJson() const;
};

struct AppConfig {
  uint64_t ID = 0;
  std::string Key, Value;
  Time CreatedAt{}, UpdatedAt{};

  static const Table& table();
  static AppConfig fromRow(const Row& r);
  std::vector<database::Value> values() const;
  void applyDefaults() {}
  json toJson() const;
};

struct LogEntry {
  uint64_t ID = 0;
  std::string Level, Message, Source;
  Time CreatedAt{};

  static const Table& table();
  static LogEntry fromRow(const Row& r);
  std::vector<Value> values() const;
  void applyDefaults() {}
  json toJson() const;
};

namespace detail {
template <class T>
concept HasCreatedAt = requires(T t) {
  t.CreatedAt;
};
template <class T>
concept HasUpdatedAt = requires(T t) {
  t.UpdatedAt;
};
std::string insertSql(const Table& t);
std::string updateSql(const Table& t);
}  // namespace detail

// Inserts a record: CreatedAt/UpdatedAt set when absent, empty status words take their default, and
// ID receives the new row's id.
template <class T>
Err insertRecord(Db& db, T& rec) {
  Time t = now();
  if constexpr (detail::HasCreatedAt<T>)
    if (rec.CreatedAt == Time{}) rec.CreatedAt = t;
  if constexpr (detail::HasUpdatedAt<T>) rec.UpdatedAt = t;
  rec.applyDefaults();
  static const std::string sql = detail::insertSql(T::table());
  int64_t id = 0;
  Err e = db.insert(sql, rec.values(), &id);
  if (!e) rec.ID = static_cast<uint64_t>(id);
  return e;
}

// Writes every column of an existing record (by ID) and refreshes UpdatedAt.
template <class T>
Err updateRecord(Db& db, T& rec) {
  if constexpr (detail::HasUpdatedAt<T>) rec.UpdatedAt = now();
  static const std::string sql = detail::updateSql(T::table());
  auto params = rec.values();
  // GCC 12 reports a false "maybe uninitialized" for moving a std::variant holding a string here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  params.emplace_back(static_cast<int64_t>(rec.ID));
#pragma GCC diagnostic pop
  return db.exec(sql, params);
}

// Every model's table in the order of the migration.
const std::vector<const Table*>& allTables();

}  // namespace ferry::database
