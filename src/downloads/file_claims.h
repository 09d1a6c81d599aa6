// The files runs are writing: one message's file of one chat in one folder is written by one run at
// a time. Runs of two accounts (or a recovery beside a batch) may name the same file: the run that
// comes second leaves it to the first, or waits for it. A run claims single files (a planned run, an
// item resumed alone) or every file of a chat (a batch-mode run over a chat's export). A claim is
// held only while its run's engine runs, and a run that waits holds none, so no two runs wait for
// each other.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ferry {

// The folder part of the claims of files in folder (made absolute and normal).
std::string claimFolderOf(const std::string& folder);
// The chat part of a claim: the folder's, and the chat itself (its id: given, or the one a reference
// is known to name; else, while no one knows it, the reference that names it).
std::string claimChatOf(const std::string& folderKey, int64_t chat, const std::string& ref);

// The chat a reference names (a username in lower case, as a link or a batch names it), as the
// engine's own reports taught it in this process; 0 while not known.
int64_t knownChatOf(const std::string& ref);
// The engine reported that `ref` names `chat`: claims made by the reference are the chat's from now
// on, and later runs claim it by its id.
void noteChatOf(const std::string& ref, int64_t chat);

// One file of a chat (message > 0), or every file of it (message 0). A file of a chat named by a
// reference no one knows yet may be any chat's: it is held apart from the same message's file of
// every other chat in the folder until the reference is known.
struct FileClaim {
  std::string chat;  // claimChatOf
  int64_t message = 0;
};

// The claims one run holds, given back when it ends (or by release).
class FileClaims {
 public:
  FileClaims() = default;
  FileClaims(const FileClaims&) = delete;
  FileClaims& operator=(const FileClaims&) = delete;
  ~FileClaims() { release(); }
  // Claims those of the claims that no other run holds; returns the indexes of the others.
  std::vector<size_t> claimFree(const std::vector<FileClaim>& claims);
  // Claims them all, waiting while another run holds one of them (or a file of a chat claimed
  // whole), as long as stillWanted() says so (asked again at least every `pollEvery`); whether they
  // are held.
  bool claimAll(const std::vector<FileClaim>& claims, const std::function<bool()>& stillWanted,
                std::chrono::milliseconds pollEvery = std::chrono::milliseconds(500));
  void release();

 private:
  uint64_t owner();
  uint64_t owner_ = 0;
  std::vector<FileClaim> held_;
};

// Waits until a run gives claims back, at most `limit`.
void waitForFreedClaims(std::chrono::milliseconds limit);

}  // namespace ferry
