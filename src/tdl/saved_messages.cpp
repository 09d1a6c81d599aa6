/*
 * Maps the two spellings of the account's own chat, after trimming, to one program identifier and
 * to an empty engine chat value; every other chat passes through trimmed.
 */
#include "tdl/saved_messages.h"

#include "support/gocompat.h"

namespace ferry::tdl {

bool IsSavedMessagesChat(const std::string& chat) {
  std::string c = gocompat::trimSpace(chat);
  return c == "__saved__" || c == "Saved Messages";
}

std::string NormalizeChatID(const std::string& chat) {
  return IsSavedMessagesChat(chat) ? std::string("__saved__") : gocompat::trimSpace(chat);
}

std::string PeerChatID(const std::string& chat) {
  return IsSavedMessagesChat(chat) ? std::string() : gocompat::trimSpace(chat);
}

}  // namespace ferry::tdl
