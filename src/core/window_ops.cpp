// Window functions of the page and the native folder picker. Each acts through the shell's context
// that the start-up hook stored; before that (or without a window) they do nothing.
#include "core/app.h"
#include "core/args.h"
#include "platform/folders.h"
#include "core/registry.h"
#include "support/gocompat.h"

namespace ferry {
namespace {

template <typename F>
json withShell(F&& f) {
  if (auto shell = app().ctx()) f(*shell);
  return nullptr;
}

}  // namespace

FERRY_OPERATION(GetPlatform) { return "linux"; }

FERRY_OPERATION(WindowSetTitle) {
  std::string title = valueText(argAt(args, 0));
  return withShell([&](platform::Shell& s) { s.setTitle(title); });
}
FERRY_OPERATION(WindowMinimise) {
  return withShell([](platform::Shell& s) { s.minimise(); });
}
FERRY_OPERATION(WindowToggleMaximise) {
  return withShell([](platform::Shell& s) { s.toggleMaximise(); });
}
FERRY_OPERATION(WindowQuit) {
  return withShell([](platform::Shell& s) { s.quit(); });
}
FERRY_OPERATION(WindowStartDrag) {
  return withShell([](platform::Shell& s) { s.startDrag(); });
}

// Only http and https addresses go to the system browser; the answer says whether it was handed on
// (false too when the browser could not be started).
FERRY_OPERATION(BrowserOpenURL) {
  std::string url = gocompat::trimSpace(valueText(argAt(args, 0)));
  auto shell = app().ctx();
  if (!shell || !platform::isExternalLink(url)) return false;
  return shell->openExternalLink(url);
}

FERRY_OPERATION(OpenDirectoryDialog) {
  const json& m = argMap(args);
  std::string title = argText(m, "title"), folder = argText(m, "defaultDirectory");
  if (gocompat::isBlank(title)) title.clear();
  // The picker opens at the folder, or where it will be made when it is not there yet.
  folder = gocompat::isBlank(folder) ? "" : platform::nearestExistingFolder(folder);
  auto shell = app().ctx();
  if (!shell) return failure("the window is not ready");
  platform::FolderChoice choice = shell->pickFolder(title, folder);
  if (!choice.error.empty()) return failure(choice.error);
  return success({{"path", choice.path}});
}

}  // namespace ferry
