// Sign-in and chat-list commands of the engine client, and the small text functions they share:
// the namespace check, the success line of a sign-in, the chat-list rows, the removal of secrets
// from engine output, and the location of Telegram Desktop's data folder.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"
#include "tdl/client.h"

namespace ferry::tdl {

struct LoginRequest {
  std::string Type;  // "desktop", "code" or "qr"
  std::string Namespace;
  std::string DesktopPath;  // folder that holds "tdata"; empty: detected
  std::string Passcode;     // Telegram Desktop's local passcode; empty: none
};

struct LoginResult {
  bool Success = false;
  std::string Message;
  std::string Namespace;
};
void to_json(nlohmann::json& j, const LoginResult& r);

// One chat of a namespace's chat list, as the engine listed it.
struct ChatListItem {
  std::string ChatID;
  std::string Name;
  std::string Type;  // "channel", "user" or "group"
  int64_t MembersCount = 0;
  std::chrono::system_clock::time_point UpdatedAt;
};

// Delays of the sign-in commands and the pseudo-terminal runs, injectable for tests.
struct LoginTimings {
  std::chrono::nanoseconds desktopPreDelay = std::chrono::milliseconds(100);  // before building the command
  std::chrono::nanoseconds desktopRunDelay = std::chrono::milliseconds(50);   // before running it
  std::chrono::nanoseconds logoutDelay = std::chrono::milliseconds(50);       // after a logout
  std::chrono::nanoseconds ptyStartDelay = std::chrono::milliseconds(500);    // after a terminal run starts
  std::chrono::nanoseconds choiceAnswerDelay = std::chrono::milliseconds(500);
  std::chrono::nanoseconds logoutAnswerDelay = std::chrono::milliseconds(300);
  std::chrono::nanoseconds probeLimit = std::chrono::seconds(8);               // desktop account probe
  std::chrono::nanoseconds readerDrainGrace = std::chrono::milliseconds(500);  // output left after exit
  // The longest a prompt's answer waits for the engine's terminal to take it.
  std::chrono::milliseconds answerWriteLimit = std::chrono::seconds(2);
};
LoginTimings loginTimings();
void setLoginTimings(const LoginTimings& t);

// A namespace is one plain path element: not empty, not "." or "..", no "/", "\", NUL or other
// control characters, not beginning with "-", at most 64 bytes. Nothing builds a path or an engine
// command line from a namespace that fails this.
bool isPlainNamespace(std::string_view ns);
// The message key of a refused namespace.
inline constexpr const char* kNamespaceInvalidKey = "common:errors.namespace_invalid";

struct LoginSuccess {
  std::string userId;
  std::string username;
  bool found = false;
};
// Finds "login successfully[!] ID: <digits>, Username: <rest of that line>" (any case).
LoginSuccess parseLoginSuccessFromText(const std::string& text);

// True when the (failed) phone step's output says that the code was sent.
bool codeSentPhrase(const std::string& output);

// "channel" when type is "channel" or the lower-cased name contains "channel"; "user" for type
// "user"; otherwise "group".
std::string chatTypeOf(const std::string& type, const std::string& name);
// Reads the engine's JSON chat list. Fails when the output is not a JSON array of chat rows.
Err parseChatList(const std::string& output, std::vector<ChatListItem>* out);
// True when a successful chat-list run's output carries an engine error report instead of (or
// beside) the chat list.
bool chatListReportsError(const std::string& output);

// ASCII letters lower-cased.
std::string lowerASCII(std::string s);

// Replaces every occurrence of each secret that is not blank with "***", and of each piece of a
// secret with line breaks (a line of output holds at most a piece). With wholeWords, only
// occurrences that no letter or digit touches (a short code inside a longer id stays).
std::string redactSecrets(std::string text, const std::vector<std::string>& secrets, bool wholeWords = false);
// The values that follow "-p", "--password" and "--code" in an engine command line.
std::vector<std::string> secretsOfArgs(const std::vector<std::string>& args);

// Telegram Desktop's data folder (the folder holding "tdata") when it exists, else "".
std::string detectTelegramDesktopPath();
// True when path exists and is a folder.
bool statOK(const std::string& path);

}  // namespace ferry::tdl
