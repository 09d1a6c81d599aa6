/*
 * Runs the engine's login-related commands and reads their text output. Each Client method checks
 * the namespace with isPlainNamespace, runs the engine through executeCommandWithStdin with a
 * timeout, and turns failures into localised errors with engineError. The output is searched for
 * the login success line, a code-sent phrase or a JSON chat list. Timings sit in a mutex-guarded
 * global that Logout reads, and redactSecrets masks the code and password before the output goes
 * into an error.
 */
#include "tdl/login.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include "support/gocompat.h"
#include "core/i18nmsg/i18nmsg.h"
#include "platform/folders.h"
#include "tdl/engine_reason.h"

namespace ferry::tdl {

namespace {

// Guards currentTimings; loginTimings returns a copy, so no caller holds the lock afterwards.
std::mutex timingsMu;
LoginTimings currentTimings;

// Escape sequences and control characters removed; line feeds kept.
std::string cleanKeepingLineFeeds(const std::string& text) {
  // Removes CSI sequences such as ESC "[1;32m". The loop then keeps '\n' and bytes from 0x20 up
  // except DEL, so tabs and '\r' go while UTF-8 bytes stay.
  static const RE2 esc("\x1b\\[[0-9;]*[A-Za-z]");
  std::string s = text;
  RE2::GlobalReplace(&s, esc, "");
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s)
    if (c == '\n' || (c >= 0x20 && c != 0x7f)) out.push_back(static_cast<char>(c));
  return out;
}

void sleepFor(std::chrono::nanoseconds d) {
  // Zero or negative durations do not sleep.
  if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

// The first JSON array that begins a line of the output, parsed; `rest` receives the text around it.
bool findJSONArray(const std::string& output, nlohmann::json* arr, std::string* rest, std::string* parseErr) {
  size_t pos = 0;
  bool tried = false;
  // Goes line by line: a line whose first character other than space, tab or CR is '[' is parsed
  // from there to the end of the output. operator>> stops after one value, so text after the array
  // is allowed.
  while (pos <= output.size()) {
    size_t eol = output.find('\n', pos);
    if (eol == std::string::npos) eol = output.size();
    size_t first = output.find_first_not_of(" \t\r", pos);
    if (first != std::string::npos && first < eol && output[first] == '[') {
      tried = true;
      std::istringstream in(output.substr(first));
      nlohmann::json j;
      try {
        in >> j;
        if (j.is_array()) {
          std::streamoff used = in.tellg();
          // tellg gives -1 when the value used up the stream, so the rest of the output then
          // counts as used.
          if (used < 0) used = static_cast<std::streamoff>(output.size() - first);
          *arr = std::move(j);
          // Example: with "log\n  [1]\nerror x", rest becomes "log\n" plus "\nerror x"; the blanks
          // before '[' are dropped.
          if (rest) *rest = output.substr(0, pos) + output.substr(first + static_cast<size_t>(used));
          return true;
        }
      } catch (const std::exception& e) {
        // Only the first parse error is kept, and the scan moves on to the next line.
        if (parseErr && parseErr->empty()) *parseErr = e.what();
      }
    }
    if (eol >= output.size()) break;
    pos = eol + 1;
  }
  // When no line began with '[', valid JSON of another kind is reported as not a list; otherwise
  // the parser's own message is kept.
  if (!tried && parseErr && parseErr->empty()) {
    try {
      nlohmann::json whole = nlohmann::json::parse(output);
      *parseErr = "json: cannot unmarshal into a list of chats";
    } catch (const std::exception& e) {
      *parseErr = e.what();
    }
  }
  return false;
}

}  // namespace

LoginTimings loginTimings() {
  std::lock_guard<std::mutex> l(timingsMu);
  return currentTimings;
}

void setLoginTimings(const LoginTimings& t) {
  std::lock_guard<std::mutex> l(timingsMu);
  currentTimings = t;
}

void to_json(nlohmann::json& j, const LoginResult& r) {
  j = {{"success", r.Success}, {"message", r.Message}, {"namespace", r.Namespace}};
}

std::string lowerASCII(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool isPlainNamespace(std::string_view ns) {
  // Rejects empty names, names over 64 bytes, "." and "..", a leading '-', slashes of either kind
  // and control characters.
  if (ns.empty() || ns.size() > 64 || ns == "." || ns == ".." || ns.front() == '-') return false;
  for (unsigned char c : ns)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

LoginSuccess parseLoginSuccessFromText(const std::string& text) {
  LoginSuccess r;
  std::string s = gocompat::trimSpace(cleanKeepingLineFeeds(text));
  if (s.empty()) return r;
  // After "Username:" only blanks of the same line are skipped, so an empty user name never takes
  // the next line.
  static const RE2 re("(?im)login successfully!?\\s*ID:\\s*([0-9]+)\\s*,\\s*Username:[ \\t]*([^\\r\\n]*)");
  std::string id, name;
  if (!RE2::PartialMatch(s, re, &id, &name)) return r;
  r.userId = gocompat::trimSpace(id);
  r.username = gocompat::trimSpace(name);
  // Only one leading '@' is removed.
  if (!r.username.empty() && r.username.front() == '@') r.username.erase(0, 1);
  r.found = true;
  return r;
}

bool codeSentPhrase(const std::string& output) {
  std::string s = lowerASCII(removeANSI(output));
  // Output that is empty after removing escape codes counts as the code having been sent.
  if (gocompat::isBlank(s)) return true;
  for (const char* p : {"sending code", "code sent", "verification code sent", "run with --code"})
    if (s.find(p) != std::string::npos) return true;
  return false;
}

std::string chatTypeOf(const std::string& type, const std::string& name) {
  // A name containing "channel" in any case makes the chat a channel even when its type says user.
  // Any other type, an empty one included, becomes "group".
  if (type == "channel" || lowerASCII(name).find("channel") != std::string::npos) return "channel";
  if (type == "user") return "user";
  return "group";
}

Err parseChatList(const std::string& output, std::vector<ChatListItem>* out) {
  nlohmann::json arr;
  std::string perr;
  // The first bad row fails the whole list and leaves *out untouched. Missing or null text fields
  // stay "", a null participants value stays 0, and every row gets the same time.
  if (!findJSONArray(output, &arr, nullptr, &perr)) return makeError(perr);
  std::vector<ChatListItem> chats;
  auto now = std::chrono::system_clock::now();
  auto text = [](const nlohmann::json& row, const char* key, std::string* dst) -> bool {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *dst = it->get<std::string>();
    return true;
  };
  for (const auto& row : arr) {
    if (!row.is_object())
      return makeError("json: cannot unmarshal " + std::string(row.type_name()) + " into a chat row");
    std::string id, name, type, username;
    if (!text(row, "id", &id) || !text(row, "name", &name) || !text(row, "type", &type) ||
        !text(row, "username", &username))
      return makeError("json: cannot unmarshal a chat row: wrong type of a text field");
    int64_t participants = 0;
    if (auto it = row.find("participants"); it != row.end() && !it->is_null()) {
      if (!it->is_number_integer()) return makeError("json: cannot unmarshal participants of a chat row");
      participants = it->get<int64_t>();
    }
    chats.push_back({id, name, chatTypeOf(type, name), participants, now});
  }
  *out = std::move(chats);
  return nullptr;
}

bool chatListReportsError(const std::string& output) {
  nlohmann::json arr;
  std::string rest;
  std::string clean = cleanKeepingLineFeeds(output);
  if (!findJSONArray(clean, &arr, &rest, nullptr)) return true;
  // What stands around the list is the engine's own text; a line of it that reports an error fails
  // the check. The list's names are data and are not looked at.
  std::istringstream lines(rest);
  for (std::string line; std::getline(lines, line);) {
    std::string l = lowerASCII(gocompat::trimSpace(line));
    // rfind(x, 0) == 0 is a prefix test. "[error]" does not start with "error", so it is listed on
    // its own.
    if (l.rfind("error", 0) == 0 || l.rfind("[error]", 0) == 0 || l.rfind("panic:", 0) == 0) return true;
  }
  return false;
}

// Each match becomes "***" and the search resumes after it. With wholeWords, a match next to an
// ASCII letter or digit is left: the code "12345" stays in "9123456" but is masked in "code
// 12345.". Blank secrets are skipped, since they would match everywhere.
std::string redactSecrets(std::string text, const std::vector<std::string>& secretsIn, bool wholeWords) {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  // A secret with line breaks reaches a line only in pieces: each piece is masked too.
  std::vector<std::string> secrets;
  for (const auto& s : secretsIn) {
    secrets.push_back(s);
    if (s.find_first_of("\r\n") == std::string::npos) continue;
    // Example: "ab\ncd" adds "ab" and "cd"; "\r\n" leaves an empty piece that the isBlank test
    // later skips.
    for (size_t at = 0; at <= s.size();) {
      size_t end = std::min(s.find_first_of("\r\n", at), s.size());
      secrets.push_back(s.substr(at, end - at));
      at = end + 1;
    }
  }
  for (const auto& s : secrets) {
    if (gocompat::isBlank(s)) continue;
    for (size_t p = text.find(s); p != std::string::npos;) {
      bool alone = (p == 0 || !word(text[p - 1])) && (p + s.size() >= text.size() || !word(text[p + s.size()]));
      if (wholeWords && !alone) {
        p = text.find(s, p + 1);
        continue;
      }
      text.replace(p, s.size(), "***");
      p = text.find(s, p + 3);
    }
  }
  return text;
}

std::vector<std::string> secretsOfArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // Takes the value after -p, --password or --code; such a flag as the last argument has no value
  // and adds nothing.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-p" || args[i] == "--password" || args[i] == "--code") out.push_back(args[i + 1]);
  return out;
}

bool statOK(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Falls back to a relative base when the app-support folder is unknown. The folder is returned
// only when it holds a tdata subfolder.
std::string detectTelegramDesktopPath() {
  std::string base = platform::appSupportDir();
  if (base.empty()) base = "./.local/share";
  std::string dir = base + "/TelegramDesktop";
  return statOK(dir + "/tdata") ? dir : std::string();
}

// ---- Client operations ----

Err Client::Logout(const std::string& ns) {
  if (!isPlainNamespace(ns)) return i18nmsg::New(kNamespaceInvalidKey);
  Output o = executeCommandWithStdin({"logout", "-n", ns}, 60, nullptr, "");
  if (o.err) return engineError("common:errors.logout_failed", o.text, o.err);
  // The delay runs only after a successful logout.
  sleepFor(loginTimings().logoutDelay);
  return nullptr;
}

Err Client::VerifyLogin(const std::string& ns) {
  if (!isPlainNamespace(ns)) return i18nmsg::New(kNamespaceInvalidKey);
  Output o = executeCommandWithStdin({"chat", "ls", "-n", ns, "-o", "json"}, 30, nullptr, "");
  if (o.err) return engineError("common:errors.login_verify_failed", o.text, o.err);
  // The command can exit cleanly and still fail: no list found, or an error line around it, counts
  // as a failed login.
  if (chatListReportsError(o.text)) return engineError("common:errors.login_verify_failed", o.text, nullptr);
  return nullptr;
}

Err Client::SubmitPhone(const std::string& ns, const std::string& phone) {
  std::string p = gocompat::trimSpace(phone);
  if (p.empty()) return i18nmsg::New("common:errors.phone_required");
  if (!isPlainNamespace(ns)) return i18nmsg::New(kNamespaceInvalidKey);
  Output o = executeCommandWithStdin({"login", "-n", ns, "-T", "code", "--phone", p}, 30, nullptr, "");
  if (!o.err) return nullptr;
  // The engine leaves the phone step by exiting non-zero once the code is on its way; only an
  // engine that ran and exited counts, not one that could not start or timed out.
  if (findError<platform::ExitError>(o.err) && codeSentPhrase(o.text)) return nullptr;
  return engineError("common:errors.send_code_failed", o.text, o.err);
}

Err Client::SubmitCode(const std::string& ns, const std::string& code, const std::string& password, std::string* userId,
                       std::string* username) {
  std::string c = gocompat::trimSpace(code);
  if (c.empty()) return i18nmsg::New("common:errors.code_required");
  if (!isPlainNamespace(ns)) return i18nmsg::New(kNamespaceInvalidKey);
  std::vector<std::string> args = {"login", "-n", ns, "-T", "code", "--code", c};
  // The password is added only when it is not blank, and it is passed untrimmed.
  if (!gocompat::isBlank(password)) args.insert(args.end(), {"--password", password});
  Output o = executeCommandWithStdin(args, 60, nullptr, "");
  // The code is a short number: it is removed where it stands alone, never from inside an id.
  std::string text = redactSecrets(redactSecrets(o.text, {c}, true), {password});
  if (o.err) return engineError("common:errors.submit_code_failed", text, o.err);
  // Parsed from the unmasked output, so masking cannot alter the ID or user name.
  LoginSuccess s = parseLoginSuccessFromText(o.text);
  // The login counts only once a chat list can be read. The outputs are set only after that and
  // are "" when no success line was found.
  if (Err e = VerifyLogin(ns)) return e;
  if (userId) *userId = s.found ? s.userId : "";
  if (username) *username = s.found ? s.username : "";
  return nullptr;
}

}  // namespace ferry::tdl
