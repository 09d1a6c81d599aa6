// What an engine's error words mean, in the program's words: one table from the engine's failure texts
// (Telegram's RPC error types, the engine's own phrases) to a message key with its values, and the kind
// of failure it is. Every place that shows or decides on an engine failure reads it through here: a run
// that names a chat the account can never read fails that chat's items, one that passes pauses, and the
// page shows the key with the engine's words beside it (the key's "detail").
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace ferry::tdl {

enum class ReasonKind {
  Unknown,      // nothing the table knows: the engine's words as they are
  ChatRefused,  // the chat never answers this account (private, forbidden, banned, unknown)
  Item,         // one message's own failure (deleted, its file may not be downloaded)
  Passes,       // a wait, the network, busy storage, Telegram's own trouble: a later try may work
  Account,      // the account's session is gone: it must sign in again
  SignIn,       // a sign-in step was refused (wrong code, password needed or wrong)
};

struct EngineReason {
  ReasonKind kind = ReasonKind::Unknown;
  std::string key;                                 // "common:errors.<name>", "" when the words name nothing known
  nlohmann::json args = nlohmann::json::object();  // its values; "detail": the engine's words
  std::string rpc;  // the Telegram RPC error type named, without a trailing count ("FLOOD_WAIT"), or ""

  bool known() const { return !key.empty(); }
  bool chatRefused() const { return kind == ReasonKind::ChatRefused; }
  // The message-key text of the reason, or of fallbackKey with the words as its "detail" when the
  // table knows nothing of them ("" for no words and no fallback).
  std::string message(const std::string& fallbackKey = "") const;
};

// The reason in words: the engine's last failure text ("Error: " and the engine's prefixes such as
// "get result from 123: " may stand before the RPC error). Values the words carry are filled in:
// `seconds` of a flood wait, `chat` of an unknown chat, `message` of a deleted message (an empty text
// when the words do not say; callers that know the chat or message put theirs).
// An RPC error the table does not know reads as "common:errors.telegram_refused" {code, type}, so
// Telegram's words never stand alone on a screen.
EngineReason engineReason(std::string_view words);

// A failed engine command as the error the program returns: the key of what the engine's words say
// (engineReason, its detail the engine's words; a reason, which travels whole as another message's
// argument), else fallbackKey {detail: the engine's words}; either unwraps to cause.
Err engineError(const std::string& fallbackKey, std::string_view words, Err cause);

}  // namespace ferry::tdl
