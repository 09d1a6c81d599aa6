// The simulated Telegram: accounts, chats with their messages and comment threads, Telegram
// Desktop profiles, the QR sign-in's phone, injected failures and test controls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace tdlsim {

struct Media {
  std::string name;
  int64_t size = 0;
  std::string type;
};

struct Message {
  int64_t id = 0;
  int64_t date = 0;
  std::string text;
  int64_t topic = 0;
  bool hasMedia = false;
  Media media;
  bool deleted = false;
  bool isProtected = false;
  std::vector<int64_t> comments;  // ids of the comments in the discussion chat
};

struct Chat {
  int64_t id = 0;
  std::string title;
  std::string type;  // channel, group, supergroup, user, bot
  std::string username;
  int64_t participants = 0;
  bool allAccounts = true;
  std::vector<std::string> accounts;
  std::string savedOf;            // Saved Messages of this account key
  int64_t discussionId = 0;       // chat of the comment threads
  int64_t parentId = 0;           // for a discussion chat: its channel
  std::vector<Message> messages;  // ascending ids
  std::unordered_map<int64_t, size_t> index;

  const Message* find(int64_t id) const;
};

struct Account {
  std::string key, phone, code, password, username, firstName, lastName;
  int64_t userId = 0;
  std::string displayName() const;
};

struct DesktopProfile {
  std::vector<std::string> paths;
  std::vector<std::string> accounts;
  std::string passcode;
  bool logoutPrompt = true;
};

struct QrConfig {
  std::string account;
  std::string confirmFile;
  int64_t autoConfirmMs = -1;
  int64_t refreshMs = 30000;
  std::string fail;
  int64_t failAfterMs = 1000;
};

struct FailureRule {
  size_t index = 0;
  std::string kind;
  int64_t seconds = 30;
  std::string ns, command, proxy, text;
  int64_t chat = 0, message = 0;
  int64_t times = 0;
  bool fatal = false;
  bool fatalGiven = false;
  int exitStatus = 1;
};

// A duration control: -1 off, -2 forever, else milliseconds.
constexpr int64_t kForever = -2;

struct Controls {
  std::vector<std::string> namespaces;
  int64_t gateAfter = 0;
  std::string gateFile;
  bool ignoreSigint = false;
  int64_t interruptGraceMs = 0;
  int64_t stallAfter = -1;
  int64_t spinAfter = -1;
  int64_t lingerMs = -1;
  int64_t exportHangMs = -1;
  int64_t busyFirst = 0;
  std::vector<std::string> busyCommands;
  std::string recordFile;
};

struct World {
  double speed = 0;  // bytes per second, 0 = unlimited
  int64_t progressChunk = 0;
  int64_t storageWaitMs = 1000;
  std::vector<Account> accounts;
  std::vector<Chat> chats;
  std::vector<DesktopProfile> desktop;
  QrConfig qr;
  std::vector<FailureRule> failures;
  Controls controls;

  const Account* accountByKey(const std::string& key) const;
  const Account* accountByAny(const std::string& text) const;  // key, phone, user id or username
  const Chat* chatById(int64_t id) const;
  bool visible(const Chat& c, const Account& a) const;
  const Chat* savedOf(const Account& a) const;
};

// Loads $FERRY_SIM_WORLD, or the demo world; throws Failure on a bad file.
World loadWorld();
World worldFromJson(const nlohmann::json& j);
nlohmann::json demoWorldJson();

}  // namespace tdlsim
