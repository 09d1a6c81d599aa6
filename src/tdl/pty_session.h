// Engine runs under a pseudo-terminal: the Telegram Desktop import (answers the engine's prompts and
// sees success early), the interactive QR sign-in (lines to a callback, recorded per namespace),
// and the probe that lists a desktop session's accounts. The runners themselves are members of
// Client (client.h); this header holds their text handling.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace ferry::tdl {

// Cuts interactive output into lines. A line ends at a carriage return or a line feed; a CR LF or
// LF CR pair is one break when both bytes have been read. Empty lines are dropped. When the pending
// text (not yet ended by a break) mentions a 2FA password, the synthetic line
// "? Enter 2FA Password:" is given once per run.
class InteractiveLineSplitter {
 public:
  std::vector<std::string> feed(std::string_view piece);

 private:
  std::string pending_;
  bool passwordAnnounced_ = false;
};

// The line the terminal reader hands on when the engine asks for the two-step password.
inline constexpr const char* kPasswordPromptLine = "? Enter 2FA Password:";

// The longest answer the engine's password prompt takes, in bytes.
inline constexpr size_t kMaxPromptAnswer = 1024;
// Whether text can be written as the answer to the engine's prompt: one line of at most
// kMaxPromptAnswer bytes without control characters (the terminal acts on them: a line break ends the
// answer early, ^C interrupts the engine, ^U erases what came before). nullptr when it can; else
// "common:errors.qr_password_too_long" {max} or "common:errors.qr_password_not_one_line".
Err checkPromptAnswer(const std::string& text);

// The terminal of one interactive run as its reader and its answers share it: the secrets removed
// from every line it hands on (those of the command line and every answer written), the answer given
// before the run started (a two-step password, kept in memory until the engine asks for it), and
// whether the engine's password prompt waits for an answer.
class InteractiveTerminal {
 public:
  InteractiveTerminal(std::vector<std::string> secrets, std::string givenAnswer);
  std::string redact(const std::string& line) const;
  // The engine's password prompt has appeared: the answer given up front when there is one (it is
  // then written at once and the prompt stays closed), else nothing and the prompt is open.
  std::optional<std::string> promptOpened();
  // Takes the open prompt (false when none is open) and adds the answer to the secrets.
  bool takePrompt(const std::string& answer);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> secrets_;
  std::optional<std::string> given_;
  bool promptOpen_ = false;
};

// Import success as the engine prints it: both words, exact case.
bool importSucceeded(std::string_view text);

}  // namespace ferry::tdl
