/*
 * Lists one namespace's chats by running the engine's JSON "chat ls" command and parsing its
 * output into chat items.
 */
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/client.h"
#include "tdl/login.h"

namespace ferry::tdl {

Err Client::GetChats(const std::string& ns, std::vector<ChatListItem>* out) {
  if (!isPlainNamespace(ns)) return i18nmsg::New(kNamespaceInvalidKey);
  // A run past 60 seconds is killed and answered with a timeout error.
  Output o = executeCommandWithStdin({"chat", "ls", "-n", ns, "-o", "json"}, 60, nullptr, "");
  if (o.err) return i18nmsg::Wrap("common:errors.chat_list_failed", nlohmann::json::object(), o.err);
  std::vector<ChatListItem> chats;
  if (Err e = parseChatList(o.text, &chats))
    return i18nmsg::Wrap("common:errors.chat_list_parse_failed", nlohmann::json::object(), e);
  // A null `out` still parses and checks the list, then drops it.
  if (out) *out = std::move(chats);
  return nullptr;
}

}  // namespace ferry::tdl
