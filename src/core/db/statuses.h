// The named sets of task and item status words, each written once: a C++ check (`isOpenItemStatus`)
// and the same set as SQL list text (`kOpenItemSql`, "('waiting', 'downloading', 'paused')") built
// from the one array at compile time. The SQL text is constant text for statements, never a value.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace ferry::database {

// A fixed set of status words.
template <size_t N>
struct StatusSet {
  std::array<std::string_view, N> words;
  constexpr bool contains(std::string_view s) const {
    for (auto w : words)
      if (w == s) return true;
    return false;
  }
};
template <class... W>
StatusSet(W...) -> StatusSet<sizeof...(W)>;

namespace statusdetail {
template <const auto& S>
constexpr size_t sqlLength() {
  size_t n = 2;  // the brackets
  for (auto w : S.words) n += w.size() + 2;
  return n + (S.words.size() - 1) * 2;
}
template <const auto& S>
constexpr std::array<char, sqlLength<S>() + 1> sqlText() {
  std::array<char, sqlLength<S>() + 1> out{};
  size_t i = 0;
  out[i++] = '(';
  bool first = true;
  for (auto w : S.words) {
    if (!first) out[i++] = ',', out[i++] = ' ';
    first = false;
    out[i++] = '\'';
    for (char c : w) out[i++] = c;
    out[i++] = '\'';
  }
  out[i++] = ')';
  out[i] = '\0';
  return out;
}
template <const auto& S>
inline constexpr auto kSqlText = sqlText<S>();
}  // namespace statusdetail

// "('a', 'b', ...)" of the set S, for "status IN <list>".
template <const auto& S>
constexpr const char* sqlList() {
  return statusdetail::kSqlText<S>.data();
}

// Items: open (still to be downloaded), owed by a run in progress, being downloaded, finished
// (done, in whatever way the file ended up), succeeded, unsuccessful, given up (failed or cancelled:
// a partial file may be left).
inline constexpr StatusSet kOpenItem{std::string_view("waiting"), std::string_view("downloading"),
                                     std::string_view("paused")};
inline constexpr StatusSet kRunItem{std::string_view("waiting"), std::string_view("downloading")};
inline constexpr StatusSet kDownloadingItem{std::string_view("downloading")};
inline constexpr StatusSet kFinishedItem{std::string_view("completed"), std::string_view("exists"),
                                         std::string_view("deleted"), std::string_view("no_permission")};
inline constexpr StatusSet kSucceededItem{std::string_view("completed"), std::string_view("exists")};
inline constexpr StatusSet kUnsuccessfulItem{std::string_view("failed"), std::string_view("no_permission"),
                                             std::string_view("deleted")};
inline constexpr StatusSet kGivenUpItem{std::string_view("failed"), std::string_view("cancelled")};
// Items still to be downloaded that no run is downloading now.
inline constexpr StatusSet kIdleItem{std::string_view("waiting"), std::string_view("paused")};

// Tasks: running (an engine run or its preparation is under way), in an engine run (its files or
// its comments), stopped by pause-all (in a run or waiting for one), and not counted (left out of
// the lists of tasks).
inline constexpr StatusSet kRunningTask{std::string_view("preparing"), std::string_view("downloading"),
                                        std::string_view("checking_comments")};
inline constexpr StatusSet kEngineRunTask{std::string_view("downloading"), std::string_view("checking_comments")};
inline constexpr StatusSet kPausableTask{std::string_view("downloading"), std::string_view("waiting"),
                                         std::string_view("checking_comments")};
inline constexpr StatusSet kDroppedTask{std::string_view("cancelled"), std::string_view("superseded")};
// Tasks that ended one way or another: nothing resumes them.
inline constexpr StatusSet kEndedTask{std::string_view("completed"), std::string_view("completed_with_failures"),
                                      std::string_view("failed"), std::string_view("cancelled"),
                                      std::string_view("superseded")};
// Tasks not yet at an end (a cancel still applies), batches that hold the one batch slot, and tasks
// whose worker is alive without an engine run of their items (waiting for its lock, or in its
// comment pass).
inline constexpr StatusSet kOpenTask{std::string_view("pending"),           std::string_view("waiting"),
                                     std::string_view("preparing"),         std::string_view("downloading"),
                                     std::string_view("checking_comments"), std::string_view("paused")};
inline constexpr StatusSet kBatchSlotTask{std::string_view("pending"), std::string_view("downloading"),
                                          std::string_view("checking_comments")};
inline constexpr StatusSet kHeldTask{std::string_view("preparing"), std::string_view("checking_comments")};

inline constexpr const char* kOpenItemSql = sqlList<kOpenItem>();
inline constexpr const char* kRunItemSql = sqlList<kRunItem>();
inline constexpr const char* kFinishedItemSql = sqlList<kFinishedItem>();
inline constexpr const char* kSucceededItemSql = sqlList<kSucceededItem>();
inline constexpr const char* kUnsuccessfulItemSql = sqlList<kUnsuccessfulItem>();
inline constexpr const char* kGivenUpItemSql = sqlList<kGivenUpItem>();
inline constexpr const char* kRunningTaskSql = sqlList<kRunningTask>();
inline constexpr const char* kEngineRunTaskSql = sqlList<kEngineRunTask>();
inline constexpr const char* kPausableTaskSql = sqlList<kPausableTask>();
inline constexpr const char* kDroppedTaskSql = sqlList<kDroppedTask>();
inline constexpr const char* kEndedTaskSql = sqlList<kEndedTask>();
inline constexpr const char* kIdleItemSql = sqlList<kIdleItem>();
inline constexpr const char* kOpenTaskSql = sqlList<kOpenTask>();
inline constexpr const char* kBatchSlotTaskSql = sqlList<kBatchSlotTask>();
inline constexpr const char* kHeldTaskSql = sqlList<kHeldTask>();

// The condition of the rows of `table` (download_tasks, download_items or monitor_configs: a constant
// of the program, never outside text) that belong to no account: account id 0, none, or one that no
// account has. The account ids the table holds are found one index seek each on its account_id index
// (the smallest id above the last one found), so the condition costs the number of account ids, not
// the rows of the table.
inline std::string noAccountSql(std::string_view table) {
  std::string t(table);
  return "(account_id IS NULL OR account_id IN (WITH RECURSIVE held(v) AS (SELECT MIN(account_id) FROM " + t +
         " UNION ALL SELECT (SELECT MIN(account_id) FROM " + t +
         " WHERE account_id > held.v) FROM held WHERE held.v IS NOT NULL) SELECT v FROM held WHERE v IS NOT NULL AND "
         "(v = 0 OR v NOT IN (SELECT id FROM accounts))))";
}

constexpr bool isOpenItemStatus(std::string_view s) { return kOpenItem.contains(s); }
constexpr bool isRunItemStatus(std::string_view s) { return kRunItem.contains(s); }
constexpr bool isFinishedItemStatus(std::string_view s) { return kFinishedItem.contains(s); }
constexpr bool isSucceededItemStatus(std::string_view s) { return kSucceededItem.contains(s); }
constexpr bool isUnsuccessfulItemStatus(std::string_view s) { return kUnsuccessfulItem.contains(s); }
constexpr bool isRunningTaskStatus(std::string_view s) { return kRunningTask.contains(s); }

}  // namespace ferry::database
