// `chat export` (a chat's messages into a JSON file, through the filter grammar) and `chat ls`.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "filter.h"
#include "resolve.h"

namespace tdlsim {

namespace {

using nlohmann::json;

// An empty type means no range. to defaults to INT64_MAX, so "FROM," has no upper bound.
struct Range {
  std::string type;  // "", "last", "time", "id"
  int64_t last = 0, from = 0, to = INT64_MAX;
};

// Example: -T id -i "10,20" gives from 10 and to 20, "10" or "10," gives from 10 with no upper
// bound, and "10,20,30" throws. -T last needs a count above zero. Without -T the input is read but
// ignored.
Range parseRange(const Args& a) {
  Range r;
  r.type = trim(a.get("type"));
  std::string input = trim(a.get("input"));
  if (r.type.empty()) return r;
  if (r.type == "last") {
    auto v = parseInt(input);
    if (!v || *v <= 0) throw Failure("invalid input \"" + input + "\" for -T last: a count above 0 is needed");
    r.last = *v;
    return r;
  }
  if (r.type != "time" && r.type != "id") throw Failure("unknown export type \"" + r.type + "\" (last, time, id)");
  auto parts = split(input, ',');
  auto from = parseInt(trim(parts[0]));
  if (input.empty() || !from || parts.size() > 2)
    throw Failure("invalid input \"" + input + "\" for -T " + r.type + ": FROM,TO is needed");
  r.from = *from;
  if (parts.size() == 2 && !trim(parts[1]).empty()) {
    auto to = parseInt(trim(parts[1]));
    if (!to) throw Failure("invalid input \"" + input + "\" for -T " + r.type + ": FROM,TO is needed");
    r.to = *to;
  }
  return r;
}

// Builds the raw form. Channels and supergroups get peerChannel, users and bots get peerUser, and
// any other type gets peerChat. Photos become messageMediaPhoto, and every other media type
// becomes messageMediaDocument.
json rawOf(const Chat& chat, const Message& m) {
  json peer;
  if (chat.type == "channel" || chat.type == "supergroup")
    peer = {{"_", "peerChannel"}, {"channel_id", chat.id}};
  else if (chat.type == "user" || chat.type == "bot")
    peer = {{"_", "peerUser"}, {"user_id", chat.id}};
  else
    peer = {{"_", "peerChat"}, {"chat_id", chat.id}};
  json raw = {{"_", "message"}, {"id", m.id}, {"date", m.date}, {"message", m.text}, {"peer_id", peer}};
  if (m.hasMedia) {
    raw["media"] = {{"_", m.media.type == "photo" ? "messageMediaPhoto" : "messageMediaDocument"},
                    {"name", m.media.name},
                    {"size", m.media.size},
                    {"type", m.media.type}};
  }
  // Only messages that belong to a forum topic carry reply_to.
  if (m.topic != 0)
    raw["reply_to"] = {{"_", "messageReplyHeader"}, {"forum_topic", true}, {"reply_to_top_id", m.topic}};
  return raw;
}

}  // namespace

// The storage lock is held until return. Injected failures are checked twice: once for the whole
// command before the flags are parsed, and once more after the chat is resolved, using its id.
int runChatExport(Context& ctx) {
  const Args& a = ctx.args;
  StorageLock lock = StorageLock::acquire(ctx, "chat export");
  // A value of -1 disables the hang. Output is flushed first so anything already written shows
  // while the run waits, and a true result from holdFor ends the run as a canceled export.
  if (ctx.controls().exportHangMs != -1) {
    Out::get().flush();
    if (holdFor(ctx.controls().exportHangMs)) throw Failure("export interrupted: context canceled");
  }
  const Account& acct = requireAccount(ctx);
  if (auto f = takeFailure(ctx, "chat export", 0, 0)) throwFailure(ctx, *f, 0, 0);
  // Without --filter, every message passes the filter.
  Filter filter = Filter::parse(a.has("filter") ? a.get("filter") : "true");
  Range range = parseRange(a);
  int64_t topic = 0;
  if (a.has("topic")) {
    auto t = parseInt(trim(a.get("topic")));
    if (!t || *t <= 0) throw Failure("invalid argument \"" + a.get("topic") + "\" for \"--topic\" flag");
    topic = *t;
  }

  // A missing or blank --chat exports Saved Messages.
  const Chat* chat = a.has("chat") && !trim(a.get("chat")).empty() ? &resolveChat(ctx, acct, a.get("chat"))
                                                                   : &resolveChat(ctx, acct, "__saved__");
  if (auto f = takeFailure(ctx, "chat export", chat->id, 0)) throwFailure(ctx, *f, chat->id, 0);

  // The messages to walk: the chat's, or the comments of one post with --reply.
  std::vector<const Message*> source;
  const Chat* fileChat = chat;
  // With --reply, the file describes the linked discussion chat. When the channel has none, source
  // stays empty and an empty export is written under the channel's id. Comment ids missing from
  // the discussion chat are skipped.
  if (a.has("reply")) {
    auto post = parseInt(trim(a.get("reply")));
    if (!post || *post <= 0) throw Failure("invalid argument \"" + a.get("reply") + "\" for \"--reply\" flag");
    const Message* p = chat->find(*post);
    if (!p || p->deleted)
      throw Failure("get message " + std::to_string(*post) +
                    ": rpc error code 400: MSG_ID_INVALID (message_id=" + std::to_string(*post) + ")");
    const Chat* disc = chat->discussionId ? ctx.world.chatById(chat->discussionId) : nullptr;
    if (disc) {
      fileChat = disc;
      for (int64_t id : p->comments)
        if (const Message* c = disc->find(id)) source.push_back(c);
    }
  } else {
    for (auto& m : chat->messages) source.push_back(&m);
  }
  // Sorts by id, newest first, so -T last N walks the N highest ids.
  std::sort(source.begin(), source.end(), [](const Message* x, const Message* y) { return x->id > y->id; });

  bool all = a.flag("all"), withContent = a.flag("with-content"), raw = a.flag("raw");
  json messages = json::array();
  int64_t taken = 0;
  for (const Message* m : source) {
    if (m->deleted) continue;
    if (topic != 0 && m->topic != topic) continue;
    // The count is taken before the media and filter tests. So -T last 5 without --all can yield
    // fewer than five entries when some of the five newest are text or filtered out; deleted
    // messages and messages from other topics do not count.
    if (range.type == "last") {
      if (taken >= range.last) break;
      taken++;
    } else if (range.type == "time") {
      if (m->date < range.from || m->date > range.to) continue;
    } else if (range.type == "id") {
      if (m->id < range.from || m->id > range.to) continue;
    }
    // Text-only messages are exported only with --all.
    if (!all && !m->hasMedia) continue;
    if (!filter.matches(*m)) continue;
    json o = {{"id", m->id}, {"type", m->hasMedia ? m->media.type : "text"}};
    if (m->hasMedia) {
      o["file"] = m->media.name;
      o["size"] = m->media.size;
    }
    o["date"] = m->date;
    if (withContent) o["text"] = m->text;
    if (m->topic != 0) o["topic"] = m->topic;
    if (raw) o["raw"] = rawOf(*fileChat, *m);
    messages.push_back(std::move(o));
  }
  // The top-level id is that of fileChat, which is the discussion chat under --reply.
  json file = {{"id", fileChat->id}, {"messages", std::move(messages)}};
  std::string out = a.get("output", "tdl-export.json");
  if (out.empty()) out = "tdl-export.json";
  // Invalid UTF-8 in names or texts is replaced instead of making the dump throw.
  std::string data = file.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure("create " + out + ": " + strerror(errno));
  // A short write fails the export, and so does a failing close; close is attempted in either
  // case.
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = close(fd) == 0 && ok;
  if (!ok) throw Failure("write " + out + ": " + strerror(errno));
  Out::get().line("Exported " + std::to_string(file["messages"].size()) + " messages to " + out);
  return 0;
}

// Lists the top-level chats visible to the account, ordered by the date of each chat's last stored
// message, newest first. Chats without messages get INT64_MIN and sort last, and the stable sort
// keeps world order among equal dates.
int runChatList(Context& ctx) {
  StorageLock lock = StorageLock::acquire(ctx, "chat ls");
  const Account& acct = requireAccount(ctx);
  if (auto f = takeFailure(ctx, "chat ls", 0, 0)) throwFailure(ctx, *f, 0, 0);
  std::vector<const Chat*> chats;
  for (auto& c : ctx.world.chats)
    if (c.parentId == 0 && ctx.world.visible(c, acct)) chats.push_back(&c);
  auto lastDate = [](const Chat* c) { return c->messages.empty() ? INT64_MIN : c->messages.back().date; };
  std::stable_sort(chats.begin(), chats.end(), [&](const Chat* x, const Chat* y) { return lastDate(x) > lastDate(y); });
  // The format is case-folded and trimmed; an empty --output prints the table.
  std::string format = lower(trim(ctx.args.get("output", "table")));
  if (format == "json") {
    json rows = json::array();
    for (const Chat* c : chats) {
      // ids are written as strings, and username and participants appear only when set.
      json r = {{"id", std::to_string(c->id)}, {"name", c->title}, {"type", c->type}};
      if (!c->username.empty()) r["username"] = c->username;
      if (c->participants > 0) r["participants"] = c->participants;
      rows.push_back(std::move(r));
    }
    Out::get().line(rows.dump(-1, ' ', false, json::error_handler_t::replace));
    return 0;
  }
  if (format != "table" && !format.empty()) throw Failure("unknown output format \"" + format + "\" (table, json)");
  Out::get().line("ID            Type        Name                            Username");
  for (const Chat* c : chats) {
    char b[64];
    // Fixed-width columns: the id takes 13, the type 11, and the title is padded to 31 but never
    // cut, so a longer title pushes the username to the right.
    snprintf(b, sizeof b, "%-13lld %-11s ", static_cast<long long>(c->id), c->type.c_str());
    std::string name = c->title;
    if (name.size() < 31) name.resize(31, ' ');
    Out::get().line(std::string(b) + name + " " + (c->username.empty() ? "-" : "@" + c->username));
  }
  return 0;
}

}  // namespace tdlsim
