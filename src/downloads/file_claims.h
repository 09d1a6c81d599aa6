// The files runs are writing: one message's file of one chat in one folder is written by one run at
// a time. Runs of two accounts (or a recovery beside a batch) may name the same file: the run that
// comes second leaves it to the first, or waits for it. A claim is held only while its run's engine
// runs, and a run that waits holds none, so no two runs wait for each other.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ferry {

// The claim of one file: the folder as its run gives it to the engine (made absolute and normal
// here), and the chat (its id, or the reference that names it while its id is not known) and message.
std::string fileClaimKey(const std::string& folderKey, int64_t chat, const std::string& ref, int64_t msg);
// The folder part of the claims of files in folder.
std::string claimFolderOf(const std::string& folder);

// The claims one run holds, given back when it ends.
class FileClaims {
 public:
  FileClaims() = default;
  FileClaims(const FileClaims&) = delete;
  FileClaims& operator=(const FileClaims&) = delete;
  ~FileClaims() { release(); }
  // Claims the keys that no other run holds; returns the indexes of those another run holds.
  std::vector<size_t> claimFree(const std::vector<std::string>& keys);
  // Claims every key, waiting while another run holds one of them, as long as stillWanted() says so
  // (asked again at least every `pollEvery`); whether they are held.
  bool claimAll(const std::vector<std::string>& keys, const std::function<bool()>& stillWanted,
                std::chrono::milliseconds pollEvery = std::chrono::milliseconds(500));
  void release();

 private:
  uint64_t owner_ = 0;
  std::vector<std::string> held_;
};

// Waits until a run gives claims back, at most `limit`.
void waitForFreedClaims(std::chrono::milliseconds limit);

}  // namespace ferry
