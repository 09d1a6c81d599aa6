/*
 * Keeps the engine's per-namespace state on disk: the storage directory and its exclusive lock,
 * the session file that ties a namespace to a world account, and counters shared across processes.
 * The counters drive configured misbehaviour. The first storage acquisitions can be made to report
 * busy, and takeFailure picks a failure rule that failureText turns into text and throwFailure
 * raises. recordCommand appends one JSON line per invocation.
 */
#include "state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common.h"

extern char** environ;

namespace tdlsim {

using nlohmann::json;

// Each namespace gets its own directory below the home directory; validateNamespace has to run
// first, since the name is joined straight into the path.
std::string storageDir(const std::string& ns) { return joinPath(homeDir(), ".tdl/data/" + ns); }
std::string simDir() { return joinPath(homeDir(), ".tdl/sim"); }

void validateNamespace(const std::string& ns) {
  // Rejects names that would escape the data directory or not form a single directory component.
  if (ns.empty() || ns == "." || ns == ".." || ns.find('/') != std::string::npos || ns.find('\0') != std::string::npos)
    throw Failure("invalid namespace \"" + ns + "\"");
}

std::string storageBusyText(const std::string& ns) {
  return "open storage: current database is used by another process, please terminate it first (namespace " + ns + ")";
}

// Closes any descriptor this lock already holds, which releases its flock, then takes over the
// other one and leaves the source empty.
StorageLock& StorageLock::operator=(StorageLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

StorageLock::~StorageLock() {
  if (fd_ >= 0) close(fd_);
}

static bool listed(const std::vector<std::string>& list, const std::string& v) {
  for (auto& s : list)
    if (s == v) return true;
  return false;
}

StorageLock StorageLock::acquire(const Context& ctx, const std::string& command) {
  const std::string& ns = ctx.args.ns;
  const Controls& c = ctx.controls();
  // When busyFirst is set, the first busyFirst acquisitions per namespace, counted across
  // processes, fail as busy; an empty command list applies this to every command.
  if (c.busyFirst > 0 && (c.busyCommands.empty() || listed(c.busyCommands, command))) {
    if (bumpCounter("busy:" + ns) <= c.busyFirst) throw Failure(storageBusyText(ns));
  }
  std::string dir = storageDir(ns);
  if (!mkdirs(dir, 0700)) throw Failure("open storage: cannot create " + dir + ": " + strerror(errno));
  StorageLock l;
  l.fd_ = open((dir + "/storage.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (l.fd_ < 0) throw Failure("open storage: " + std::string(strerror(errno)));
  // Polls a non-blocking flock every 20 ms until storageWaitMs has passed, then reports the
  // storage as busy; an interrupted attempt is simply retried.
  int64_t deadline = monoMs() + ctx.world.storageWaitMs;
  for (;;) {
    // The returned lock owns the descriptor, and the flock lasts until that descriptor is closed.
    if (flock(l.fd_, LOCK_EX | LOCK_NB) == 0) return l;
    if (errno != EWOULDBLOCK && errno != EINTR) throw Failure("open storage: " + std::string(strerror(errno)));
    if (monoMs() >= deadline) throw Failure(storageBusyText(ns));
    sleepMs(20);
  }
}

std::optional<Session> loadSession(const std::string& ns) {
  bool ok = false;
  std::string text = readFile(storageDir(ns) + "/session.json", &ok);
  if (!ok) return std::nullopt;
  // Parsing without exceptions yields a non-object for bad JSON, so a corrupt file reads as no
  // session.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Session s;
  if (j.contains("account") && j["account"].is_string()) s.account = j["account"].get<std::string>();
  if (j.contains("user_id") && j["user_id"].is_number_integer()) s.userId = j["user_id"].get<int64_t>();
  // A session needs at least an account key or a non-zero user id.
  if (s.account.empty() && s.userId == 0) return std::nullopt;
  return s;
}

void saveSession(const std::string& ns, const Account& a, const std::string& method) {
  std::string dir = storageDir(ns);
  mkdirs(dir, 0700);
  json j = {{"account", a.key}, {"user_id", a.userId}, {"method", method}, {"created", nowStamp()}};
  if (!writeFileAtomic(dir + "/session.json", j.dump() + "\n")) throw Failure("save session: cannot write " + dir);
}

void removeSession(const std::string& ns) { unlink((storageDir(ns) + "/session.json").c_str()); }

const Account& requireAccount(const Context& ctx) {
  auto s = loadSession(ctx.args.ns);
  const Account* a = nullptr;
  if (s) {
    // The account key is tried first and the user id is the fallback; when several accounts share
    // that id, the last one in the list is taken.
    if (!s->account.empty()) a = ctx.world.accountByKey(s->account);
    if (!a && s->userId != 0) {
      for (auto& acc : ctx.world.accounts)
        if (acc.userId == s->userId) a = &acc;
    }
  }
  if (!a) throw Failure("not authorized: no session in namespace " + ctx.args.ns + ", please login first");
  return *a;
}

// Increments the named counter and returns its new value, which is 1 on first use. The lock file
// serialises the read-modify-write across processes, and a missing or invalid counter file
// restarts from an empty object.
int64_t bumpCounter(const std::string& key) {
  std::string dir = simDir();
  mkdirs(dir, 0700);
  int fd = open((dir + "/counters.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  std::string path = dir + "/counters.json";
  bool ok = false;
  json j = json::parse(readFile(path, &ok), nullptr, false);
  if (!j.is_object()) j = json::object();
  int64_t v = (j.contains(key) && j[key].is_number_integer()) ? j[key].get<int64_t>() : 0;
  j[key] = ++v;
  writeFileAtomic(path, j.dump());
  if (fd >= 0) close(fd);
  return v;
}

// Returns the first rule that fits, where an empty ns, command or proxy matches anything. With a
// message id, the rule must name that message and either no chat or this chat. With only a chat,
// it must name that chat and no message. With neither, it must name neither.
const FailureRule* takeFailure(const Context& ctx, const std::string& command, int64_t chat, int64_t msg) {
  for (auto& r : ctx.world.failures) {
    if (!r.ns.empty() && r.ns != ctx.args.ns) continue;
    if (!r.command.empty() && r.command != command) continue;
    if (!r.proxy.empty() && r.proxy != ctx.args.proxy) continue;
    if (msg != 0) {
      if (r.message != msg || (r.chat != 0 && r.chat != chat)) continue;
    } else if (chat != 0) {
      if (r.chat != chat || r.message != 0) continue;
    } else if (r.chat != 0 || r.message != 0) {
      continue;
    }
    // A rule with times > 0 fires only on its first times matches: with times 2, counter values 1
    // and 2 fire, and 3 onward are skipped so later rules can match. The counter grows on every
    // matching check.
    if (r.times > 0 && bumpCounter("failure:" + std::to_string(r.index)) > r.times) continue;
    return &r;
  }
  return nullptr;
}

std::string failureText(const Context& ctx, const FailureRule& r, int64_t chat, int64_t msg) {
  // An explicit text overrides the kind, and an unknown kind falls back to a generic internal
  // error.
  if (!r.text.empty()) return r.text;
  const std::string& k = r.kind;
  std::string c = std::to_string(chat), m = std::to_string(msg);
  if (k == "flood_wait") return "rpc error code 420: FLOOD_WAIT_" + std::to_string(r.seconds);
  if (k == "chat_id_invalid") return "get result from " + c + ": rpc error code 400: CHAT_ID_INVALID";
  if (k == "not_authorized") return "rpc error code 401: AUTH_KEY_UNREGISTERED: not authorized, please login first";
  if (k == "channel_private") return "rpc error code 400: CHANNEL_PRIVATE";
  if (k == "peer_id_invalid") return "rpc error code 400: PEER_ID_INVALID";
  if (k == "msg_id_invalid") return "get message " + m + ": rpc error code 400: MSG_ID_INVALID (message_id=" + m + ")";
  if (k == "file_reference_expired") return "rpc error code 400: FILE_REFERENCE_EXPIRED";
  if (k == "no_permission") return "no permission to download media of message " + m;
  if (k == "deadline_exceeded") return "context deadline exceeded";
  if (k == "connection_refused") return "dial tcp 149.154.167.50:443: connect: connection refused";
  if (k == "storage_busy") return storageBusyText(ctx.args.ns);
  return "unexpected failure: INTERNAL_SERVER_ERROR";
}

void throwFailure(const Context& ctx, const FailureRule& r, int64_t chat, int64_t msg) {
  throw Failure(failureText(ctx, r, chat, msg), r.exitStatus, r.exitStatus == 0);
}

void recordCommand(const std::string& path, const std::vector<std::string>& argv) {
  if (path.empty()) return;
  json j;
  j["argv"] = json::array();
  for (auto& a : argv) j["argv"].push_back(a);
  j["env"] = json::array();
  for (char** e = environ; e && *e; e++) j["env"].push_back(std::string(*e));
  char b[4096];
  j["cwd"] = getcwd(b, sizeof b) ? b : "";
  j["pid"] = static_cast<int64_t>(getpid());
  // Invalid UTF-8 in arguments or environment is replaced instead of throwing, and the result is
  // one compact line.
  std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Appending under an exclusive lock keeps lines from concurrent processes whole; a path that
  // cannot be opened is skipped without an error.
  flock(fd, LOCK_EX);
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
  close(fd);
}

}  // namespace tdlsim
