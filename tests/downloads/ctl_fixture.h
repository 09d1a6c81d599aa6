// The stand-in engine fixture with a generated chat and the helpers the control tests share.
#pragma once
#include <filesystem>
#include <fstream>

#include "tests/downloads/engine_fixture.h"
#include "tdl/client.h"
#include "tests/support/expect_ok.h"

namespace ferry::testing {

namespace fs = std::filesystem;

constexpr int64_t kChat = 1700000101, kChat2 = 1700000102;
constexpr int kSize = 4096;

// A chat of n generated files "f_<id>.bin" of kSize bytes, messages 1..n.
inline json genChat(int64_t id, const std::string& user, int n) {
  return {{"id", id},
          {"title", user},
          {"type", "channel"},
          {"username", user},
          {"generate", {{"count", n}, {"first_id", 1}, {"size", kSize}, {"name", "f_{id}.bin"}}}};
}

class CtlFixture : public EngineFixture {
 protected:
  std::string record() { return home_ + "/record.jsonl"; }
  std::string gate() { return home_ + "/gate"; }

  // A world of two chats with the given controls (record_file always on).
  void genWorld(int n, json controls = json::object(), json extra = json::object()) {
    controls["record_file"] = record();
    json w = {{"chats", {genChat(kChat, "harbor", n), genChat(kChat2, "pier", n)}}, {"controls", controls}};
    w.update(extra);
    world(w);
  }

  // argv of the recorded engine commands whose first word is cmd.
  std::vector<std::vector<std::string>> commands(const std::string& cmd) {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      std::vector<std::string> argv = j["argv"];
      if (std::find(argv.begin(), argv.end(), cmd) != argv.end()) out.push_back(argv);
    }
    return out;
  }

  void openGate() { std::ofstream(gate()) << "go"; }
  bool gateReached() {
    return waitFor([&] { return fs::exists(gate() + ".waiting"); });
  }

  std::string startBatch(int64_t accountId, int64_t chat = kChat) {
    json r = call("StartBatchDownload", {{"accountId", accountId}, {"chatId", std::to_string(chat)}});
    EXPECT_TRUE(r["success"]) << r;
    return r.value("taskId", "");
  }

  // A task row with a chat source and a folder, and its items (messages 1..n, status given).
  std::vector<int64_t> seedTask(const std::string& taskId, int64_t accountId, int64_t chat, int n,
                                const std::string& itemStatus, const std::string& taskStatus = "paused") {
    task(taskId, accountId, taskStatus);
    EXPECT_OK(db->exec("UPDATE download_tasks SET source = ?, download_path = ? WHERE task_id = ?",
                       {"chat:" + std::to_string(chat), home_ + "/dl", taskId}));
    std::vector<int64_t> ids;
    for (int m = 1; m <= n; m++)
      ids.push_back(item(taskId, accountId, chat, m, itemStatus,
                         std::to_string(chat) + "_" + std::to_string(m) + "_f_" + std::to_string(m) + ".bin"));
    return ids;
  }

  int64_t countStatus(const std::string& taskId, const std::string& status) {
    return count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = ?", {taskId, status});
  }

  // Waits until no download run holds the namespace (the worker has ended).
  bool idle(const std::string& ns) {
    return waitFor([&] { return !nslock::IsBusy(ns); });
  }
};

}  // namespace ferry::testing
