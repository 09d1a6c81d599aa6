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
std::unordered_map<std::string, int64_t> gChatOfRef;  // reference -> the chat the engine said it names
std::atomic<uint64_t> gNextOwner{1};

constexpr char kRefMark = '@';  // the chat part of a claim by a reference no one knows yet

std::string_view folderPart(std::string_view key) { return key.substr(0, key.find('\0')); }
std::string_view chatPart(std::string_view key) {
  size_t at = key.find('\0');
  return at == std::string_view::npos ? std::string_view() : key.substr(at + 1);
}
bool byReference(std::string_view key) {
  std::string_view c = chatPart(key);
  return !c.empty() && c.front() == kRefMark;
}

// The key a claim has now: one made by a reference that has been learned since is its chat's.
std::string currentKey(const std::string& key) {
  if (!byReference(key)) return key;
  auto known = gChatOfRef.find(std::string(chatPart(key).substr(1)));
  if (known == gChatOfRef.end()) return key;
  std::string k(folderPart(key));
  k += '\0';
  k += std::to_string(known->second);
  return k;
}

// Whether another owner holds the same message's file of another chat in the folder, where one of
// the two is named by a reference no one knows yet (they may be one chat).
bool heldUnderAnotherName(const FileClaim& c, uint64_t me) {
  std::string_view folder = folderPart(c.chat);
  bool mine = byReference(c.chat);
  for (const auto& [key, cc] : gChats) {
    if (key == c.chat || folderPart(key) != folder || (!mine && !byReference(key))) continue;
    auto f = cc.files.find(c.message);
    if (f != cc.files.end() && f->second != me) return true;
  }
  return false;
}

// Whether another owner holds the claim (for a whole chat: the chat or any file of it).
bool heldByOther(const FileClaim& claim, uint64_t me) {
  FileClaim c{currentKey(claim.chat), claim.message};
  if (c.message != 0 && heldUnderAnotherName(c, me)) return true;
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
  ChatClaims& cc = gChats[currentKey(c.chat)];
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
  if (chat == 0) chat = knownChatOf(ref);
  std::string key = folderKey;
  key += '\0';
  key += chat != 0 ? std::to_string(chat) : kRefMark + ref;
  return key;
}

int64_t knownChatOf(const std::string& ref) {
  if (ref.empty()) return 0;
  std::lock_guard lk(gMu);
  auto it = gChatOfRef.find(ref);
  return it == gChatOfRef.end() ? 0 : it->second;
}

void noteChatOf(const std::string& ref, int64_t chat) {
  if (ref.empty() || chat == 0) return;
  std::lock_guard lk(gMu);
  if (!gChatOfRef.insert_or_assign(ref, chat).second) return;
  // The claims made by the reference join the chat's: from now on they keep its other runs out.
  std::vector<std::string> moved;
  for (const auto& [key, _] : gChats)
    if (byReference(key) && chatPart(key).substr(1) == ref) moved.push_back(key);
  for (const auto& key : moved) {
    ChatClaims from = std::move(gChats[key]);
    gChats.erase(key);
    ChatClaims& to = gChats[currentKey(key)];
    if (to.whole == 0) to.whole = from.whole;
    for (const auto& [msg, owner] : from.files) to.files.try_emplace(msg, owner);
  }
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
      auto it = gChats.find(currentKey(c.chat));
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
