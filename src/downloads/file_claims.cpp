// The claims of files in the making, held in this process.
#include "downloads/file_claims.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <unordered_map>

namespace ferry {

namespace {

std::mutex gMu;
std::condition_variable gFreed;
uint64_t gFreedCount = 0;
std::unordered_map<std::string, uint64_t> gHolders;  // key -> owner
std::atomic<uint64_t> gNextOwner{1};

}  // namespace

std::string claimFolderOf(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
  if (ec) p = std::filesystem::path(folder);
  return p.lexically_normal().string();
}

std::string fileClaimKey(const std::string& folderKey, int64_t chat, const std::string& ref, int64_t msg) {
  std::string key = folderKey;
  key += '\0';
  key += chat != 0 ? std::to_string(chat) : "@" + ref;
  key += ':';
  key += std::to_string(msg);
  return key;
}

std::vector<size_t> FileClaims::claimFree(const std::vector<std::string>& keys) {
  if (owner_ == 0) owner_ = gNextOwner++;
  std::vector<size_t> taken;
  std::lock_guard lk(gMu);
  for (size_t i = 0; i < keys.size(); i++) {
    auto [it, fresh] = gHolders.try_emplace(keys[i], owner_);
    if (fresh)
      held_.push_back(keys[i]);
    else if (it->second != owner_)
      taken.push_back(i);
  }
  return taken;
}

bool FileClaims::claimAll(const std::vector<std::string>& keys, const std::function<bool()>& stillWanted,
                          std::chrono::milliseconds pollEvery) {
  if (owner_ == 0) owner_ = gNextOwner++;
  for (;;) {
    {
      std::unique_lock lk(gMu);
      bool free = true;
      for (const auto& k : keys)
        if (auto it = gHolders.find(k); it != gHolders.end() && it->second != owner_) {
          free = false;
          break;
        }
      if (free) {
        for (const auto& k : keys)
          if (gHolders.try_emplace(k, owner_).second) held_.push_back(k);
        return true;
      }
      uint64_t seen = gFreedCount;
      gFreed.wait_for(lk, pollEvery, [&] { return gFreedCount != seen; });
    }
    if (stillWanted && !stillWanted()) return false;
  }
}

void FileClaims::release() {
  if (held_.empty()) return;
  {
    std::lock_guard lk(gMu);
    for (const auto& k : held_)
      if (auto it = gHolders.find(k); it != gHolders.end() && it->second == owner_) gHolders.erase(it);
    gFreedCount++;
  }
  held_.clear();
  gFreed.notify_all();
}

void waitForFreedClaims(std::chrono::milliseconds limit) {
  std::unique_lock lk(gMu);
  uint64_t seen = gFreedCount;
  gFreed.wait_for(lk, limit, [&] { return gFreedCount != seen; });
}

}  // namespace ferry
