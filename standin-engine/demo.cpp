// The built-in demo world: a few accounts, several chats of every kind with a few hundred media
// messages from August to December 2026, comment threads and a visible transfer speed. It is
// generated from a fixed seed, so every run sees the same world.
#include <cstdint>
#include <string>

#include "world.h"

namespace tdlsim {

namespace {

using nlohmann::json;

// SplitMix64 step: each call advances the state by a fixed increment and mixes it, so a given seed
// yields the same sequence on every run.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Inclusive on both ends: range(0, 9) yields one of ten values, 0 through 9, from next() modulo
  // the width.
  int64_t range(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
  }
  // The element count N comes from the array type, so only real arrays are accepted, not pointers.
  template <class T, size_t N>
  const T& pick(const T (&a)[N]) {
    return a[next() % N];
  }

 private:
  uint64_t s_;
};

constexpr int64_t kStart = 1785542400;  // 2026-08-01T00:00:00Z
constexpr int64_t kEnd = 1797292800;    // 2026-12-15T00:00:00Z
constexpr int64_t KB = 1024, MB = 1024 * 1024;

// Caption words that pick draws from.
const char* kPlaces[] = {"harbor",   "lighthouse", "pier",   "ferry deck",
                         "old port", "north quay", "marina", "breakwater"};
const char* kMoods[] = {"sunset", "fog", "storm", "morning light", "blue hour", "night", "rain", "first snow"};

// A media entry is only a name and a byte size; the contents are not stored.
json media(const std::string& name, int64_t size) { return {{"name", name}, {"size", size}}; }

// Spreads n messages evenly over the months, with a little jitter.
int64_t dateOf(Rng& r, int i, int n) {
  // Message i of n sits i/n of the way through the span, plus up to three hours of jitter. In
  // every chat here the step between messages is larger than the jitter, so dates rise with the
  // id; e.g. i = 40 of 80 lands at the midpoint.
  int64_t span = kEnd - kStart;
  return kStart + span * i / n + r.range(0, 3 * 3600);
}

json releasesChannel(Rng& r) {
  json msgs = json::array();
  const int n = 80;
  for (int i = 0; i < n; i++) {
    int64_t id = 101 + i;
    json m = {{"id", id}, {"date", dateOf(r, i, n)}};
    // kind 0..9: 0-2 give release notes, 3-4 an archive, 5-7 a screenshot and 8-9 a video. The
    // version is 1.(20 + i/6).(i % 6), so i = 13 gives 1.22.1.
    int kind = static_cast<int>(r.range(0, 9));
    std::string ver = "1." + std::to_string(20 + i / 6) + "." + std::to_string(i % 6);
    if (kind <= 2) {
      m["text"] = "Ferryline " + ver + " release notes: faster batch downloads and a calmer progress view.";
      m["media"] = media("ferryline-" + ver + "-notes.pdf", r.range(80 * KB, 900 * KB));
    } else if (kind <= 4) {
      m["text"] = "Build " + ver + " for macOS (Intel) is ready.";
      m["media"] = media("Ferryline-" + ver + ".zip", r.range(8 * MB, 24 * MB));
    } else if (kind <= 7) {
      m["text"] = std::string("Screenshot of the new ") + (kind == 5   ? "dashboard"
                                                           : kind == 6 ? "monitoring screen"
                                                                       : "downloads list");
      m["media"] = media("screenshot-" + ver + ".png", r.range(300 * KB, 2500 * KB));
    } else {
      m["text"] = "Walkthrough video: " + std::string(r.pick(kPlaces)) + " release build " + ver;
      m["media"] = media("walkthrough-" + ver + ".mp4", r.range(6 * MB, 48 * MB));
    }
    // Every third message (i = 0, 3, 6, ...) gets 1 to 6 comments spaced 10 minutes after the
    // post. Comment kinds 0-2 carry a picture, 3 a log, and 4-5 are text only.
    if (i % 3 == 0) {
      json comments = json::array();
      int c = static_cast<int>(r.range(1, 6));
      for (int k = 0; k < c; k++) {
        json cm = {{"date", m["date"].get<int64_t>() + 600 * (k + 1)}};
        int ck = static_cast<int>(r.range(0, 5));
        if (ck <= 2) {
          cm["text"] = "Here is how it looks on my machine";
          cm["media"] = media("comment-" + std::to_string(id) + "-" + std::to_string(k + 1) + ".jpg",
                              r.range(90 * KB, 1800 * KB));
        } else if (ck == 3) {
          cm["text"] = "Crash log attached";
          cm["media"] = media("crash-" + std::to_string(id) + ".log", r.range(4 * KB, 60 * KB));
        } else {
          cm["text"] = ck == 4 ? "Thanks, works great!" : "Is there a Linux build?";
        }
        comments.push_back(cm);
      }
      m["comments"] = comments;
    }
    msgs.push_back(m);
  }
  // discussion_id ties the channel to its comment chat; unlike most chats here, no accounts list
  // is set.
  return {{"id", 1700000001},     {"title", "Ferryline Releases"}, {"type", "channel"}, {"username", "ferryline_news"},
          {"participants", 4210}, {"discussion_id", 1700000002},   {"messages", msgs}};
}

json harborGroup(Rng& r) {
  json msgs = json::array();
  const int n = 132;
  for (int i = 0; i < n; i++) {
    json m = {{"id", 2001 + i}, {"date", dateOf(r, i, n)}};
    std::string place = r.pick(kPlaces), mood = r.pick(kMoods);
    // kind 0..10: 0 is text only, 1-7 a photo (7 with a .heic name) and 8-10 a video; file numbers
    // come from i, so names stay unique within the chat.
    int kind = static_cast<int>(r.range(0, 10));
    if (kind == 0) {
      m["text"] = "Who is going to the " + place + " this weekend?";
    } else if (kind <= 7) {
      m["text"] = place + " at " + mood;
      m["media"] = media("IMG_" + std::to_string(4100 + i) + (kind == 7 ? ".heic" : ".jpg"), r.range(120 * KB, 3 * MB));
    } else {
      m["text"] = "Short clip: " + place + ", " + mood;
      m["media"] = media("VID_" + std::to_string(8200 + i) + ".mp4", r.range(3 * MB, 28 * MB));
    }
    msgs.push_back(m);
  }
  return {{"id", 1700000101},   {"title", "Harbor Photography"},  {"type", "group"},
          {"participants", 38}, {"accounts", {"alice", "carol"}}, {"messages", msgs}};
}

json filmsChannel(Rng& r) {
  const char* titles[] = {"Crossing at Dawn",       "The Last Ferry", "Salt and Steel",   "Tidewater",
                          "Night Shift on the Bay", "Harbor Lights",  "Under the Bridge", "Open Sea"};
  json msgs = json::array();
  const int n = 40;
  for (int i = 0; i < n; i++) {
    int64_t id = 501 + i;
    json m = {{"id", id}, {"date", dateOf(r, i, n)}};
    // Eight titles repeat in order, so i / 8 + 1 is the part number, 1 to 5, and i % 5 == 4 picks
    // .mkv; e.g. i = 10 is titles[2] part 2, saved as .mp4 with underscores for spaces.
    std::string t = titles[i % 8];
    m["text"] = t + " (part " + std::to_string(i / 8 + 1) + ")";
    std::string file = t;
    for (auto& c : file)
      if (c == ' ') c = '_';
    m["media"] =
        media(file + "_part" + std::to_string(i / 8 + 1) + (i % 5 == 4 ? ".mkv" : ".mp4"), r.range(12 * MB, 60 * MB));
    // Even-numbered messages get 1 to 4 comments 15 minutes apart; comments with even k carry a
    // still image and the rest are text only.
    if (i % 2 == 0) {
      json comments = json::array();
      int c = static_cast<int>(r.range(1, 4));
      for (int k = 0; k < c; k++) {
        json cm = {{"date", m["date"].get<int64_t>() + 900 * (k + 1)}, {"text", "Still from the scene"}};
        if (k % 2 == 0)
          cm["media"] =
              media("still-" + std::to_string(id) + "-" + std::to_string(k + 1) + ".jpg", r.range(200 * KB, 2 * MB));
        comments.push_back(cm);
      }
      m["comments"] = comments;
    }
    msgs.push_back(m);
  }
  return {{"id", 1700000201},
          {"title", "Open Sea Films"},
          {"type", "channel"},
          {"username", "openseafilms"},
          {"participants", 18950},
          {"discussion_id", 1700000202},
          {"accounts", {"alice", "bob"}},
          {"messages", msgs}};
}

json forum(Rng& r) {
  json msgs = json::array();
  const int n = 45;
  for (int i = 0; i < n; i++) {
    json m = {{"id", 3001 + i}, {"date", dateOf(r, i, n)}};
    // Topics cycle 1, 2, 3 with i; week numbers count up from 31 as i / 3 + 31, and topic 3
    // alternates between .mp3 for odd i and .ogg for even i.
    int topic = 1 + i % 3;
    m["topic"] = topic;
    if (topic == 1) {
      m["text"] = "Meeting notes week " + std::to_string(i / 3 + 31);
      m["media"] = media("notes-week-" + std::to_string(i / 3 + 31) + ".docx", r.range(40 * KB, 400 * KB));
    } else if (topic == 2) {
      m["text"] = std::string("Chart of the ") + r.pick(kPlaces);
      m["media"] = media("chart-" + std::to_string(i) + ".pdf", r.range(500 * KB, 6 * MB));
    } else {
      m["text"] = "Harbor sounds recording " + std::to_string(i);
      m["media"] = i % 2 ? media("recording-" + std::to_string(i) + ".mp3", r.range(2 * MB, 9 * MB))
                         : media("voice-" + std::to_string(i) + ".ogg", r.range(20 * KB, 400 * KB));
    }
    msgs.push_back(m);
  }
  return {{"id", 1700000301},    {"title", "Dockside Forum"}, {"type", "supergroup"},
          {"participants", 212}, {"accounts", {"alice"}},     {"messages", msgs}};
}

json archiveBot(Rng& r) {
  const char* kinds[] = {"pdf", "zip", "xlsx", "docx", "csv"};
  json msgs = json::array();
  const int n = 25;
  for (int i = 0; i < n; i++) {
    // Extensions cycle through the five kinds with i.
    std::string ext = kinds[i % 5];
    json m = {{"id", 401 + i}, {"date", dateOf(r, i, n)}, {"text", "Archive export #" + std::to_string(i + 1)}};
    m["media"] = media("archive-" + std::to_string(2026000 + i) + "." + ext, r.range(30 * KB, 12 * MB));
    msgs.push_back(m);
  }
  return {{"id", 1700000401},      {"title", "Archive Bot"}, {"type", "bot"}, {"username", "ferry_archive_bot"},
          {"accounts", {"alice"}}, {"messages", msgs}};
}

json saved(Rng& r, const std::string& key) {
  json msgs = json::array();
  const int n = 20;
  for (int i = 0; i < n; i++) {
    json m = {{"id", 11 + i}, {"date", dateOf(r, i, n)}};
    // Four kinds cycle with i % 4; each branch sets text and media in one statement joined by the
    // comma operator.
    int kind = i % 4;
    if (kind == 0)
      m["text"] = "boarding pass",
      m["media"] = media("boarding-pass-" + std::to_string(i) + ".pdf", r.range(60 * KB, 300 * KB));
    else if (kind == 1)
      m["text"] = "to keep", m["media"] = media("photo-" + std::to_string(i) + ".jpg", r.range(200 * KB, 3 * MB));
    else if (kind == 2)
      m["text"] = "voice memo", m["media"] = media("memo-" + std::to_string(i) + ".ogg", r.range(30 * KB, 300 * KB));
    else
      m["text"] = "clip", m["media"] = media("clip-" + std::to_string(i) + ".mp4", r.range(3 * MB, 20 * MB));
    msgs.push_back(m);
  }
  // Identified by the owning account's key instead of a chat id.
  return {{"saved_messages_of", key}, {"messages", msgs}};
}

}  // namespace

json demoWorldJson() {
  // Every chat draws from this one generator in the order pushed below, so reordering the calls or
  // adding a draw anywhere shifts the dates and sizes of every later chat.
  Rng r(20261216);
  json w;
  w["speed"] = "4MB/s";
  w["accounts"] = {{{"key", "alice"},
                    {"phone", "+1 555 0100"},
                    {"code", "12345"},
                    {"user_id", 7012345601LL},
                    {"username", "alice"},
                    {"first_name", "Alice"},
                    {"last_name", "Harper"}},
                   {{"key", "bob"},
                    {"phone", "+44 7700 900123"},
                    {"code", "24680"},
                    {"password", "harbor-2fa"},
                    {"user_id", 7012345602LL},
                    {"username", "bob_ferry"},
                    {"first_name", "Bob"},
                    {"last_name", "Lindqvist"}},
                   {{"key", "carol"},
                    {"phone", "+49 151 2345678"},
                    {"code", "11111"},
                    {"user_id", 7012345603LL},
                    {"username", "carol"},
                    {"first_name", "Carol"},
                    {"last_name", "Brandt"}},
                   {{"key", "dave"},
                    {"phone", "+33 6 12 34 56 78"},
                    {"code", "22222"},
                    {"user_id", 7012345604LL},
                    {"username", "dave"},
                    {"first_name", "Dave"},
                    {"last_name", "Moreno"}}};
  json chats = json::array();
  chats.push_back(releasesChannel(r));
  chats.push_back(harborGroup(r));
  chats.push_back(filmsChannel(r));
  chats.push_back(forum(r));
  chats.push_back(archiveBot(r));
  // Saved-message chats come last, one per account key, in this order.
  for (const char* k : {"alice", "bob", "carol", "dave"}) chats.push_back(saved(r, k));
  w["chats"] = chats;
  w["desktop"] = {{{"paths", {"~/Library/Application Support/Telegram Desktop", "~/.local/share/TelegramDesktop"}},
                   {"accounts", {"dave", "alice"}}}};
  w["qr"] = {{"account", "carol"}, {"auto_confirm", "8s"}};
  return w;
}

}  // namespace tdlsim
