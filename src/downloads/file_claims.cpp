// The claims of files in the making, held in this process.
#include "downloads/file_claims.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <unordered_map>

namespace ferry {

namespace {

// The claims of one chat in one folder: the run that holds it whole, and the runs that hold single
// files of it.
struct ChatClaims {
  uint64_t whole = 0;
  std::unordered_map<int64_t, uint64_t> files;  // message -> owner
};

std::mutex gMu;
std::condition_variable gFreed;
uint64_t gFreedCount = 0;
std::unordered_map<std::string, ChatClaims> gChats;
std::atomic<uint64_t> gNextOwner{1};

// Whether another owner holds the claim (for a whole chat: the chat or any file of it).
bool heldByOther(const FileClaim& c, uint64_t me) {
  auto it = gChats.find(c.chat);
  if (it == gChats.end()) return false;
  const ChatClaims& cc = it->second;
  if (cc.whole != 0 && cc.whole != me) return true;
  if (c.message != 0) {
    auto f = cc.files.find(c.message);
    return f != cc.files.end() && f->second != me;
  }
  for (const auto& [_, owner] : cc.files)
    if (owner != me) return true;
  return false;
}

// Takes the claim for me (not held by another); whether it was not mine already.
bool take(const FileClaim& c, uint64_t me) {
  ChatClaims& cc = gChats[c.chat];
  if (c.message == 0) {
    bool fresh = cc.whole == 0;
    cc.whole = me;
    return fresh;
  }
  return cc.files.try_emplace(c.message, me).second;
}

}  // namespace

std::string claimFolderOf(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
  if (ec) p = std::filesystem::path(folder);
  return p.lexically_normal().string();
}

std::string claimChatOf(const std::string& folderKey, int64_t chat, const std::string& ref) {
  std::string key = folderKey;
  key += '\0';
  key += chat != 0 ? std::to_string(chat) : "@" + ref;
  return key;
}

uint64_t FileClaims::owner() {
  if (owner_ == 0) owner_ = gNextOwner++;
  return owner_;
}

std::vector<size_t> FileClaims::claimFree(const std::vector<FileClaim>& claims) {
  uint64_t me = owner();
  std::vector<size_t> taken;
  std::lock_guard lk(gMu);
  for (size_t i = 0; i < claims.size(); i++) {
    if (heldByOther(claims[i], me))
      taken.push_back(i);
    else if (take(claims[i], me))
      held_.push_back(claims[i]);
  }
  return taken;
}

bool FileClaims::claimAll(const std::vector<FileClaim>& claims, const std::function<bool()>& stillWanted,
                          std::chrono::milliseconds pollEvery) {
  uint64_t me = owner();
  for (;;) {
    {
      std::unique_lock lk(gMu);
      bool free = true;
      for (const auto& c : claims)
        if (heldByOther(c, me)) {
          free = false;
          break;
        }
      if (free) {
        for (const auto& c : claims)
          if (take(c, me)) held_.push_back(c);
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
    for (const auto& c : held_) {
      auto it = gChats.find(c.chat);
      if (it == gChats.end()) continue;
      ChatClaims& cc = it->second;
      if (c.message == 0) {
        if (cc.whole == owner_) cc.whole = 0;
      } else if (auto f = cc.files.find(c.message); f != cc.files.end() && f->second == owner_) {
        cc.files.erase(f);
      }
      if (cc.whole == 0 && cc.files.empty()) gChats.erase(it);
    }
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
