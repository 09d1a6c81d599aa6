// Chat references, message links and message-id lists, resolved for one signed-in account.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state.h"

namespace tdlsim {

// A chat the account may read: a numeric id (also as -100<id> or -<id>), a username with or without
// "@", a link to the chat, or Saved Messages ("__saved__", "Saved Messages", "me", "self").
// Throws Failure with Telegram's error texts.
const Chat& resolveChat(const Context& ctx, const Account& a, const std::string& ref);

struct LinkTarget {
  const Chat* chat = nullptr;
  int64_t msg = 0;
};
// A message link (public, private /c/, topic, ?comment=).
LinkTarget resolveLink(const Context& ctx, const Account& a, const std::string& link);

// "1,3,10-12" -> ids in order; throws Failure for malformed parts.
std::vector<int64_t> parseMessageIds(const std::string& expr);

bool readable(const World& w, const Chat& c, const Account& a);

}  // namespace tdlsim
