// Writes the database refuses a set number of times, as a full disk would: a trigger raises "database
// or disk is full" while its named budget lasts. The budget lives outside the database (the SQL
// function refuse_left, registered on every connection the program opens), so the rollback of a
// refused statement or transaction does not give it back.
#pragma once
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <string>

#include "core/db/db.h"

namespace ferry::testing {

class Refusals {
 public:
  // The trigger `name` (`when`: "BEFORE UPDATE OF status ON download_tasks WHEN ...") refuses the
  // next `times` statements it fires for; an error when it cannot be made.
  static Err add(database::Db& db, const std::string& name, const std::string& when, int times) {
    {
      std::lock_guard lk(mu());
      budgets()[name] = times;
    }
    return db.execScript("CREATE TRIGGER " + name + " " + when +
                         " BEGIN SELECT RAISE(ABORT, 'database or disk is full') WHERE refuse_left('" + name +
                         "'); END");
  }
  // Refusals of `name` still to come.
  static int left(const std::string& name) {
    std::lock_guard lk(mu());
    auto it = budgets().find(name);
    return it == budgets().end() ? 0 : it->second;
  }
  // Ends every budget at once (the triggers stay and refuse nothing).
  static void clear() {
    std::lock_guard lk(mu());
    budgets().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::map<std::string, int>& budgets() {
    static std::map<std::string, int> b;
    return b;
  }
  static void refuseLeft(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    std::string name = argc > 0 && sqlite3_value_text(argv[0]) ? (const char*)sqlite3_value_text(argv[0]) : "";
    std::lock_guard lk(mu());
    auto it = budgets().find(name);
    bool refuse = it != budgets().end() && it->second > 0;
    if (refuse) it->second--;
    sqlite3_result_int(ctx, refuse ? 1 : 0);
  }
  static int registerOn(sqlite3* db, char**, const void*) {
    return sqlite3_create_function_v2(db, "refuse_left", 1, SQLITE_UTF8, nullptr, refuseLeft, nullptr, nullptr,
                                      nullptr);
  }

 public:
  // Registers the function on every connection opened after the program has loaded.
  struct Install {
    Install() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Refusals::registerOn)); }
  };
};

inline const Refusals::Install kRefusalsInstalled;

}  // namespace ferry::testing
