// A fresh database in a temporary HOME, with the events of the operations captured.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/registry.h"
#include "core/db/db.h"
#include "core/db/init.h"
#include "platform/dispatcher.h"
#include "tests/support/expect_ok.h"
#include "tests/support/temp_dir.h"

namespace ferry::testing {

using json = nlohmann::json;

struct Event {
  std::string name;
  json payload;
};

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = ferry::testing::makeTempDir("ferry-dl-");
    setenv("HOME", home_.c_str(), 1);
    setenv("TMPDIR", home_.c_str(), 1);
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR"}) unsetenv(v);
    ASSERT_FALSE(database::InitDB());
    db = database::handle();
    ASSERT_TRUE(db);
    setEventSink([this](const std::string& name, const json& payload) {
      std::lock_guard lk(mu_);
      events_.push_back({name, platform::expandRawJson(payload)});  // as the page reads it
    });
  }
  void TearDown() override {
    setEventSink(nullptr);
    database::setHandle(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  std::vector<Event> events(const std::string& name = "") {
    std::lock_guard lk(mu_);
    std::vector<Event> out;
    for (auto& e : events_)
      if (name.empty() || e.name == name) out.push_back(e);
    return out;
  }
  void clearEvents() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

  int64_t account(const std::string& ns) {
    int64_t id = 0;
    EXPECT_OK(db->insert(
        "INSERT INTO accounts (namespace, name, status, is_current, created_at, updated_at) "
        "VALUES (?, ?, 'active', 0, '2024-01-01 00:00:00.000000000+00:00', '2024-01-01 00:00:00.000000000+00:00')",
        {ns, ns}, &id));
    return id;
  }
  void task(const std::string& taskId, int64_t accountId, const std::string& status,
            const std::string& type = "batch") {
    EXPECT_OK(db->exec(
        "INSERT INTO download_tasks (task_id, account_id, type, status, progress, total_files, downloaded_files, "
        "created_at) VALUES (?, ?, ?, ?, 0, 0, 0, '2024-01-01 00:00:00.000000000+00:00')",
        {taskId, accountId, type, status}));
  }
  int64_t item(const std::string& taskId, int64_t accountId, int64_t dialog, int64_t msg, const std::string& status,
               const std::string& expected = "") {
    int64_t id = 0;
    EXPECT_OK(
        db->insert("INSERT INTO download_items (task_id, account_id, dialog_id, message_id, status, expected_name, "
                   "progress, created_at) VALUES (?, ?, ?, ?, ?, ?, 0, '2024-01-01 00:00:00.000000000+00:00')",
                   {taskId, accountId, dialog, msg, status, expected}, &id));
    return id;
  }
  std::string text(const std::string& sql, const std::vector<database::Value>& params) {
    std::vector<database::Row> rows;
    EXPECT_OK(db->query(sql, params, rows));
    if (rows.empty()) return "";
    auto& v = rows[0].values()[0];
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (auto d = std::get_if<double>(&v)) return std::to_string(*d);
    return "";
  }
  std::string taskCol(const std::string& taskId, const std::string& col) {
    return text("SELECT " + col + " FROM download_tasks WHERE task_id = ?", {taskId});
  }
  std::string itemStatus(int64_t id) { return text("SELECT status FROM download_items WHERE id = ?", {id}); }
  int64_t count(const std::string& sql, const std::vector<database::Value>& params = {}) {
    return std::stoll("0" + text(sql, params));
  }

  std::string home_;
  std::shared_ptr<database::Db> db;

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace ferry::testing
