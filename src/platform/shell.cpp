#include "platform/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/process.h"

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

bool openWithSystem(const std::string& target) {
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
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace ferry::platform
