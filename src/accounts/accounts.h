// Telegram accounts: sign-in (phone code, QR code, Telegram Desktop import), account records and
// the current account, session checks, removal with the account's data, and chat lists.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/db/models.h"
#include "support/error.h"
#include "tdl/client.h"
#include "platform/process.h"

namespace ferry {

using json = nlohmann::json;

// ---- Account records (account_store.cpp) ----

// The values a sign-in lists when it stores its account; empty ones leave a stored row's value.
struct AccountValues {
  std::string Status, Name, SessionPath, Username;
};
// Stores by namespace: inserts a row when none has the namespace (unlisted fields take their
// defaults), else updates the row with the listed values that are not empty. `stored` receives the
// row as it is afterwards.
Err storeAccountByNamespace(const std::string& ns, const AccountValues& v, database::Account* stored = nullptr);
// The number of account rows (0 when the count fails).
int64_t countAccounts();
// Marks the namespace's rows current and every other row not current, in one transaction.
Err setCurrentAccount(const std::string& ns);
// Counts before storing; makes the namespace current when the table was empty (the first account).
void storeSignedInAccount(const std::string& ns, const AccountValues& v, int64_t countBefore);
// The account with that namespace; false when there is none (or the database is not open).
bool findAccountByNamespace(const std::string& ns, database::Account* out, Err* err = nullptr);

// Checks the namespace's engine session and writes "active" or "inactive" (by id, or by namespace
// when id is 0), then emits account:status. Runs on a background thread.
void startAccountCheck(std::shared_ptr<tdl::Client> client, const std::string& ns, uint64_t accountId);

// Writes a trimmed engine line to standard output (nothing for a blank one).
void echoEngineLine(const std::string& line);

// ~/.tdl/data/<ns> removed when ns is one plain path element; links are removed, never followed.
// Returns the removed path, or "" when nothing was removed (err tells why when it failed).
std::string removeEngineStorage(const std::string& ns, Err* err = nullptr);

// ---- QR sign-in sessions (qr_signin.cpp) ----

struct QRTimings {
  std::chrono::nanoseconds tick = std::chrono::seconds(2);     // session check interval
  std::chrono::nanoseconds limit = std::chrono::seconds(120);  // a QR sign-in gives up after this
};
QRTimings qrTimings();
void setQRTimings(const QRTimings& t);

// The end signal of a pending QR sign-in.
using QREndSignal = std::shared_ptr<tdl::Signal>;

// Replaces the namespace's pending sign-in (its old end signal is signalled) with a new one.
QREndSignal startQRLoginSession(const std::string& ns);
// Removes and signals the namespace's pending sign-in; with `only`, only when it is that one.
void cancelQRLoginSession(const std::string& ns, const QREndSignal& only = nullptr);
// True while the namespace has a pending QR sign-in (tests).
bool hasQRLoginSession(const std::string& ns);

// One QR sign-in: its line handler and its wait loop share it.
class QRLoginSession : public std::enable_shared_from_this<QRLoginSession> {
 public:
  QRLoginSession(std::string ns, std::shared_ptr<tdl::Client> client, QREndSignal end)
      : ns_(std::move(ns)), client_(std::move(client)), end_(std::move(end)) {}

  // The line callback of the engine's QR run.
  void onQRLoginLine(const std::string& line);
  // The wait loop (run on its own thread): checks the session every tick, gives up at the limit.
  void waitQRLogin();
  // Records the engine process once it has started; ends it at once when the sign-in already ended.
  void setProcess(std::shared_ptr<platform::ProcessHandle> proc);
  // Ends this sign-in only: its session entry and its own engine process.
  void endSignIn();
  const QREndSignal& endSignal() const { return end_; }

 private:
  void succeeded(const std::string& line, const std::string& username);

  const std::string ns_;
  const std::shared_ptr<tdl::Client> client_;
  const QREndSignal end_;
  std::string lastURL_;                 // touched only by the line handler
  std::atomic<int64_t> promptAtNS_{0};  // steady_clock time the engine asked for the password
  std::mutex mu_;
  std::shared_ptr<platform::ProcessHandle> proc_;
  bool endRequested_ = false;
};

// ---- Telegram Desktop detection (desktop_import.cpp) ----

// The text without colour sequences (ESC "[" digits/semicolons "m"); other bytes stay.
std::string removeANSI(std::string_view text);
// The accounts that a desktop probe printed: one per run of 7 or more digits not seen before, or
// the single fallback entry.
json parseDetectedAccounts(const std::string& output);

}  // namespace ferry
