/*
 * Turns chat references, message links and id lists into chats and message ids of the loaded
 * world, and checks that the given account may read the chat. resolveChat and resolveLink share
 * splitLink for t.me style links. Both use byId or byUsername for the lookup, and those end in
 * checkReadable, while Saved Messages goes through saved without that check. Every rejection
 * throws Failure with a server-style error text.
 */
#include "resolve.h"

#include <re2/re2.h>

#include "common.h"

namespace tdlsim {

// A chat is readable when it is visible to the account, when it has a public username, or when it
// is a discussion chat whose parent has one; a missing parent makes it unreadable.
bool readable(const World& w, const Chat& c, const Account& a) {
  if (w.visible(c, a)) return true;
  if (!c.username.empty()) return true;  // public chats can be read without joining
  if (c.parentId != 0) {                 // the discussion chat of a public channel
    const Chat* p = w.chatById(c.parentId);
    return p && !p->username.empty();
  }
  return false;
}

namespace {

const Chat& checkReadable(const Context& ctx, const Account& a, const Chat& c) {
  if (readable(ctx.world, c, a)) return c;
  // Channels and supergroups report CHANNEL_PRIVATE; every other chat type reports an invalid chat
  // id.
  if (c.type == "channel" || c.type == "supergroup") throw Failure("rpc error code 400: CHANNEL_PRIVATE");
  throw Failure("get result from " + std::to_string(c.id) + ": rpc error code 400: CHAT_ID_INVALID");
}

const Chat& byId(const Context& ctx, const Account& a, const std::string& digitsText, bool negative) {
  auto v = parseInt(digitsText);
  if (!v) throw Failure("get result from " + digitsText + ": rpc error code 400: CHAT_ID_INVALID");
  const Chat* c = ctx.world.chatById(*v);
  // A negative id in the -100<id> form falls back to the id after the 100 prefix: -1001234 first
  // tries 1001234, then 1234. The size check keeps -100 itself from being cut to an empty string.
  if (!c && negative && startsWith(digitsText, "100") && digitsText.size() > 3) {
    if (auto s = parseInt(digitsText.substr(3))) c = ctx.world.chatById(*s);
  }
  if (!c) throw Failure("get result from " + digitsText + ": rpc error code 400: CHAT_ID_INVALID");
  return checkReadable(ctx, a, *c);
}

const Chat& byUsername(const Context& ctx, const Account& a, const std::string& name) {
  // Accepts 3 to 64 characters starting with a letter; the match against chats ignores case, and
  // the first chat in world order wins.
  static const RE2 valid("^[A-Za-z][A-Za-z0-9_]{2,63}$");
  if (!RE2::FullMatch(name, valid)) throw Failure("rpc error code 400: USERNAME_INVALID (" + name + ")");
  std::string l = lower(name);
  for (auto& c : ctx.world.chats)
    if (!c.username.empty() && lower(c.username) == l) return checkReadable(ctx, a, c);
  throw Failure("rpc error code 400: USERNAME_NOT_OCCUPIED (" + name + ")");
}

const Chat& saved(const Context& ctx, const Account& a) {
  const Chat* c = ctx.world.savedOf(a);
  if (!c) throw Failure("get result from " + std::to_string(a.userId) + ": rpc error code 400: CHAT_ID_INVALID");
  return *c;
}

// Splits a t.me link into its path segments and query; false when it is no such link.
bool splitLink(const std::string& link, std::vector<std::string>& segs, std::string& query) {
  static const RE2 re("(?i)^(?:https?://)?(?:www\\.)?(?:t\\.me|telegram\\.me)/([^?#]*)(?:\\?([^#]*))?(?:#.*)?$");
  std::string path;
  if (!RE2::FullMatch(link, re, &path, &query)) return false;
  segs.clear();
  // Empty segments from doubled or trailing slashes are dropped, so a bare host with no path does
  // not count as a link.
  for (auto& s : split(path, '/'))
    if (!s.empty()) segs.push_back(s);
  return !segs.empty();
}

}  // namespace

const Chat& resolveChat(const Context& ctx, const Account& a, const std::string& refIn) {
  std::string ref = trim(refIn);
  if (ref.empty()) throw Failure("empty chat reference");
  // The Saved Messages aliases are checked first, so a chat whose username is me or self cannot be
  // reached by that bare name.
  if (ref == "__saved__" || ref == "Saved Messages" || ref == "me" || ref == "self") return saved(ctx, a);
  std::vector<std::string> segs;
  std::string query;
  if (splitLink(ref, segs, query)) {
    // A /c/<id> link uses the plain id without the -100 fallback; any other link takes its first
    // segment as a username.
    if (lower(segs[0]) == "c" && segs.size() >= 2) return byId(ctx, a, segs[1], false);
    return byUsername(ctx, a, segs[0]);
  }
  if (ref[0] == '@') return byUsername(ctx, a, ref.substr(1));
  // A minus sign before an integer takes the negative path. A plain or +-prefixed integer is a
  // positive id, and anything else is a username.
  if (ref[0] == '-' && ref.size() > 1 && parseInt(ref)) return byId(ctx, a, ref.substr(1), true);
  if (parseInt(ref)) return byId(ctx, a, ref[0] == '+' ? ref.substr(1) : ref, false);
  return byUsername(ctx, a, ref);
}

LinkTarget resolveLink(const Context& ctx, const Account& a, const std::string& linkIn) {
  std::string link = trim(linkIn);
  std::vector<std::string> segs;
  std::string query;
  if (!splitLink(link, segs, query)) throw Failure("invalid message link: " + link);
  const Chat* chat = nullptr;
  std::vector<std::string> rest;
  // The accepted shapes are /c/<id>/<msg>, /c/<id>/<topic>/<msg>, /<name>/<msg> and
  // /<name>/<topic>/<msg>. The last segment is always the message id, and the size checks
  // guarantee rest is non-empty.
  if (lower(segs[0]) == "c") {
    if (segs.size() < 3) throw Failure("invalid message link: " + link);
    chat = &byId(ctx, a, segs[1], false);
    rest.assign(segs.begin() + 2, segs.end());
  } else {
    if (segs.size() < 2) throw Failure("invalid message link: " + link);
    chat = &byUsername(ctx, a, segs[0]);
    rest.assign(segs.begin() + 1, segs.end());
  }
  auto msg = parseInt(rest.back());
  if (!msg || *msg <= 0 || rest.size() > 2) throw Failure("invalid message link: " + link);
  if (rest.size() == 2 && !parseInt(rest[0])) throw Failure("invalid message link: " + link);
  LinkTarget t{chat, *msg};
  // Only the first comment= parameter counts, and other parameters are ignored; it redirects the
  // target to the channel's discussion chat and to the comment id.
  for (auto& kv : split(query, '&')) {
    auto eq = kv.find('=');
    if (eq == std::string::npos || kv.substr(0, eq) != "comment") continue;
    auto c = parseInt(kv.substr(eq + 1));
    if (!c || *c <= 0) throw Failure("invalid message link: " + link);
    if (chat->discussionId == 0)
      throw Failure("rpc error code 400: MSG_ID_INVALID (message_id=" + std::to_string(*msg) + " has no comments)");
    const Chat* disc = ctx.world.chatById(chat->discussionId);
    if (!disc)
      throw Failure("get result from " + std::to_string(chat->discussionId) + ": rpc error code 400: CHAT_ID_INVALID");
    t.chat = disc;
    t.msg = *c;
    break;
  }
  return t;
}

std::vector<int64_t> parseMessageIds(const std::string& expr) {
  std::vector<int64_t> ids;
  for (auto& partRaw : split(expr, ',')) {
    std::string part = trim(partRaw);
    if (part.empty()) continue;
    // The dash search starts at index 1, so a leading minus is not read as a range separator; -5
    // then fails the positive check.
    auto dash = part.find('-', 1);
    if (dash != std::string::npos) {
      auto a = parseInt(trim(part.substr(0, dash))), b = parseInt(trim(part.substr(dash + 1)));
      // Ranges must be ascending, start above zero and span at most a million; 10-12 adds 10, 11
      // and 12. Input order and duplicates are kept.
      if (!a || !b || *a <= 0 || *b < *a || *b - *a > 1000000)
        throw Failure("invalid message id range \"" + part + "\"");
      for (int64_t i = *a; i <= *b; i++) ids.push_back(i);
    } else {
      auto v = parseInt(part);
      if (!v || *v <= 0) throw Failure("invalid message id \"" + part + "\"");
      ids.push_back(*v);
    }
  }
  return ids;
}

}  // namespace tdlsim
