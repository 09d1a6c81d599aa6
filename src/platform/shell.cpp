#include "platform/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/threads.h"

namespace ferry::platform {

namespace {

// The characters a URI may hold as they are (unreserved, reserved and the percent sign).
bool uriCharacter(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr);
}

bool hexDigit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::string> externalLinkTarget(const std::string& url) {
  std::string lower = url.substr(0, std::min<size_t>(url.size(), 8));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t hostAt = lower.rfind("https://", 0) == 0 ? 8 : lower.rfind("http://", 0) == 0 ? 7 : 0;
  if (hostAt == 0 || url.size() <= hostAt || url.size() > kMaxExternalLinkBytes) return std::nullopt;
  char first = url[hostAt];
  if (first == '/' || first == '?' || first == '#') return std::nullopt;
  // The address goes to another program as one argument: no spaces or control characters, and every
  // other byte outside a URI's characters travels percent-encoded (a '%' that starts no escape too).
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; })) return std::nullopt;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool escapeStart = c == '%' && i + 2 < url.size() && hexDigit(static_cast<unsigned char>(url[i + 1])) &&
                       hexDigit(static_cast<unsigned char>(url[i + 2]));
    if (uriCharacter(c) && (c != '%' || escapeStart)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    if (out.size() > kMaxExternalLinkBytes) return std::nullopt;
  }
  return out;
}

bool isExternalLink(const std::string& url) { return externalLinkTarget(url).has_value(); }

bool MessageBatch::add(std::string message) {
  std::lock_guard lock(mutex_);
  bool first = text_.empty() && ready_.empty();
  if (message.size() >= kAloneBytes) {
    if (!text_.empty()) ready_.push_back(std::move(text_.append("]")));
    text_.clear();
    ready_.push_back(std::move(message));
    return first;
  }
  text_ += text_.empty() ? '[' : ',';
  text_ += message;
  return first;
}

std::string MessageBatch::take() {
  std::string out;
  std::lock_guard lock(mutex_);
  if (!ready_.empty()) {
    out = std::move(ready_.front());
    ready_.pop_front();
    return out;
  }
  out.swap(text_);
  if (!out.empty()) out += ']';
  return out;
}

bool MessageBatch::empty() {
  std::lock_guard lock(mutex_);
  return text_.empty() && ready_.empty();
}

namespace {

// Starts `xdg-open target` (argument vector, standard input from /dev/null); the errno of a refused
// start, else 0.
int startOpener(const std::string& target, pid_t* pid) {
  std::string prog = "xdg-open";
  std::string arg = target;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  // xdg-open and the file manager or browser it starts get none of the program's own variables.
  std::vector<std::string> env = childEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawnp(pid, prog.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// A thread that cannot be started leaves the child unreaped (a zombie until the program ends), never
// an exception.
void reapLater(pid_t pid) {
  ignoreErr(startThread([pid] {
              int status = 0;
              while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
              }
            }),
            "an unreaped opener only waits as a zombie until the program ends");
}

}  // namespace

bool openWithSystem(const std::string& target) {
  pid_t pid = 0;
  if (startOpener(target, &pid) != 0) return false;
  reapLater(pid);
  return true;
}

Err openWithSystemChecked(const std::string& target, std::chrono::milliseconds limit) {
  pid_t pid = 0;
  if (int rc = startOpener(target, &pid); rc != 0) return makeError("xdg-open: " + std::string(std::strerror(rc)));
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid)
      return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? nullptr
                                                           : wrapError("xdg-open: ", exitErrorFromStatus(status));
    if (got < 0 && errno != EINTR) return nullptr;  // reaped elsewhere: nothing more to learn
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still at it (a file manager that keeps its opener waiting): taken as opened.
  reapLater(pid);
  return nullptr;
}

}  // namespace ferry::platform
