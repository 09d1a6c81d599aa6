// The account's own Saved Messages chat: "__saved__" in the program, no "-c" for the engine.
#pragma once
#include <string>

namespace ferry::tdl {

// Trimmed; "__saved__" and "Saved Messages" become "__saved__".
std::string NormalizeChatID(const std::string& chat);
// The value for the engine's "-c": empty for Saved Messages (the engine's default chat).
std::string PeerChatID(const std::string& chat);
bool IsSavedMessagesChat(const std::string& chat);

}  // namespace ferry::tdl
