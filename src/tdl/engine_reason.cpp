/*
 * Turns an engine's failure text into an EngineReason, and engineError turns that into the
 * program's error. The engine's detail line is pulled out first. The RPC table is then tried on
 * each upper-case word in text order. An "rpc error code N: TYPE" that no row knows becomes
 * telegram_refused. Last, the lower-cased text is searched for the engine's phrases in table
 * order. The first match at each stage decides.
 */
#include "tdl/engine_reason.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "core/i18nmsg/i18nmsg.h"
#include "support/gocompat.h"
#include "tdl/parser.h"

namespace ferry::tdl {

namespace {

using json = nlohmann::json;

// One row of the tables below: the words that name a failure, what kind it is, its message key.
struct Rule {
  // For RPC rows, compared whole against an upper-case word (or that word without its trailing
  // digit group); for phrase rows, searched as a substring of the lower-cased text.
  std::string_view words;
  ReasonKind kind;
  // Only the suffix: engineReason puts "common:errors." before it.
  const char* key;
};

// Telegram's RPC error types the engine passes on, by what they mean for the account.
constexpr std::array kRpcRules = {
    Rule{"CHANNEL_PRIVATE", ReasonKind::ChatRefused, "chat_private"},
    Rule{"CHAT_FORBIDDEN", ReasonKind::ChatRefused, "chat_forbidden"},
    Rule{"CHAT_RESTRICTED", ReasonKind::ChatRefused, "chat_forbidden"},
    Rule{"CHAT_ADMIN_REQUIRED", ReasonKind::ChatRefused, "chat_forbidden"},
    Rule{"CHANNEL_PUBLIC_GROUP_NA", ReasonKind::ChatRefused, "chat_forbidden"},
    Rule{"USER_BANNED_IN_CHANNEL", ReasonKind::ChatRefused, "chat_banned"},
    Rule{"CHANNEL_BANNED", ReasonKind::ChatRefused, "chat_banned"},
    Rule{"CHAT_ID_INVALID", ReasonKind::ChatRefused, "chat_not_found"},
    Rule{"CHANNEL_INVALID", ReasonKind::ChatRefused, "chat_not_found"},
    Rule{"PEER_ID_INVALID", ReasonKind::ChatRefused, "chat_not_found"},
    Rule{"USERNAME_INVALID", ReasonKind::ChatRefused, "chat_not_found"},
    Rule{"USERNAME_NOT_OCCUPIED", ReasonKind::ChatRefused, "chat_not_found"},
    Rule{"MSG_ID_INVALID", ReasonKind::Item, "message_deleted"},
    Rule{"MESSAGE_ID_INVALID", ReasonKind::Item, "message_deleted"},
    Rule{"FILE_REFERENCE_EXPIRED", ReasonKind::Passes, "file_reference_expired"},
    Rule{"FLOOD_WAIT", ReasonKind::Passes, "flood_wait"},
    Rule{"FLOOD_PREMIUM_WAIT", ReasonKind::Passes, "flood_wait"},
    Rule{"SLOWMODE_WAIT", ReasonKind::Passes, "flood_wait"},
    Rule{"INTERNAL_SERVER_ERROR", ReasonKind::Passes, "telegram_internal"},
    Rule{"RPC_CALL_FAIL", ReasonKind::Passes, "telegram_internal"},
    Rule{"TIMEOUT", ReasonKind::Passes, "engine_timeout"},
    Rule{"AUTH_KEY_UNREGISTERED", ReasonKind::Account, "account_signed_out"},
    Rule{"AUTH_KEY_INVALID", ReasonKind::Account, "account_signed_out"},
    Rule{"SESSION_REVOKED", ReasonKind::Account, "account_signed_out"},
    Rule{"SESSION_EXPIRED", ReasonKind::Account, "account_signed_out"},
    Rule{"USER_DEACTIVATED", ReasonKind::Account, "account_signed_out"},
    Rule{"USER_DEACTIVATED_BAN", ReasonKind::Account, "account_signed_out"},
    Rule{"PHONE_CODE_INVALID", ReasonKind::SignIn, "phone_code_invalid"},
    Rule{"PHONE_CODE_EMPTY", ReasonKind::SignIn, "phone_code_invalid"},
    Rule{"PHONE_CODE_EXPIRED", ReasonKind::SignIn, "phone_code_expired"},
    Rule{"PHONE_NUMBER_INVALID", ReasonKind::SignIn, "phone_number_invalid"},
    Rule{"PHONE_NUMBER_BANNED", ReasonKind::SignIn, "phone_number_invalid"},
    Rule{"SESSION_PASSWORD_NEEDED", ReasonKind::SignIn, "password_required"},
    Rule{"PASSWORD_HASH_INVALID", ReasonKind::SignIn, "password_invalid"},
};

// The engine's own phrases (lower case), for failures that carry no RPC type; the first that the words contain
// decides (the network's before the time-outs: "i/o timeout" is a dial that failed).
constexpr std::array kPhraseRules = {
    Rule{"not authorized", ReasonKind::Account, "account_signed_out"},
    Rule{"2fa password required", ReasonKind::SignIn, "password_required"},
    Rule{"invalid 2fa password", ReasonKind::SignIn, "password_invalid"},
    Rule{"no pending login", ReasonKind::SignIn, "login_code_not_requested"},
    Rule{"qr login rejected", ReasonKind::SignIn, "qr_rejected"},
    Rule{"passcode required", ReasonKind::SignIn, "desktop_passcode_required"},
    Rule{"invalid passcode", ReasonKind::SignIn, "desktop_passcode_invalid"},
    Rule{"telegram desktop data not found", ReasonKind::SignIn, "tdata_not_found"},
    Rule{"no folder given", ReasonKind::SignIn, "telegram_desktop_not_found_action"},
    Rule{"no permission to download", ReasonKind::Item, "file_no_permission"},
    Rule{"used by another process", ReasonKind::Passes, "storage_busy"},
    Rule{"database is locked", ReasonKind::Passes, "storage_busy"},
    Rule{"connection refused", ReasonKind::Passes, "network_error"},
    Rule{"no route to host", ReasonKind::Passes, "network_error"},
    Rule{"network is unreachable", ReasonKind::Passes, "network_error"},
    Rule{"no such host", ReasonKind::Passes, "network_error"},
    Rule{"connection reset", ReasonKind::Passes, "network_error"},
    Rule{"i/o timeout", ReasonKind::Passes, "network_error"},
    Rule{"context deadline exceeded", ReasonKind::Passes, "engine_timeout"},
};

// The engine's words as the detail: its last "Error:" line when the words hold one, else their first
// line; trimmed, without the "Error: " before it.
std::string detailOf(std::string_view words) {
  std::string line = engineErrorLine(words);
  // No "Error:" line was found, so the first line of the trimmed text stands instead.
  if (line.empty()) {
    std::string all = gocompat::trimSpace(words);
    // find gives npos when there is no newline, and substr then keeps the whole text: "  dial
    // failed\nretry\n" gives "dial failed".
    line = all.substr(0, all.find('\n'));
  }
  line = gocompat::trimSpace(line);
  constexpr std::string_view kError = "Error:";
  // Only a leading, case-sensitive "Error:" is cut, then the rest is trimmed again: "Error:
  // FLOOD_WAIT_30" gives "FLOOD_WAIT_30".
  if (line.compare(0, kError.size(), kError) == 0) line = gocompat::trimSpace(line.substr(kError.size()));
  return line;
}

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 0x7f from reaching tolower as negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Exact, case-sensitive linear search of kRpcRules; null when no row has this word.
const Rule* rpcRuleFor(const std::string& type) {
  for (const auto& r : kRpcRules)
    if (r.words == type) return &r;
  return nullptr;
}

// The first upper-case word of the words that the table knows, with its trailing count cut off
// ("FLOOD_WAIT_30": "FLOOD_WAIT", count "30").
const Rule* findRpc(std::string_view words, std::string* count) {
  // Capitals and digits in two or more underscore-joined parts; underscore is a word character, so
  // "FLOOD_WAIT_30" is one whole word.
  static const RE2 kWord(R"(\b([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)\b)");
  re2::StringPiece input(words.data(), words.size());
  std::string word;
  // FindAndConsume moves input past each match, so every candidate is tried in text order and the
  // first the table knows wins.
  while (RE2::FindAndConsume(&input, kWord, &word)) {
    if (const Rule* r = rpcRuleFor(word)) {
      // An exact match carries no count, and a count left from an earlier call is cleared.
      count->clear();
      return r;
    }
    size_t cut = word.find_last_of('_');
    // The part after the last underscore must be one or more digits, so "SESSION_PASSWORD_NEEDED"
    // is only tried whole, while "FLOOD_WAIT_30" cuts at 10 to "FLOOD_WAIT" and count "30".
    if (cut != std::string::npos && cut + 1 < word.size() &&
        std::all_of(word.begin() + long(cut) + 1, word.end(), [](unsigned char c) { return std::isdigit(c); })) {
      if (const Rule* r = rpcRuleFor(word.substr(0, cut))) {
        *count = word.substr(cut + 1);
        return r;
      }
    }
  }
  // count is left untouched when nothing matched.
  return nullptr;
}

// The chat an unknown-chat failure names: "get result from <id>: ..." or "USERNAME_NOT_OCCUPIED (<name>)".
std::string chatNamed(std::string_view words) {
  // The optional minus keeps negative chat IDs such as "-100123".
  static const RE2 kFrom(R"(get result from (-?\d+))");
  // A leading "@" is left out of the capture: "USERNAME_NOT_OCCUPIED (@somechat)" gives
  // "somechat".
  static const RE2 kName(R"(USERNAME_(?:NOT_OCCUPIED|INVALID) \(@?([A-Za-z0-9_]+)\))");
  re2::StringPiece input(words.data(), words.size());
  std::string chat;
  // The numeric form is tried first, so when both appear the ID wins; neither gives "".
  if (RE2::PartialMatch(input, kFrom, &chat) || RE2::PartialMatch(input, kName, &chat)) return chat;
  return "";
}

// The message a deleted-message failure names: "message_id=<n>" or "get message <n>".
std::string messageNamed(std::string_view words) {
  // The first occurrence decides: "get message 42" gives "42".
  static const RE2 kMsg(R"((?:message_id=|get message )(\d+))");
  re2::StringPiece input(words.data(), words.size());
  std::string msg;
  if (RE2::PartialMatch(input, kMsg, &msg)) return msg;
  return "";
}

}  // namespace

std::string EngineReason::message(const std::string& fallbackKey) const {
  // A reason the table knows, including telegram_refused, speaks with its own key and values.
  if (known()) return i18nmsg::Key(key, args);
  // Unknown words carry at most "detail" in args, which is the only value the fallback key
  // receives.
  if (fallbackKey.empty()) return "";
  return i18nmsg::Key(fallbackKey, args);
}

EngineReason engineReason(std::string_view words) {
  EngineReason r;
  std::string detail = detailOf(words);
  // The detail is set before any matching, so every outcome carries it, unknown ones included; an
  // empty detail is left out.
  if (!detail.empty()) r.args["detail"] = detail;
  std::string count;
  // The RPC table outranks both the generic RPC pattern and the phrases: a text holding
  // "FLOOD_WAIT" and "i/o timeout" reads as flood_wait.
  if (const Rule* rule = findRpc(words, &count)) {
    r.kind = rule->kind;
    r.key = std::string("common:errors.") + rule->key;
    r.rpc = std::string(rule->words);
    // At most nine digits reach stoll, so it cannot overflow: "FLOOD_WAIT_30" gives 30, and a type
    // with no count, such as a bare SLOWMODE_WAIT, gives 0.
    if (r.key == "common:errors.flood_wait") r.args["seconds"] = count.empty() ? 0 : std::stoll(count.substr(0, 9));
    // An empty chat stays when the words name none.
    if (r.key == "common:errors.chat_not_found") r.args["chat"] = chatNamed(words);
    if (r.key == "common:errors.message_deleted") r.args["message"] = messageNamed(words);
    return r;
  }
  std::string code, type;
  // Reached only when no word matched the table; kind stays Unknown, but the key makes known()
  // true.
  static const RE2 kRpc(R"(rpc error code (\d+): ([A-Z][A-Z0-9_]*))");
  if (RE2::PartialMatch(re2::StringPiece(words.data(), words.size()), kRpc, &code, &type)) {
    // "rpc error code 400: MEDIA_EMPTY" gives code "400" and type "MEDIA_EMPTY", both as strings.
    r.key = "common:errors.telegram_refused";
    r.args["code"] = code;
    r.args["type"] = type;
    r.rpc = type;
    return r;
  }
  // The phrases are stored in lower case, so lowering the text makes the match case-insensitive.
  std::string lower = lowerCopy(words);
  for (const auto& p : kPhraseRules) {
    if (lower.find(p.words) == std::string::npos) continue;
    r.kind = p.kind;
    r.key = std::string("common:errors.") + p.key;
    return r;
  }
  // Nothing matched: the key stays empty and kind Unknown, with at most the detail.
  return r;
}

Err engineError(const std::string& fallbackKey, std::string_view words, Err cause) {
  EngineReason r = engineReason(words);
  // A known reason keeps its key and values and carries cause beneath it.
  if (r.known()) return i18nmsg::Reason(r.key, r.args, std::move(cause));
  json args = json::object();
  std::string detail = r.args.value("detail", std::string());
  // When the engine printed nothing usable, the text i18nmsg::ArgText gives for cause stands as
  // the detail.
  if (detail.empty()) detail = i18nmsg::ArgText(cause);
  args["detail"] = detail;
  return std::make_shared<i18nmsg::Error>(fallbackKey, std::move(args), std::move(cause));
}

}  // namespace ferry::tdl
