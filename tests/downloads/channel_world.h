// A channel with a discussion chat for runs with comments: posts 1..posts of 2048 bytes, and post 1's
// comments with a file each, with the failures to inject.
#pragma once
#include <nlohmann/json.hpp>

namespace ferry::testing {

inline constexpr int64_t kChan = 1700000001, kDiscussion = 1700000002;

// A channel of posts 1..posts (2048 bytes each); post 1 has `comments` comments with a file each.
inline json channelWorld(int posts, int comments, json failures) {
  json msgs = json::array();
  for (int i = 1; i <= posts; i++) {
    json m = {
        {"id", i}, {"date", 1785747600 + i}, {"media", {{"name", "p" + std::to_string(i) + ".bin"}, {"size", 2048}}}};
    if (i == 1) {
      m["comments"] = json::array();
      for (int c = 1; c <= comments; c++)
        m["comments"].push_back(
            {{"id", c}, {"text", "c"}, {"media", {{"name", "c" + std::to_string(c) + ".bin"}, {"size", 512}}}});
    }
    msgs.push_back(m);
  }
  return {{"chats",
           {{{"id", kChan},
             {"title", "Chan"},
             {"type", "channel"},
             {"username", "chan"},
             {"discussion_id", kDiscussion},
             {"messages", msgs}}}},
          {"failures", failures}};
}

inline json fatalIn(int64_t chat, int64_t message, const char* kind = "flood_wait") {
  return {{"kind", kind}, {"command", "download"}, {"chat", chat}, {"message", message}, {"fatal", true}, {"times", 1}};
}

}  // namespace ferry::testing
