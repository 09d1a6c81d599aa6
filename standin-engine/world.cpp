#include "world.h"

#include <algorithm>
#include <cstdlib>

#include "common.h"

namespace tdlsim {

using nlohmann::json;

// Looks the id up in the id-to-position index rather than scanning, so the result is only right
// once indexChat has run after the last change to messages.
const Message* Chat::find(int64_t id) const {
  auto it = index.find(id);
  return it == index.end() ? nullptr : &messages[it->second];
}

std::string Account::displayName() const {
  // Trimming drops the joining space when one part is missing: an empty first name and last name
  // "Smith" give "Smith", and two empty names give an empty text, which falls back to the key.
  std::string n = trim(firstName + " " + lastName);
  return n.empty() ? key : n;
}

const Account* World::accountByKey(const std::string& key) const {
  for (auto& a : accounts)
    if (a.key == key) return &a;
  return nullptr;
}

// Resolves free text typed for an account. An exact key match wins first. Otherwise the accounts
// are walked in order, and the first one matching on username, numeric user id or phone digits is
// returned.
const Account* World::accountByAny(const std::string& text) const {
  std::string t = trim(text);
  if (t.empty()) return nullptr;
  if (auto a = accountByKey(t)) return a;
  // A leading @ is dropped and case is ignored for usernames, so "@Bob_X" compares as "bob_x"
  // against each lowercased username.
  std::string name = lower(t[0] == '@' ? t.substr(1) : t);
  // Phone matching is tried only when the text holds nothing but digits, plus, space, dash and
  // brackets. A name such as "alice" never reaches the digit comparison.
  bool phoneLike = t.find_first_not_of("+0123456789 -()") == std::string::npos;
  std::string digits = digitsOnly(t);
  for (auto& a : accounts) {
    if (!a.username.empty() && lower(a.username) == name) return &a;
    if (t == std::to_string(a.userId)) return &a;
    // Compares digits only, so differently spaced or bracketed forms of one number match. The user
    // id test in the same pass is checked first, so for an all-digit text an account's own user id
    // takes precedence over its phone.
    if (phoneLike && !digits.empty() && digitsOnly(a.phone) == digits) return &a;
  }
  return nullptr;
}

const Chat* World::chatById(int64_t id) const {
  for (auto& c : chats)
    if (c.id == id) return &c;
  return nullptr;
}

bool World::visible(const Chat& c, const Account& a) const {
  // A Saved Messages chat is shown only to its owner, whatever allAccounts or the accounts list
  // say.
  if (!c.savedOf.empty()) return c.savedOf == a.key;
  if (c.allAccounts) return true;
  return std::find(c.accounts.begin(), c.accounts.end(), a.key) != c.accounts.end();
}

const Chat* World::savedOf(const Account& a) const {
  for (auto& c : chats)
    if (c.savedOf == a.key) return &c;
  return nullptr;
}

namespace {

// Absent or null gives def. An integer is accepted and turned into its decimal text, so a phone or
// id written as a number still loads. Floats, booleans, arrays and objects throw.
std::string getStr(const json& j, const char* k, const std::string& def = "") {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return def;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  throw Failure(std::string("load world: member \"") + k + "\" must be a text");
}

// A float is truncated toward zero by the cast, so 2.9 gives 2. A string is trimmed and parsed as
// an integer. Anything else, or a string that does not parse, throws.
int64_t getInt(const json& j, const char* k, int64_t def = 0) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return def;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) {
    if (auto v = parseInt(trim(it->get<std::string>()))) return *v;
  }
  throw Failure(std::string("load world: member \"") + k + "\" must be a number");
}

bool getBool(const json& j, const char* k, bool def = false) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return def;
  if (it->is_boolean()) return it->get<bool>();
  throw Failure(std::string("load world: member \"") + k + "\" must be true or false");
}

// Duration: a Go duration text or a number of seconds. offValue when absent.
int64_t getDuration(const json& j, const char* k, int64_t offValue) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return offValue;
  // A bare number counts as seconds and is scaled to milliseconds, so 1.5 gives 1500.
  if (it->is_number()) return static_cast<int64_t>(it->get<double>() * 1000);
  if (it->is_string()) {
    if (auto v = parseDurationMs(it->get<std::string>())) return *v;
  }
  throw Failure(std::string("load world: member \"") + k + "\" must be a duration such as \"1s\"");
}

// true = forever, false = off, else a duration.
int64_t getSwitchDuration(const json& j, const char* k) {
  auto it = j.find(k);
  // Absent means off (-1), the same value the Controls defaults use, so leaving a switch out and
  // writing false behave alike.
  if (it == j.end() || it->is_null()) return -1;
  if (it->is_boolean()) return it->get<bool>() ? kForever : -1;
  return getDuration(j, k, -1);
}

// A single string is accepted as a one-item list. A null or absent member gives an empty list. Any
// non-string element throws.
std::vector<std::string> getStrList(const json& j, const char* k) {
  std::vector<std::string> r;
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return r;
  if (it->is_string()) {
    r.push_back(it->get<std::string>());
    return r;
  }
  if (!it->is_array()) throw Failure(std::string("load world: member \"") + k + "\" must be a list");
  for (auto& e : *it) {
    if (!e.is_string()) throw Failure(std::string("load world: member \"") + k + "\" must list texts");
    r.push_back(e.get<std::string>());
  }
  return r;
}

int64_t getDate(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return 0;
  // A number is Unix seconds, with fractions cut off. A string is tried as an RFC 3339 time first
  // and only then as an integer text.
  if (it->is_number()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) {
    if (auto v = parseRFC3339(it->get<std::string>())) return *v;
    if (auto v = parseInt(trim(it->get<std::string>()))) return *v;
  }
  throw Failure(std::string("load world: member \"") + k + "\" must be Unix seconds or an RFC 3339 time");
}

// Only the text after the last dot counts, lowercased: "a.JPG" is a photo and "x.tar.gz" looks up
// "gz". No dot, or an unlisted extension, gives "document".
std::string mediaTypeFor(const std::string& name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : lower(name.substr(dot + 1));
  static const std::map<std::string, std::string> types = {
      {"jpg", "photo"}, {"jpeg", "photo"}, {"png", "photo"},  {"heic", "photo"},    {"webp", "photo"},
      {"mp4", "video"}, {"mkv", "video"},  {"mov", "video"},  {"avi", "video"},     {"webm", "video"},
      {"flv", "video"}, {"mp3", "audio"},  {"flac", "audio"}, {"m4a", "audio"},     {"wav", "audio"},
      {"ogg", "voice"}, {"oga", "voice"},  {"opus", "voice"}, {"gif", "animation"}, {"tgs", "sticker"}};
  auto it = types.find(ext);
  return it == types.end() ? "document" : it->second;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The next search starts after the inserted text, so a replacement that itself contains the
  // pattern is not rescanned. For example, "file_{id}.bin" with id 42 becomes "file_42.bin".
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

Message parseMessage(const json& m) {
  if (!m.is_object()) throw Failure("load world: a message must be an object");
  Message msg;
  msg.id = getInt(m, "id");
  msg.date = getDate(m, "date");
  msg.text = getStr(m, "text");
  msg.topic = getInt(m, "topic");
  msg.deleted = getBool(m, "deleted");
  msg.isProtected = getBool(m, "protected");
  auto it = m.find("media");
  if (it != m.end() && !it->is_null()) {
    if (!it->is_object()) throw Failure("load world: \"media\" must be an object");
    msg.hasMedia = true;
    msg.media.name = getStr(*it, "name");
    // A negative size is clamped to zero.
    msg.media.size = std::max<int64_t>(0, getInt(*it, "size"));
    msg.media.type = getStr(*it, "type");
    // An explicit media type wins. Otherwise the type is guessed from the file name's extension.
    if (msg.media.type.empty()) msg.media.type = mediaTypeFor(msg.media.name);
  }
  return msg;
}

void indexChat(Chat& c) {
  // A stable sort keeps the given order among equal ids, so the index built next maps a repeated
  // id to its last copy. The map then has fewer entries than the list, which the repeat check in
  // worldFromJson detects.
  std::stable_sort(c.messages.begin(), c.messages.end(),
                   [](const Message& a, const Message& b) { return a.id < b.id; });
  c.index.clear();
  for (size_t i = 0; i < c.messages.size(); i++) c.index[c.messages[i].id] = i;
}

}  // namespace

World worldFromJson(const json& j) {
  if (!j.is_object()) throw Failure("load world: the world must be a JSON object");
  World w;
  if (auto it = j.find("speed"); it != j.end() && !it->is_null()) {
    if (it->is_number()) {
      // A negative number is clamped to 0, which the World field treats as unlimited.
      w.speed = std::max(0.0, it->get<double>());
    } else if (it->is_string()) {
      auto v = parseSpeed(it->get<std::string>());
      if (!v) throw Failure("load world: \"speed\" must be bytes per second, such as \"4MB/s\" or \"unlimited\"");
      w.speed = *v;
    } else {
      throw Failure("load world: \"speed\" must be a number or a text");
    }
  }
  // Both values are clamped to be at least zero. storage_wait defaults to 1000 ms when absent.
  w.progressChunk = std::max<int64_t>(0, getInt(j, "progress_chunk"));
  w.storageWaitMs = std::max<int64_t>(0, getDuration(j, "storage_wait", 1000));

  if (auto it = j.find("accounts"); it != j.end() && it->is_array()) {
    size_t i = 0;
    for (auto& a : *it) {
      if (!a.is_object()) throw Failure("load world: an account must be an object");
      Account acc;
      acc.phone = getStr(a, "phone");
      acc.username = getStr(a, "username");
      if (!acc.username.empty() && acc.username[0] == '@') acc.username.erase(0, 1);
      acc.key = getStr(a, "key");
      // The key falls back to the username (after its @ is stripped), then to the phone's digits,
      // then to "account" plus the 1-based position, so the third unnamed account becomes
      // "account3".
      if (acc.key.empty())
        acc.key = !acc.username.empty() ? acc.username
                  : !acc.phone.empty()  ? digitsOnly(acc.phone)
                                        : "account" + std::to_string(i + 1);
      acc.code = getStr(a, "code", "12345");
      acc.password = getStr(a, "password");
      acc.firstName = getStr(a, "first_name");
      acc.lastName = getStr(a, "last_name");
      // Without an explicit user_id, ids count up from 7000000001 by array position.
      acc.userId = getInt(a, "user_id", 7000000001LL + static_cast<int64_t>(i));
      w.accounts.push_back(acc);
      i++;
    }
  }

  // Comments are queued per chat and placed only after every chat has loaded, so a discussion chat
  // listed later can still receive them. The chat is kept by position because w.chats grows and
  // may reallocate.
  struct PendingComments {
    size_t chatIndex;
    std::vector<std::pair<int64_t, std::vector<Message>>> perPost;
  };
  std::vector<PendingComments> pending;

  if (auto it = j.find("chats"); it != j.end() && it->is_array()) {
    for (auto& c : *it) {
      if (!c.is_object()) throw Failure("load world: a chat must be an object");
      Chat chat;
      chat.savedOf = getStr(c, "saved_messages_of");
      if (!chat.savedOf.empty()) {
        const Account* a = w.accountByKey(chat.savedOf);
        if (!a) throw Failure("load world: saved_messages_of names no account: " + chat.savedOf);
        // Accounts are already loaded, so the named account can be found; its user id is the
        // default chat id.
        chat.id = getInt(c, "id", a->userId);
        chat.title = getStr(c, "title", "Saved Messages");
        chat.type = "user";
        chat.allAccounts = false;
        chat.accounts = {a->key};
      } else {
        chat.id = getInt(c, "id");
        if (chat.id == 0) throw Failure("load world: a chat needs an \"id\"");
        chat.title = getStr(c, "title", "Chat " + std::to_string(chat.id));
        chat.type = getStr(c, "type", "group");
        chat.username = getStr(c, "username");
        if (!chat.username.empty() && chat.username[0] == '@') chat.username.erase(0, 1);
        // Only an explicit accounts member restricts the chat. Otherwise allAccounts keeps its
        // default of true.
        if (c.contains("accounts")) {
          chat.allAccounts = false;
          chat.accounts = getStrList(c, "accounts");
        }
      }
      chat.participants = getInt(c, "participants");
      chat.discussionId = getInt(c, "discussion_id");
      PendingComments pc{w.chats.size(), {}};
      if (auto ms = c.find("messages"); ms != c.end() && ms->is_array()) {
        for (auto& m : *ms) {
          Message msg = parseMessage(m);
          // Only a non-empty comments array is queued, keyed by the post's id, which may still be
          // 0 if the message gave none.
          if (auto cs = m.find("comments"); cs != m.end() && cs->is_array() && !cs->empty()) {
            std::vector<Message> comments;
            for (auto& cm : *cs) comments.push_back(parseMessage(cm));
            pc.perPost.emplace_back(msg.id, std::move(comments));
          }
          chat.messages.push_back(std::move(msg));
        }
      }
      if (auto g = c.find("generate"); g != c.end() && g->is_object()) {
        int64_t count = getInt(*g, "count");
        int64_t last = 0;
        // Generated ids start after the highest id given explicitly. For example, messages 5 and 9
        // and count 3 give ids 10, 11 and 12. An explicit first_id that overlaps existing ids
        // leads to the repeat-id failure later.
        for (auto& m : chat.messages) last = std::max(last, m.id);
        int64_t first = getInt(*g, "first_id", last + 1);
        int64_t size = getInt(*g, "size", 4096);
        std::string name = getStr(*g, "name", "file_{id}.bin");
        std::string type = getStr(*g, "type");
        std::string text = getStr(*g, "text");
        int64_t start = getDate(*g, "start");
        // The step is read in milliseconds and stored in whole seconds, defaulting to one hour.
        // With start 1000 the dates run 1000, 4600, 8200.
        int64_t step = getDuration(*g, "step", 3600000) / 1000;
        for (int64_t k = 0; k < count; k++) {
          Message m;
          m.id = first + k;
          m.date = start + k * step;
          std::string idText = std::to_string(m.id);
          m.text = text;
          replaceAll(m.text, "{id}", idText);
          m.hasMedia = true;
          m.media.name = name;
          replaceAll(m.media.name, "{id}", idText);
          m.media.size = size;
          m.media.type = type.empty() ? mediaTypeFor(m.media.name) : type;
          chat.messages.push_back(std::move(m));
        }
      }
      if (!pc.perPost.empty()) {
        // A chat with comments but no discussion_id gets id + 1 as its discussion chat.
        if (chat.discussionId == 0) chat.discussionId = chat.id + 1;
        pending.push_back(std::move(pc));
      }
      // Indexed before the pending pass, which looks posts up through this index.
      indexChat(chat);
      w.chats.push_back(std::move(chat));
    }
  }

  // Comment threads live in the discussion chat of their channel.
  for (auto& pc : pending) {
    int64_t discId = w.chats[pc.chatIndex].discussionId;
    size_t di = w.chats.size();
    // No break here, so if several chats share the id, the last one is used.
    for (size_t k = 0; k < w.chats.size(); k++)
      if (w.chats[k].id == discId) di = k;
    if (di == w.chats.size()) {
      // This reference is used only before the push_back below. The two references after it are
      // taken afresh because the push may move the vector.
      const Chat& parent = w.chats[pc.chatIndex];
      Chat d;
      d.id = discId;
      d.title = parent.title + " Chat";
      d.type = "supergroup";
      d.allAccounts = parent.allAccounts;
      d.accounts = parent.accounts;
      d.parentId = parent.id;
      w.chats.push_back(std::move(d));
    }
    Chat& parent = w.chats[pc.chatIndex];
    Chat& disc = w.chats[di];
    int64_t next = 1;
    // New comment ids continue after the discussion chat's highest id, starting at 1. With
    // messages 1 to 5 present, comments with ids 0, 0 and 10 become 6, 7 and 10, and next ends at
    // 11.
    for (auto& m : disc.messages) next = std::max(next, m.id + 1);
    for (auto& [postId, comments] : pc.perPost) {
      auto pi = parent.index.find(postId);
      for (auto& cm : comments) {
        if (cm.id == 0) cm.id = next;
        next = std::max(next, cm.id + 1);
        // A comment whose post id is not in the channel is still added to the discussion chat, but
        // no post lists it.
        if (pi != parent.index.end()) parent.messages[pi->second].comments.push_back(cm.id);
        disc.messages.push_back(cm);
      }
    }
    indexChat(disc);
  }

  // Every account has its Saved Messages, empty unless the world fills it.
  for (auto& a : w.accounts) {
    // A chat already given for this account through saved_messages_of is kept, not duplicated.
    if (w.savedOf(a)) continue;
    Chat c;
    c.id = a.userId;
    c.title = "Saved Messages";
    c.type = "user";
    c.allAccounts = false;
    c.accounts = {a.key};
    c.savedOf = a.key;
    w.chats.push_back(std::move(c));
  }

  // The index map has one entry per distinct id, so any size mismatch means some id appears twice.
  for (auto& c : w.chats)
    if (c.messages.size() != c.index.size())
      throw Failure("load world: chat " + std::to_string(c.id) + " repeats a message id");

  if (auto it = j.find("desktop"); it != j.end() && it->is_array()) {
    for (auto& d : *it) {
      if (!d.is_object()) throw Failure("load world: a desktop profile must be an object");
      DesktopProfile p;
      p.paths = getStrList(d, "paths");
      // Both "paths" and the singular "path" are accepted; path entries are appended after paths.
      for (auto& s : getStrList(d, "path")) p.paths.push_back(s);
      p.accounts = getStrList(d, "accounts");
      // Accounts are already loaded, so each desktop key is checked against them and an unknown
      // one fails the whole load.
      for (auto& k : p.accounts)
        if (!w.accountByKey(k)) throw Failure("load world: desktop profile names no account: " + k);
      p.passcode = getStr(d, "passcode");
      p.logoutPrompt = getBool(d, "logout_prompt", true);
      w.desktop.push_back(p);
    }
  }

  if (auto it = j.find("qr"); it != j.end() && it->is_object()) {
    w.qr.account = getStr(*it, "account");
    w.qr.confirmFile = getStr(*it, "confirm_file");
    w.qr.autoConfirmMs = getDuration(*it, "auto_confirm", -1);
    // The refresh interval is held to at least 100 ms. Auto-confirm stays off (-1) unless given.
    w.qr.refreshMs = std::max<int64_t>(100, getDuration(*it, "refresh", 30000));
    w.qr.fail = getStr(*it, "fail");
    w.qr.failAfterMs = getDuration(*it, "fail_after", 1000);
  }

  if (auto it = j.find("failures"); it != j.end() && it->is_array()) {
    size_t i = 0;
    for (auto& f : *it) {
      if (!f.is_object()) throw Failure("load world: a failure must be an object");
      FailureRule r;
      // The index is the rule's position in the failures array, counting every entry.
      r.index = i++;
      r.kind = getStr(f, "kind", "unknown");
      r.seconds = getInt(f, "seconds", 30);
      r.ns = getStr(f, "namespace");
      r.command = getStr(f, "command");
      r.proxy = getStr(f, "proxy");
      r.text = getStr(f, "text");
      r.chat = getInt(f, "chat");
      r.message = getInt(f, "message");
      r.times = getInt(f, "times");
      // Recorded apart from fatal itself, because getBool's false default cannot tell an absent
      // member from an explicit false.
      r.fatalGiven = f.contains("fatal");
      r.fatal = getBool(f, "fatal");
      r.exitStatus = static_cast<int>(getInt(f, "exit", 1));
      w.failures.push_back(r);
    }
  }

  if (auto it = j.find("controls"); it != j.end() && it->is_object()) {
    const json& c = *it;
    w.controls.namespaces = getStrList(c, "namespaces");
    w.controls.gateAfter = getInt(c, "gate_after");
    w.controls.gateFile = expandHome(getStr(c, "gate_file"));
    w.controls.ignoreSigint = getBool(c, "ignore_sigint");
    w.controls.interruptGraceMs = std::max<int64_t>(0, getDuration(c, "interrupt_grace", 0));
    w.controls.stallAfter = getInt(c, "stall_after", -1);
    w.controls.spinAfter = getInt(c, "spin_after", -1);
    w.controls.lingerMs = getSwitchDuration(c, "linger");
    w.controls.exportHangMs = getSwitchDuration(c, "export_hang");
    w.controls.busyFirst = getInt(c, "busy_first");
    w.controls.busyCommands = getStrList(c, "busy_commands");
    w.controls.recordFile = expandHome(getStr(c, "record_file"));
  }
  return w;
}

World loadWorld() {
  const char* path = getenv("FERRY_SIM_WORLD");
  // An unset or empty variable selects the demo world.
  if (!path || !*path) return worldFromJson(demoWorldJson());
  bool ok = false;
  std::string text = readFile(path, &ok);
  if (!ok) throw Failure(std::string("load world: cannot read ") + path);
  // Parsing with exceptions off yields a discarded value on bad input, which is turned into a
  // Failure naming the path.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) throw Failure(std::string("load world: ") + path + " is not valid JSON");
  return worldFromJson(j);
}

}  // namespace tdlsim
