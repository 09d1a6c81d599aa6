// Writes that must land: kept per task in order, written again by one thread of their own until the
// database takes them.
#include "downloads/must_write.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "core/db/db.h"
#include "platform/threads.h"
#include "core/db/statuses.h"
#include "core/db/task_queries.h"
#include "downloads/task_helpers.h"
#include "support/log.h"

namespace ferry {

namespace {

struct RunWriteOf {
  std::function<Err()> write;
  std::string status;  // the task's status once it lands ("" none)
  RunWrite what = RunWrite::End;
};

struct Kept {
  std::weak_ptr<database::Db> db;  // the database the write was made for
  std::variant<KeptCompletion, RunWriteOf> what;
};

// Completions written again in one transaction, at most this many at a time.
constexpr size_t kCompletionsPerTransaction = 512;

struct Store {
  std::mutex mu;
  std::condition_variable wake;
  std::map<std::string, std::deque<Kept>> byTask;
  std::map<std::string, std::string> lastError;  // of the task's waiting end
  std::atomic<size_t> count{0};
  bool writerStarted = false;
};

// Never destroyed: the writer thread may outlive every other object of the program.
Store& store() {
  static Store* s = new Store();
  return *s;
}

void startWriterLocked(Store& s);

void add(const std::string& taskId, Kept k) {
  Store& s = store();
  {
    std::lock_guard lk(s.mu);
    s.byTask[taskId].push_back(std::move(k));
    s.count++;
    startWriterLocked(s);
  }
  s.wake.notify_all();
}

// Writes the kept completions at the front of q (up to a transaction's worth): the number written.
// Those before a refused one land; the refused one and those after it stay.
size_t writeCompletions(const std::shared_ptr<database::Db>& db, const std::vector<const KeptCompletion*>& batch,
                        Err* err) {
  size_t landed = 0;
  Err e = runHoldingEvents(db, [&]() -> Err {
    for (const KeptCompletion* k : batch) {
      if (Err w = writeKeptCompletion(db, *k)) {
        *err = w;
        return nullptr;  // what was written before it is committed
      }
      landed++;
    }
    return nullptr;
  });
  if (e) {
    *err = e;
    return 0;
  }
  return landed;
}

// One pass over the front of one task's kept writes; false when its front was refused.
bool drainTask(Store& s, const std::string& taskId) {
  for (;;) {
    std::shared_ptr<database::Db> db;
    std::vector<const KeptCompletion*> batch;
    const RunWriteOf* end = nullptr;
    {
      std::lock_guard lk(s.mu);
      auto it = s.byTask.find(taskId);
      if (it == s.byTask.end()) return true;
      auto& q = it->second;
      // A write made for another database (the program opened a new one) has nothing to land in.
      auto current = database::handle();
      while (!q.empty() && q.front().db.lock() != current) {
        q.pop_front();
        s.count--;
      }
      if (q.empty() || !current) {
        if (q.empty()) s.byTask.erase(it), s.lastError.erase(taskId);
        return q.empty();
      }
      db = current;
      if (auto* e = std::get_if<RunWriteOf>(&q.front().what)) {
        end = e;
      } else {
        for (auto& k : q) {
          auto* c = std::get_if<KeptCompletion>(&k.what);
          if (!c || batch.size() >= kCompletionsPerTransaction || k.db.lock() != db) break;
          batch.push_back(c);
        }
      }
    }
    // The entries stay in their deque (only this thread removes from the front) while they are written.
    Err err;
    size_t landed = 0;
    if (end) {
      err = end->write();
      landed = err ? 0 : 1;
    } else {
      landed = writeCompletions(db, batch, &err);
    }
    std::lock_guard lk(s.mu);
    auto& q = s.byTask[taskId];
    for (size_t i = 0; i < landed && !q.empty(); i++) q.pop_front(), s.count--;
    if (err) {
      s.lastError[taskId] = errText(err);
      log::warn("kept writes of task %s wait for the database: %s", taskId.c_str(), errText(err).c_str());
      return false;
    }
    if (q.empty()) {
      s.byTask.erase(taskId);
      s.lastError.erase(taskId);
      return true;
    }
  }
}

void writerLoop() {
  Store& s = store();
  for (;;) {
    std::vector<std::string> tasks;
    {
      std::unique_lock lk(s.mu);
      s.wake.wait(lk, [&] { return s.count.load() > 0; });
      for (auto& [id, q] : s.byTask) tasks.push_back(id);
    }
    bool refused = false;
    for (const auto& id : tasks) refused |= !drainTask(s, id);
    if (!refused) continue;
    // The database refused: it is asked again after a pause (or at once when a new write comes).
    std::unique_lock lk(s.mu);
    size_t before = s.count.load();
    s.wake.wait_for(lk, downloadTimings().writeRetryPause, [&] { return s.count.load() > before; });
  }
}

void startWriterLocked(Store& s) {
  if (s.writerStarted) return;
  // A writer that cannot be started now is started by the next write that is kept.
  if (Err e = platform::startThread(writerLoop))
    log::warn("kept writes wait for a writer thread: %s", errText(e).c_str());
  else
    s.writerStarted = true;
}

}  // namespace

void keepCompletions(std::vector<KeptCompletion> completions, const Err& why) {
  if (completions.empty()) return;
  auto db = database::handle();
  Store& s = store();
  {
    std::lock_guard lk(s.mu);
    for (auto& c : completions) {
      std::string id = c.taskId;
      auto& q = s.byTask[id];
      // Told once for each time a task begins to wait, not once per file.
      if (why && q.empty())
        log::warn("completions of task %s wait for the database: %s", id.c_str(), errText(why).c_str());
      if (why) s.lastError[id] = errText(why);
      q.push_back(Kept{db, std::move(c)});
      s.count++;
    }
    startWriterLocked(s);
  }
  s.wake.notify_all();
}

std::map<std::string, int64_t> keptCompletionStatuses(const std::string& taskId) {
  Store& s = store();
  std::map<std::string, int64_t> out;
  if (s.count.load() == 0) return out;
  std::lock_guard lk(s.mu);
  auto it = s.byTask.find(taskId);
  if (it == s.byTask.end()) return out;
  for (const auto& k : it->second)
    if (auto* c = std::get_if<KeptCompletion>(&k.what); c && c->change.status) out[*c->change.status]++;
  return out;
}

bool writesWaitFor(const std::string& taskId) {
  Store& s = store();
  if (s.count.load() == 0) return false;
  std::lock_guard lk(s.mu);
  auto it = s.byTask.find(taskId);
  return it != s.byTask.end() && !it->second.empty();
}

bool mustWrite(const std::string& taskId, RunWrite what, std::function<Err()> write, const std::string& status) {
  if (!writesWaitFor(taskId)) {
    Err e = write();
    if (!e) return true;
    log::warn("a write of task %s waits for the database: %s", taskId.c_str(), errText(e).c_str());
    std::lock_guard lk(store().mu);
    store().lastError[taskId] = errText(e);
  }
  add(taskId, Kept{database::handle(), RunWriteOf{std::move(write), status, what}});
  return false;
}

namespace {

bool endsTask(const Kept& k) {
  auto* e = std::get_if<RunWriteOf>(&k.what);
  return e && e->what == RunWrite::End;
}

// What the kept writes of one task leave (the store's lock held).
WaitingStatus waitingOf(const Store& s, const std::string& taskId, const std::deque<Kept>& q) {
  WaitingStatus out;
  for (const auto& k : q)
    if (auto* e = std::get_if<RunWriteOf>(&k.what)) {
      if (!e->status.empty()) out.status = e->status;
      out.ends |= e->what == RunWrite::End;
    }
  if (auto le = s.lastError.find(taskId); le != s.lastError.end()) out.lastError = le->second;
  return out;
}

}  // namespace

bool taskEndsLater(const std::string& taskId) {
  Store& s = store();
  if (s.count.load() == 0 || taskId.empty()) return false;
  std::lock_guard lk(s.mu);
  auto it = s.byTask.find(taskId);
  if (it == s.byTask.end()) return false;
  for (const auto& k : it->second)
    if (endsTask(k)) return true;
  return false;
}

WaitingStatus waitingStatusOf(const std::string& taskId) {
  Store& s = store();
  if (s.count.load() == 0) return {};
  std::lock_guard lk(s.mu);
  auto it = s.byTask.find(taskId);
  if (it == s.byTask.end()) return {};
  return waitingOf(s, taskId, it->second);
}

std::map<std::string, WaitingStatus> waitingStatuses() {
  Store& s = store();
  std::map<std::string, WaitingStatus> out;
  if (s.count.load() == 0) return out;
  std::lock_guard lk(s.mu);
  for (const auto& [id, q] : s.byTask)
    if (WaitingStatus w = waitingOf(s, id, q); !w.status.empty() && !id.empty()) out.emplace(id, std::move(w));
  return out;
}

std::string shownTaskStatus(const std::string& taskId, const std::string& stored) {
  if (database::kDroppedTask.contains(stored)) return stored;
  WaitingStatus w = waitingStatusOf(taskId);
  return w.status.empty() ? stored : w.status;
}

Err shownStatusCount(database::Db& db, const std::string& status, int64_t storedCount, int64_t* shown) {
  int64_t n = storedCount;
  for (const auto& [id, w] : waitingStatuses()) {
    std::string stored;
    if (Err e = database::storedTaskStatus(db, id, &stored)) return e;
    n += (shownTaskStatus(id, stored) == status) - (stored == status);
  }
  *shown = n;
  return nullptr;
}

bool waitForKeptWrites(std::chrono::nanoseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (store().count.load() > 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ferry
