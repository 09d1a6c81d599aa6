// Engine runs under a pseudo-terminal: the Telegram Desktop import (answers the engine's prompts and
// sees success early), the interactive QR sign-in (lines to a callback, recorded per namespace),
// and the probe that lists a desktop session's accounts. The runners themselves are members of
// Client (client.h); this header holds their text handling.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// The terminal of one interactive run as its reader and its answers share it: the secrets removed
// from every line it hands on (those of the command line and every answer written), and whether the
// engine's password prompt waits for an answer.
class InteractiveTerminal {
 public:
  explicit InteractiveTerminal(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}
  std::string redact(const std::string& line) const;
  void promptOpened();
  // Takes the open prompt (false when none is open) and adds the answer to the secrets.
  bool takePrompt(const std::string& answer);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> secrets_;
  bool promptOpen_ = false;
};

// Import success as the engine prints it: both words, exact case.
bool importSucceeded(std::string_view text);

}  // namespace ferry::tdl
