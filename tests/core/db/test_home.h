// An isolated home for one test: a fresh HOME without XDG variables, no open database, a fake
// credential store.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/db/db.h"
#include "core/db/init.h"
#include "core/db/settings.h"
#include "platform/credentials.h"
#include "tests/support/temp_dir.h"

namespace dbtest {

namespace fs = std::filesystem;
using namespace ferry;

// Keeps secrets in memory; can be switched to "unavailable".
class FakeStore final : public platform::CredentialStore {
 public:
  Err store(const platform::SecretKey& k, const std::string& s) override {
    if (down) return std::make_shared<platform::CredentialStoreUnavailable>("down");
    secrets[k] = s;
    return nullptr;
  }
  Err lookup(const platform::SecretKey& k, std::string& s, bool& found) override {
    found = false;
    if (down) return std::make_shared<platform::CredentialStoreUnavailable>("down");
    auto it = secrets.find(k);
    if (it != secrets.end()) {
      s = it->second;
      found = true;
    }
    return nullptr;
  }
  Err remove(const platform::SecretKey& k) override {
    if (down) return std::make_shared<platform::CredentialStoreUnavailable>("down");
    secrets.erase(k);
    return nullptr;
  }
  std::map<platform::SecretKey, std::string> secrets;
  bool down = false;
};

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home = ferry::testing::makeTempDir("ferry-dbtest-");
    setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_DOWNLOAD_DIR", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
      unsetenv(v);
    database::setHandle(nullptr);
    store = std::make_shared<FakeStore>();
    platform::setCredentialStore(store);
    database::forgetCachedSecrets();
  }
  void TearDown() override {
    database::setHandle(nullptr);
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  std::string dbPath() const { return home + "/.ferry/ferry.db"; }
  std::string legacyPath() const { return home + "/.ferryline/ferryline.db"; }
  // Opens a database file directly, runs a script on it and closes it.
  static void runSql(const std::string& path, const std::string& sql) {
    fs::create_directories(fs::path(path).parent_path());
    Err err;
    auto db = database::Db::open(path, &err);
    ASSERT_TRUE(db) << errText(err);
    ASSERT_FALSE(db->execScript(sql)) << sql;
  }
  static void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A value of the open database.
  static std::string scalar(const std::string& sql, const std::vector<database::Value>& params = {}) {
    std::vector<database::Row> rows;
    Err e = database::handle()->query(sql, params, rows);
    EXPECT_FALSE(e) << errText(e) << " in " << sql;
    if (rows.empty() || rows[0].values().empty()) return "<none>";
    const auto& v = rows[0].values()[0];
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto n = std::get_if<int64_t>(&v)) return std::to_string(*n);
    if (auto d = std::get_if<double>(&v)) return std::to_string(*d);
    return "NULL";
  }
  void openFresh() {
    Err e = database::InitDB();
    ASSERT_FALSE(e) << errText(e);
  }

  std::string home;
  std::shared_ptr<FakeStore> store;
};

}  // namespace dbtest
