// The window shell as the application sees it: the context handed to the start-up hook. Two
// implementations exist, the WebKitGTK window (platform/shell_gtk.cpp) and the loopback transport
// (platform/loopback.cpp), which fakes the window functions. Every method may be called from any
// thread; the window implementation posts the work to the GTK main thread.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace ferry::platform {

struct FolderChoice {
  std::string path;   // "" when the user cancelled
  std::string error;  // not empty when the picker could not be shown
};

class Shell {
 public:
  virtual ~Shell() = default;

  virtual void setTitle(const std::string& title) = 0;
  virtual void show() = 0;
  virtual void minimise() = 0;
  virtual void toggleMaximise() = 0;
  // Closes the window the way the user does: the before-close hook runs, then the shell returns.
  virtual void quit() = 0;
  // Starts moving the window with the pointer (the page's drag regions).
  virtual void startDrag() = 0;
  // Opens an http(s) address in the system browser.
  virtual void openURL(const std::string& url) = 0;
  // The same, telling whether the address was handed on (false when it is no external link or the
  // browser could not be started). A shell without a system browser fakes it with openURL.
  virtual bool openExternalLink(const std::string& url) {
    openURL(url);
    return true;
  }
  // Native folder picker; blocks the calling worker until the user has chosen. Never call it on the
  // GTK main thread. Empty title or folder: the picker's defaults.
  virtual FolderChoice pickFolder(const std::string& title, const std::string& defaultDirectory) = 0;
  // Sends one event {event, payload} to the page; fire-and-forget.
  virtual void emit(const std::string& name, const nlohmann::json& payload) = 0;
};

// The longest address handed to the system browser, in bytes once encoded.
constexpr size_t kMaxExternalLinkBytes = 8 * 1024;

// The form in which an address goes to the system browser: http or https with a host, without
// spaces or control characters, every other byte outside the characters of a URI (RFC 3986)
// percent-encoded, at most kMaxExternalLinkBytes long. Nothing for any other address.
std::optional<std::string> externalLinkTarget(const std::string& url);
// True for the addresses the shell hands to the system browser.
bool isExternalLink(const std::string& url);

// Starts `xdg-open target` with an argument vector (no shell) and does not wait for it; the child is
// reaped in the background. Returns false when the program could not be started.
bool openWithSystem(const std::string& target);
// The same for a folder the user asked to see: waits up to `limit` for xdg-open to end and reports a
// start it refused or an exit other than 0 ("xdg-open: exit status 3"); one still running then is
// taken as opened and reaped in the background.
Err openWithSystemChecked(const std::string& target, std::chrono::milliseconds limit);

// The messages waiting for the page, handed over as one JSON array: any thread adds a message text;
// the thread that hands them over takes all of them at once, in the order they came. A message of
// kAloneBytes or more (a list of many thousand rows) goes alone, as the message itself rather than an
// array, so that the page can read it a slice at a time without first reading what came with it.
class MessageBatch {
 public:
  static constexpr size_t kAloneBytes = size_t{1} << 20;

  // Adds one message (JSON text). True when nothing was waiting: the caller then arranges one
  // hand-over.
  bool add(std::string message);
  // The next hand-over's text: the messages waiting as the text of a JSON array, or one message of
  // kAloneBytes or more on its own ("" when none wait). Whatever is left waits for the next take.
  std::string take();
  bool empty();

 private:
  std::mutex mutex_;
  std::deque<std::string> ready_;  // hand-overs closed by a message that goes alone, in order
  std::string text_;               // "[first,second" while messages wait after those
};

class Dispatcher;

// The desktop window (WebKitGTK), implemented in platform/shell_gtk.cpp.
struct DesktopOptions {
  std::string title = "Ferryline";
  int width = 1024, height = 640, minWidth = 640, minHeight = 480;
  std::shared_ptr<Dispatcher> dispatcher;  // runs the page's calls
  // Runs on a thread of its own once the shell has started, the window still hidden. Calls that the
  // page makes meanwhile are held until it has returned.
  std::function<void(std::shared_ptr<Shell>)> onStartup;
  // Runs on a thread of its own when the window is being closed; true keeps the window open.
  std::function<bool(std::shared_ptr<Shell>)> onBeforeClose;
  // For tests: called on the GTK main thread each time the page has finished loading, with the
  // WebKitWebView* and the GtkWindow* of the window.
  std::function<void(void* webView, void* window)> onPageLoaded;
};

// Runs the window until it has closed: "" on a normal end, else the error (e.g. no display).
std::string runDesktopShell(const DesktopOptions& options);

}  // namespace ferry::platform
