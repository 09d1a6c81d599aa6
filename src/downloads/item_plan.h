// The engine runs of a manual download or of a recovery, planned over their items, and the items the
// engine's records name. An item is its chat and its message: the engine reports every file as
// "chat:message" with the chat's numeric id, while a link may name its chat by a username. Such a
// chat's id is learned from the engine's own report of that link, which is why no run holds two
// items of chats not known yet with the same message id (their reports could not be told apart); the
// items of known chats all go in one run. A chat the engine refuses (the account may never read it)
// fails its own items and the rest run again without it.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/db/models.h"
#include "downloads/controls.h"
#include "downloads/items.h"
#include "support/error.h"
#include "tdl/engine_reason.h"

namespace ferry::tdl {
struct ProgressInfo;
}

namespace ferry {

// One item as the plan runs it.
struct PlanItem {
  int64_t rowId = 0;
  int64_t msg = 0;        // the message the engine reports (a comment link's: the comment)
  int64_t chat = 0;       // the chat the engine reports, 0 while not known
  std::string ref;        // while the chat is not known: what names it (lower case; "#c": its comments)
  std::string unit;       // the chat as a refusal names it (its id, or its username in lower case)
  RecoverySource source;  // how the engine is given the item
};

// The chat and reference of a message link: a "t.me/c/<id>/..." link names its chat's id (its comments
// excepted: they live in another chat), any other its username.
struct LinkChat {
  int64_t chat = 0;
  std::string ref, unit;
};
LinkChat linkChatOf(const std::string& link);
// The plan's item of a stored item fetched by `source`.
PlanItem planItemOf(const database::DownloadItem& item, const RecoverySource& source);

class ItemPlan {
 public:
  explicit ItemPlan(std::vector<PlanItem> items);

  const PlanItem& item(size_t i) const { return items_[i]; }
  size_t size() const { return items_.size(); }

  // The items of the next engine run (indexes), within the limits; none when every item has ended.
  // Items whose file an earlier run of this plan fetched end with that outcome first (recalled).
  struct Run {
    std::vector<size_t> items;
    RecoveryChunk chunk;  // what the engine is given
  };
  struct Recalled {
    size_t item;
    ItemChange change;
  };
  // leaveOut: items that must wait (another run writes their files).
  Run nextRun(const RecoveryChunking& limits, std::vector<Recalled>* recalled, const std::set<size_t>& leaveOut = {});

  // The items a record of the running run names (chat:message): every item of that chat and message,
  // or the one item of a chat not known yet with that message, whose chat the record then tells
  // (learned: that chat's items, with their new chat id; recalled: those of them whose file this plan
  // already fetched, with that outcome).
  struct Match {
    std::vector<size_t> items;
    std::vector<size_t> learned;
    int64_t chat = 0;
    std::vector<Recalled> recalled;
  };
  Match match(int64_t chat, int64_t msg);
  // A record ended these items (their outcome: c).
  void ended(const std::vector<size_t>& items, const ItemChange& c);

  // The run returned no error: the items it was given that no record ended get one more try (a chat
  // not known yet: the engine may have fetched the file once for two links of one chat), else they
  // are given up (returned).
  std::vector<size_t> runSucceeded();
  // The run ended on a chat the engine refuses: the open items of the chat the reason names, or, when
  // it names none, of the chat found by running half of the run's chats at a time. Returns the items
  // that fail now (none while the chat is still looked for).
  std::vector<size_t> runRefused(const tdl::EngineReason& reason);
  // The items still open (not ended, not given up, not failed).
  std::vector<size_t> openItems() const;

 private:
  enum class State { Open, Ended, Failed };
  struct Entry {
    State state = State::Open;
    int tries = 0;
  };
  std::string keyOf(const PlanItem& it) const;
  void learn(const std::string& ref, int64_t chat, Match* m);
  std::vector<size_t> failUnit(const std::string& unit, int64_t chat);
  bool hasOpenIn(const std::set<std::string>& units) const;
  void clearRun();

  mutable std::mutex mu_;
  std::vector<PlanItem> items_;
  std::vector<Entry> entries_;
  std::map<std::pair<int64_t, int64_t>, std::vector<size_t>> byChat_;  // (chat, msg) -> items
  std::map<std::string, std::vector<size_t>> byRef_;                   // chat reference -> items
  std::map<std::pair<int64_t, int64_t>, ItemChange> endedFiles_;       // files fetched once
  std::vector<size_t> running_;                                        // the run's items
  std::vector<bool> runningWasUnknown_;                                // ... whose chat was not known
  std::set<std::pair<int64_t, int64_t>> runningKnown_;                 // (chat, msg) of known ones
  std::unordered_map<int64_t, std::vector<size_t>> runningUnknown_;    // message -> its items of a ref
  std::vector<std::set<std::string>> suspects_;                        // chats a refusal that named none may come from
};

// Writes a record's change to every item of the plan it names (and to the items the record shows to
// be of a file an earlier run of the plan fetched: that run's outcome), storing the chat the record
// teaches; `written` hears of each change written (null: none).
void applyPlanRecord(ItemPlan& plan, const std::string& taskId, const tdl::ProgressInfo& p, const ItemChange& c,
                     const std::function<void(const ItemChange&)>& written = nullptr);

// What a worker does with the runs of a plan.
struct PlanRuns {
  std::string taskId;
  std::string folder;  // where the engine writes the files
  RecoveryChunking limits;
  // Asked before each run: false ends the runs.
  std::function<bool()> goOn;
  // One engine run over the run's items; leaveToOthers: some of its files another run may have
  // fetched meanwhile (the engine leaves a file that is there whole).
  std::function<Err(const ItemPlan::Run& run, bool leaveToOthers)> run;
  // A refusal that failed `failed` items.
  std::function<void(const tdl::EngineReason& why, size_t failed)> refused;
};
// Runs the plan's runs until its items have ended: files another run is writing wait for it, the
// items of a chat the engine refuses fail with the reason (and the others run again), those the
// engine never reported on fail. The error of the run that ended early otherwise (a passing error, a
// stop); none when the items ended or goOn ended the runs.
Err runPlan(ItemPlan& plan, const PlanRuns& r);

}  // namespace ferry
