// The runs of a plan's items and the items each record names.
#include "downloads/item_plan.h"

#include <algorithm>

#include <re2/re2.h>

#include "core/db/db.h"
#include "core/db/item_queries.h"
#include "core/i18nmsg/i18nmsg.h"
#include "downloads/file_claims.h"
#include "downloads/run_end.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "tdl/client.h"
#include "tdl/parser.h"

namespace ferry {

namespace {

std::string lowerText(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool hasComment(const std::string& query) {
  static const RE2 kComment(R"((?:^|&)comment=[0-9]+(?:&|$))");
  return RE2::PartialMatch(query, kComment);
}

}  // namespace

LinkChat linkChatOf(const std::string& link) {
  static const RE2 kLink(R"((?i)^(?:https?://)?(?:www\.)?(?:t\.me|telegram\.me)/([^?#]*)(?:\?([^#]*))?(?:#.*)?$)");
  LinkChat out;
  std::string path, query;
  if (!RE2::FullMatch(gocompat::trimSpace(link), kLink, &path, &query)) return out;
  std::vector<std::string> segs;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!seg.empty()) segs.push_back(seg);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (segs.empty()) return out;
  bool comments = hasComment(query);
  if (lowerText(segs[0]) == "c") {
    if (segs.size() < 2) return out;
    int64_t id = gocompat::atoi(segs[1]).value_or(0);
    if (id <= 0) return out;
    out.unit = std::to_string(id);
    if (comments)
      out.ref = "c/" + out.unit + "#c", out.unit += "#c";
    else
      out.chat = id;
    return out;
  }
  out.unit = lowerText(segs[0]);
  out.ref = out.unit;
  if (comments) out.ref += "#c", out.unit += "#c";
  return out;
}

PlanItem planItemOf(const database::DownloadItem& item, const RecoverySource& source) {
  PlanItem p;
  p.rowId = int64_t(item.ID);
  p.msg = item.MessageID;
  p.source = source;
  switch (source.kind) {
    case RecoverySource::File:
      p.chat = source.chatId;
      p.unit = std::to_string(source.chatId);
      break;
    case RecoverySource::Link: {
      LinkChat lc = linkChatOf(source.text);
      // A chat learned from an earlier run's report of this link counts as known.
      p.chat = item.DialogID > 0 ? item.DialogID : lc.chat;
      p.unit = lc.unit.empty() ? source.text : lc.unit;
      if (p.chat == 0) p.ref = lc.ref.empty() ? "u:" + source.text : lc.ref;
      // A reference the engine's reports of another run have tied to its chat names that chat.
      if (p.chat == 0) p.chat = knownChatOf(p.ref);
      if (p.chat != 0) p.ref.clear();
      break;
    }
    case RecoverySource::Chat: {
      std::string name = lowerText(gocompat::trimSpace(source.text));
      if (!name.empty() && name[0] == '@') name.erase(0, 1);
      p.chat = item.DialogID > 0 ? item.DialogID : 0;
      p.unit = name;
      if (p.chat == 0) p.chat = knownChatOf(name);
      if (p.chat == 0) p.ref = name;
      break;
    }
    case RecoverySource::None: break;
  }
  return p;
}

ItemPlan::ItemPlan(std::vector<PlanItem> items) : items_(std::move(items)), entries_(items_.size()) {
  for (size_t i = 0; i < items_.size(); i++) {
    const PlanItem& it = items_[i];
    if (it.chat != 0)
      byChat_[{it.chat, it.msg}].push_back(i);
    else
      byRef_[it.ref].push_back(i);
  }
}

ItemPlan::Run ItemPlan::nextRun(const RecoveryChunking& limits, std::vector<Recalled>* recalled,
                                const std::set<size_t>& leaveOut) {
  std::lock_guard lk(mu_);
  clearRun();
  // A set of suspects whose chats have all ended (a refusal that named its chat failed the last of
  // them) has nothing left to trace: the next one, or every chat, runs.
  while (!suspects_.empty() && !hasOpenIn(suspects_.front())) suspects_.erase(suspects_.begin());
  const std::set<std::string>* scope = suspects_.empty() ? nullptr : &suspects_.front();
  std::vector<size_t> round;
  // Of the chats not known yet, one item each first (a message id no other such chat has in the run),
  // then the rest of each chat's items whose message ids stay apart from the others'.
  std::vector<std::string> refOrder;
  std::map<std::string, std::vector<size_t>> refItems;
  for (size_t i = 0; i < items_.size(); i++) {
    if (entries_[i].state != State::Open || leaveOut.count(i)) continue;
    const PlanItem& it = items_[i];
    if (scope && !scope->count(it.unit)) continue;
    if (it.chat != 0) {
      if (auto f = endedFiles_.find({it.chat, it.msg}); f != endedFiles_.end()) {
        entries_[i].state = State::Ended;
        if (recalled) recalled->push_back({i, f->second});
        continue;
      }
      round.push_back(i);
      continue;
    }
    auto [at, fresh] = refItems.try_emplace(it.ref);
    if (fresh) refOrder.push_back(it.ref);
    at->second.push_back(i);
  }
  std::unordered_map<int64_t, const std::string*> usedBy;  // message -> the chat reference that has it
  std::set<size_t> taken;
  auto take = [&](size_t i) {
    const PlanItem& it = items_[i];
    auto [u, fresh] = usedBy.try_emplace(it.msg, &it.ref);
    if (!fresh && *u->second != it.ref) return false;
    taken.insert(i);
    return true;
  };
  for (const auto& ref : refOrder)
    for (size_t i : refItems[ref])
      if (take(i)) break;
  for (const auto& ref : refOrder)
    for (size_t i : refItems[ref])
      if (!taken.count(i)) take(i);
  round.insert(round.end(), taken.begin(), taken.end());
  std::sort(round.begin(), round.end());

  Run run;
  if (round.empty()) return run;
  std::vector<RecoverySource> sources;
  sources.reserve(round.size());
  for (size_t i : round) sources.push_back(items_[i].source);
  std::vector<RecoveryChunk> chunks = chunkRecoverySources(sources, limits, nullptr);
  if (chunks.empty()) return run;
  run.chunk = std::move(chunks.front());
  for (size_t& k : run.chunk.items) k = round[k];
  run.items = run.chunk.items;
  running_ = run.items;
  for (size_t i : running_) {
    const PlanItem& it = items_[i];
    runningWasUnknown_.push_back(it.chat == 0);
    if (it.chat == 0)
      runningUnknown_[it.msg].push_back(i);
    else
      runningKnown_.insert({it.chat, it.msg});
  }
  return run;
}

bool ItemPlan::hasOpenIn(const std::set<std::string>& units) const {
  for (size_t i = 0; i < items_.size(); i++)
    if (entries_[i].state == State::Open && units.count(items_[i].unit)) return true;
  return false;
}

void ItemPlan::learn(const std::string& ref, int64_t chat, Match* m) {
  auto found = byRef_.find(ref);
  if (found == byRef_.end()) return;
  std::vector<size_t> items = std::move(found->second);
  byRef_.erase(found);
  noteChatOf(ref, chat);  // other runs' claims by this reference are the chat's now
  for (auto u = runningUnknown_.begin(); u != runningUnknown_.end();)
    u = items_[u->second.front()].ref == ref ? runningUnknown_.erase(u) : std::next(u);
  m->chat = chat;
  for (size_t i : items) {
    PlanItem& it = items_[i];
    it.chat = chat;
    it.ref.clear();
    byChat_[{chat, it.msg}].push_back(i);
    m->learned.push_back(i);
    if (entries_[i].state != State::Open) continue;
    // The file of one of its messages that another link of the same chat fetched already.
    if (auto f = endedFiles_.find({chat, it.msg}); f != endedFiles_.end()) {
      entries_[i].state = State::Ended;
      m->recalled.push_back({i, f->second});
    }
  }
}

ItemPlan::Match ItemPlan::match(int64_t chat, int64_t msg) {
  std::lock_guard lk(mu_);
  Match m;
  if (chat == 0) return m;
  // A file of no item of a known chat in this run: the one item of the run whose chat is not known
  // yet and whose message this is (no other such chat has that message id in the run) is of this chat.
  if (!runningKnown_.count({chat, msg}))
    if (auto u = runningUnknown_.find(msg); u != runningUnknown_.end()) learn(items_[u->second.front()].ref, chat, &m);
  if (auto k = byChat_.find({chat, msg}); k != byChat_.end())
    for (size_t i : k->second)
      if (entries_[i].state == State::Open) m.items.push_back(i);
  return m;
}

void ItemPlan::ended(const std::vector<size_t>& items, const ItemChange& c) {
  std::lock_guard lk(mu_);
  for (size_t i : items) {
    entries_[i].state = State::Ended;
    // Kept while a chat is not known yet: a link of it may name the same file.
    if (!byRef_.empty() && items_[i].chat != 0) endedFiles_.insert_or_assign({items_[i].chat, items_[i].msg}, c);
  }
}

std::vector<size_t> ItemPlan::runSucceeded() {
  std::lock_guard lk(mu_);
  std::vector<size_t> givenUp;
  for (size_t k = 0; k < running_.size(); k++) {
    size_t i = running_[k];
    if (entries_[i].state != State::Open) continue;
    // A link whose chat was not known may have shared its file with another link of that chat: one more
    // run tells.
    int tries = runningWasUnknown_[k] ? 2 : 1;
    if (++entries_[i].tries < tries) continue;
    entries_[i].state = State::Failed;
    givenUp.push_back(i);
  }
  if (!suspects_.empty()) suspects_.erase(suspects_.begin());
  clearRun();
  return givenUp;
}

std::vector<size_t> ItemPlan::failUnit(const std::string& unit, int64_t chat) {
  std::vector<size_t> failed;
  std::string comments = unit + "#c";
  for (size_t i = 0; i < items_.size(); i++) {
    if (entries_[i].state != State::Open) continue;
    const PlanItem& it = items_[i];
    if (it.unit == unit || it.unit == comments || (chat != 0 && it.chat == chat)) {
      entries_[i].state = State::Failed;
      failed.push_back(i);
    }
  }
  return failed;
}

std::vector<size_t> ItemPlan::runRefused(const tdl::EngineReason& reason) {
  std::lock_guard lk(mu_);
  std::vector<size_t> failed;
  auto named = reason.args.find("chat");
  if (named != reason.args.end() && named->is_string()) {
    std::string unit = lowerText(named->get<std::string>());
    if (!unit.empty() && unit[0] == '-') unit.erase(0, 1);
    if (!unit.empty()) failed = failUnit(unit, gocompat::atoi(unit).value_or(0));
    // "-100<id>": a channel's id as the API writes it.
    if (failed.empty() && unit.size() > 3 && unit.compare(0, 3, "100") == 0)
      failed = failUnit(unit.substr(3), gocompat::atoi(unit.substr(3)).value_or(0));
  }
  if (failed.empty()) {
    // The words name no chat of the run: its chats are run half at a time until the run of one chat
    // alone is refused.
    std::set<std::string> units;
    for (size_t i : running_)
      if (entries_[i].state == State::Open) units.insert(items_[i].unit);
    if (!suspects_.empty()) suspects_.erase(suspects_.begin());
    if (units.size() == 1) {
      failed = failUnit(*units.begin(), 0);
    } else if (units.size() > 1) {
      std::set<std::string> first, second;
      size_t half = units.size() / 2, k = 0;
      for (const auto& u : units) (k++ < half ? first : second).insert(u);
      suspects_.insert(suspects_.begin(), {std::move(first), std::move(second)});
    }
  }
  clearRun();
  return failed;
}

void ItemPlan::clearRun() {
  running_.clear();
  runningUnknown_.clear();
  runningWasUnknown_.clear();
  runningKnown_.clear();
}

std::vector<size_t> ItemPlan::openItems() const {
  std::lock_guard lk(mu_);
  std::vector<size_t> out;
  for (size_t i = 0; i < entries_.size(); i++)
    if (entries_[i].state == State::Open) out.push_back(i);
  return out;
}

void applyPlanRecord(ItemPlan& plan, const std::string& taskId, const tdl::ProgressInfo& p, const ItemChange& c,
                     const std::function<void(const ItemChange&)>& written) {
  auto key = parseFileKey(p.MsgKey);
  if (!key || c.empty()) return;
  ItemPlan::Match m = plan.match(key->chat, key->message);
  if (m.items.empty() && m.learned.empty()) return;
  auto db = database::handle();
  if (!db) return;
  auto write = [&](size_t i, const ItemChange& change) {
    const PlanItem& it = plan.item(i);
    if (applyItemChange(db, taskId, it.rowId, it.msg, change) && written) written(change);
  };
  if (!m.learned.empty()) {
    std::vector<int64_t> ids;
    for (size_t i : m.learned) ids.push_back(plan.item(i).rowId);
    // Stored for the runs that come after this worker's (a resume, "resume all").
    ignoreErr(database::setItemsChat(*db, ids, m.chat), "the chat is learned again from the next run's report");
    for (const auto& r : m.recalled) write(r.item, r.change);
  }
  for (size_t i : m.items) write(i, c);
  if (c.completed) plan.ended(m.items, c);
}

Err runPlan(ItemPlan& plan, const PlanRuns& r) {
  FileClaims claims;
  std::string folderKey = claimFolderOf(r.folder);
  std::set<size_t> waiting, waited;  // items whose files another run writes now; those that waited
  auto db = database::handle();
  auto failItems = [&](const std::vector<size_t>& items, const std::string& why) {
    std::vector<int64_t> ids;
    for (size_t i : items) ids.push_back(plan.item(i).rowId);
    markRunItems(r.taskId, std::move(ids), "failed", why);
  };
  for (;;) {
    if (r.goOn && !r.goOn()) return nullptr;
    std::vector<ItemPlan::Recalled> recalled;
    ItemPlan::Run run = plan.nextRun(r.limits, &recalled, waiting);
    for (const auto& rc : recalled) {
      const PlanItem& it = plan.item(rc.item);
      applyItemChange(db, r.taskId, it.rowId, it.msg, rc.change);
    }
    if (run.items.empty()) {
      if (waiting.empty()) {
        // Items no run could take are left open for a resume, never given up unasked.
        size_t left = plan.openItems().size();
        if (left == 0) return nullptr;
        log::warn("task %s: %zu files could not be given to the engine", r.taskId.c_str(), left);
        return i18nmsg::New("common:errors.files_not_placed", {{"count", int64_t(left)}});
      }
      // Every file left is being written by another run: once it gives some back they run here.
      waitForFreedClaims(std::chrono::milliseconds(250));
      waiting.clear();
      continue;
    }
    std::vector<FileClaim> keys;
    keys.reserve(run.items.size());
    for (size_t i : run.items) {
      const PlanItem& it = plan.item(i);
      keys.push_back({claimChatOf(folderKey, it.chat, it.ref), std::max<int64_t>(it.msg, 1)});
    }
    std::vector<size_t> taken = claims.claimFree(keys);
    if (!taken.empty()) {
      claims.release();
      for (size_t k : taken) waiting.insert(run.items[k]), waited.insert(run.items[k]);
      continue;
    }
    bool leave = std::any_of(run.items.begin(), run.items.end(), [&](size_t i) { return waited.count(i) > 0; });
    Err e = r.run(run, leave);
    claims.release();
    if (!e) {
      std::vector<size_t> givenUp = plan.runSucceeded();
      if (!givenUp.empty()) failItems(givenUp, itemReason("common:errors.file_not_reported"));
      continue;
    }
    tdl::EngineReason why = engineReasonOf(e);
    if (!why.chatRefused()) return e;
    std::vector<size_t> failed = plan.runRefused(why);
    if (!failed.empty()) {
      failItems(failed, why.message());
      if (r.refused) r.refused(why, failed.size());
    }
  }
}

}  // namespace ferry
