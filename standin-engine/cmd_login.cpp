// `login` (phone code in two steps, QR code confirmed by the simulated phone, Telegram Desktop
// import and probe) and `logout`.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"

namespace tdlsim {

namespace {

using nlohmann::json;

// For example: "Login successfully! ID: 42, Username: alice".
std::string successLine(const char* head, const Account& a) {
  return std::string(head) + " ID: " + std::to_string(a.userId) + ", Username: " + a.username;
}

// One line from the terminal; nullopt at the end of input or on a stop signal.
std::optional<std::string> readAnswer() {
  // Reads one byte at a time from stdin, so nothing past the line is consumed. Either '\r' or '\n'
  // ends the line, and a bare newline gives "". At end of input a partial line is still returned.
  std::string line;
  for (;;) {
    char c;
    ssize_t r = read(0, &c, 1);
    if (r < 0 && errno == EINTR) {
      if (stopRequested()) return std::nullopt;
      continue;
    }
    if (r <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n' || c == '\r') return line;
    line += c;
  }
}

// Prints the prompt without a newline and returns the trimmed answer. End of input cancels the
// login.
std::string ask(const std::string& prompt) {
  Out::get().text(prompt);
  auto a = readAnswer();
  if (!a) throw Failure("login canceled: no answer");
  return trim(*a);
}

// Accounts without a password pass. The --password flag comes first, then a prompt when stdin is a
// terminal; otherwise the login fails. The answer is compared untrimmed.
void checkPassword(const Context& ctx, const Account& acct) {
  if (acct.password.empty()) return;
  std::string given;
  if (ctx.args.has("password")) {
    given = ctx.args.get("password");
  } else if (isatty(0)) {
    Out::get().text("? Enter 2FA Password: ");
    auto a = readAnswer();
    if (!a) throw Failure("2FA password required");
    given = *a;
  } else {
    throw Failure("2FA password required (SESSION_PASSWORD_NEEDED)");
  }
  if (given != acct.password) throw Failure("invalid 2FA password (PASSWORD_HASH_INVALID)");
}

// Links the two steps of a code login: the account key saved by --phone and read back by --code.
std::string pendingPath(const std::string& ns) { return storageDir(ns) + "/pending-login.json"; }

int loginCode(Context& ctx) {
  const Args& a = ctx.args;
  StorageLock lock = StorageLock::acquire(ctx, "login");
  if (auto f = takeFailure(ctx, "login", 0, 0)) throwFailure(ctx, *f, 0, 0);
  Out& out = Out::get();
  // Second step: the pending file must name a known account. The code must match, and the 2FA
  // check must pass, before the session is saved and the pending file removed.
  if (a.has("code")) {
    bool ok = false;
    json p = json::parse(readFile(pendingPath(a.ns), &ok), nullptr, false);
    const Account* acct = nullptr;
    if (ok && p.is_object() && p.contains("account") && p["account"].is_string())
      acct = ctx.world.accountByKey(p["account"].get<std::string>());
    if (!acct) throw Failure("no pending login, run with --phone first");
    if (trim(a.get("code")) != acct->code) throw Failure("rpc error code 400: PHONE_CODE_INVALID");
    checkPassword(ctx, *acct);
    saveSession(a.ns, *acct, "code");
    unlink(pendingPath(a.ns).c_str());
    out.line(successLine("Login successfully!", *acct));
    return 0;
  }
  if (!a.has("phone")) throw Failure("login -T code needs --phone or --code");
  std::string phone = trim(a.get("phone"));
  std::string digits = digitsOnly(phone);
  const Account* acct = nullptr;
  // Phones are compared by digits only, so "+1 (555) 010" matches "15550 10". The loop does not
  // stop at a match, so the last matching account wins.
  for (auto& acc : ctx.world.accounts)
    if (!digits.empty() && digitsOnly(acc.phone) == digits) acct = &acc;
  if (!acct) throw Failure("rpc error code 400: PHONE_NUMBER_INVALID");
  out.line("Sending code to " + phone + "...");
  json p = {{"account", acct->key}, {"phone", phone}, {"sent", nowStamp()}};
  mkdirs(storageDir(a.ns), 0700);
  if (!writeFileAtomic(pendingPath(a.ns), p.dump())) throw Failure("save login state: " + std::string(strerror(errno)));
  out.line("Code sent. Run with --code to finish the login");
  return 0;
}

// Makes a 32-character token from 24 bytes: each group of 3 bytes becomes 4 characters of the
// 64-character alphabet. If /dev/urandom cannot supply all 24 bytes, a generator seeded from the
// clock and process id fills them instead.
std::string newToken() {
  unsigned char raw[24];
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  ssize_t got = fd >= 0 ? read(fd, raw, sizeof raw) : -1;
  if (fd >= 0) close(fd);
  if (got != static_cast<ssize_t>(sizeof raw)) {
    uint64_t x = static_cast<uint64_t>(monoMs()) ^ static_cast<uint64_t>(getpid()) << 32;
    for (auto& b : raw) b = static_cast<unsigned char>((x = x * 6364136223846793005ULL + 1442695040888963407ULL) >> 56);
  }
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  for (size_t i = 0; i < sizeof raw; i += 3) {
    uint32_t v = (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2];
    for (int k = 3; k >= 0; k--) s += abc[(v >> (6 * k)) & 63];
  }
  return s;
}

// Every "{ns}" in the configured path is replaced with the namespace, and a leading home marker is
// expanded. With no path configured, a per-namespace file under simDir is used.
std::string qrConfirmFile(const Context& ctx) {
  std::string f = ctx.world.qr.confirmFile;
  if (f.empty()) return simDir() + "/qr-confirm-" + ctx.args.ns;
  for (size_t p = f.find("{ns}"); p != std::string::npos; p = f.find("{ns}")) f.replace(p, 4, ctx.args.ns);
  return expandHome(f);
}

int loginQr(Context& ctx) {
  const QrConfig& qr = ctx.world.qr;
  if (auto f = takeFailure(ctx, "login", 0, 0)) throwFailure(ctx, *f, 0, 0);
  std::string format = trim(ctx.args.get("qr-output", "url"));
  if (format != "url" && format != "terminal") throw Failure("unknown --qr-output \"" + format + "\" (url, terminal)");
  std::string confirm = qrConfirmFile(ctx);
  if (ctx.args.debug) errLine("[DEBUG] waiting for the QR confirmation at " + confirm);
  Out& out = Out::get();
  out.line("Waiting for QR code scan...");
  int64_t start = monoMs(), lastToken = start;
  out.line("tg://login?token=" + newToken());
  std::string content;
  // Polls every 50 ms. The confirm file wins over the failure timer, which wins over auto-confirm.
  // A new token line is printed every refreshMs while waiting.
  for (;;) {
    if (stopRequested()) throw Failure("login canceled: context canceled");
    int64_t now = monoMs();
    bool ok = false;
    std::string text = readFile(confirm, &ok);
    if (ok) {
      // The confirm file is removed once read, so a later login waits for a fresh confirmation.
      unlink(confirm.c_str());
      content = trim(text);
      break;
    }
    if (!qr.fail.empty() && now - start >= qr.failAfterMs) throw Failure(qr.fail);
    if (qr.autoConfirmMs >= 0 && now - start >= qr.autoConfirmMs) break;
    if (now - lastToken >= qr.refreshMs) {
      lastToken = now;
      out.line("tg://login?token=" + newToken());
    }
    sleepMs(50);
  }
  // "deny" or "reject", in any case, refuses the login. Other text must name an account. An empty
  // confirmation falls back to qr.account, then to the world's first account.
  if (lower(content) == "deny" || lower(content) == "reject") throw Failure("QR login rejected on the phone");
  const Account* acct = content.empty() ? nullptr : ctx.world.accountByAny(content);
  if (!acct && !content.empty()) throw Failure("QR login confirmed by an unknown account: " + content);
  if (!acct && !qr.account.empty()) acct = ctx.world.accountByKey(qr.account);
  if (!acct && !ctx.world.accounts.empty()) acct = &ctx.world.accounts.front();
  if (!acct) throw Failure("QR login: the world has no account");
  if (ctx.args.debug) errLine("[DEBUG] QR code confirmed by account " + acct->key);
  checkPassword(ctx, *acct);
  // The storage lock is taken only after the confirmation, so waiting for the scan does not hold
  // it.
  StorageLock lock = StorageLock::acquire(ctx, "login");
  saveSession(ctx.args.ns, *acct, "qr");
  out.line(successLine("Login successfully!", *acct));
  return 0;
}

// Compares two folders after home expansion, making them absolute and cleaning them, so "~/x/" and
// the home path plus "/x" count as the same.
bool sameFolder(const std::string& a, const std::string& b) {
  return cleanPath(absPath(expandHome(a))) == cleanPath(absPath(expandHome(b)));
}

int loginDesktop(Context& ctx) {
  const Args& a = ctx.args;
  StorageLock lock = StorageLock::acquire(ctx, "login");
  if (auto f = takeFailure(ctx, "login", 0, 0)) throwFailure(ctx, *f, 0, 0);
  std::string dir = trim(a.get("desktop"));
  // Without -d, the first profile path that holds a "tdata" folder is used.
  if (dir.empty()) {
    for (auto& p : ctx.world.desktop)
      for (auto& path : p.paths)
        if (dir.empty() && dirExists(joinPath(expandHome(path), "tdata"))) dir = expandHome(path);
    if (dir.empty()) throw Failure("Telegram Desktop data not found: no folder given (-d) and none detected");
  }
  const DesktopProfile* profile = nullptr;
  for (auto& p : ctx.world.desktop)
    for (auto& path : p.paths)
      if (!profile && sameFolder(path, dir)) profile = &p;
  if (!dirExists(joinPath(dir, "tdata")) || !profile || profile->accounts.empty())
    throw Failure("Telegram Desktop data not found in " + dir);
  if (!profile->passcode.empty()) {
    if (!a.has("passcode")) throw Failure("passcode required for Telegram Desktop data");
    if (a.get("passcode") != profile->passcode) throw Failure("invalid passcode");
  }
  Out& out = Out::get();
  std::vector<const Account*> accts;
  for (auto& k : profile->accounts) accts.push_back(ctx.world.accountByKey(k));
  out.line("Found " + std::to_string(accts.size()) + (accts.size() == 1 ? " account" : " accounts") +
           " in Telegram Desktop data:");
  for (size_t i = 0; i < accts.size(); i++) {
    const Account* x = accts[i];
    out.line(std::string(i == 0 ? "> " : "  ") + std::to_string(x->userId) + " " + x->displayName() +
             (x->username.empty() ? "" : " (@" + x->username + ")"));
  }
  const Account* chosen = accts.front();
  bool tty = isatty(0);
  // More than one account lets a terminal user pick one by user id. An empty answer keeps the
  // first, and an id not in the list fails.
  if (accts.size() > 1 && tty) {
    std::string answer = ask("? Choose a user id to import (default " + std::to_string(chosen->userId) + "): ");
    if (!answer.empty()) {
      chosen = nullptr;
      for (auto* x : accts)
        if (std::to_string(x->userId) == answer) chosen = x;
      if (!chosen) throw Failure("unknown user id " + answer);
    }
  }
  // The answer only selects which line is printed.
  if (profile->logoutPrompt && tty) {
    std::string answer = lower(ask("? Do you want to logout existing desktop session? (y/N): "));
    out.line(answer == "y" || answer == "yes" ? "Desktop session logged out" : "Desktop session kept");
  }
  saveSession(a.ns, *chosen, "desktop");
  out.line(successLine("Import desktop session successfully!", *chosen));
  return 0;
}

}  // namespace

int runLogin(Context& ctx) {
  // QR is the default login type.
  std::string type = trim(ctx.args.get("type", "qr"));
  if (type == "code") return loginCode(ctx);
  if (type == "qr") return loginQr(ctx);
  if (type == "desktop") return loginDesktop(ctx);
  throw Failure("unknown login type \"" + type + "\" (code, qr, desktop)");
}

int runLogout(Context& ctx) {
  StorageLock lock = StorageLock::acquire(ctx, "logout");
  if (auto f = takeFailure(ctx, "logout", 0, 0)) throwFailure(ctx, *f, 0, 0);
  // The pending code login is cleared too, so a later --code finds nothing to finish.
  removeSession(ctx.args.ns);
  unlink(pendingPath(ctx.args.ns).c_str());
  Out::get().line("Logout successfully");
  return 0;
}

}  // namespace tdlsim
