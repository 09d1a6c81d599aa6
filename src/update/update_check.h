// The update check: the newest published version from the hosted backend (or the fallback version
// document named by the setting `updateCheckUrl`), compared with the running version, announced to
// the page through the event `update:prompt`.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace ferry {

// One version record; every text is trimmed.
struct updateInfo {
  std::string Version, URL, URLWindows, URLMacOS, URLMacIntel, URLMacApple;
  std::string Notes, NotesZH, NotesEN;
  bool ForceUpdate = false;
  std::string NotifyMode;
};

// The newest row of the backend's table app_versions (null columns read as empty / false).
std::optional<updateInfo> loadUpdateInfoFromSupabase();
// The fallback document {"version","url","notes"} at the setting `updateCheckUrl`.
std::optional<updateInfo> loadUpdateInfoFromURL();

// The download address for this build's processor, else the macOS one, else the general one.
std::string selectDownloadURL(const updateInfo& info);
// "force", "optional" or "silent".
std::string normalizeUpdateNotifyMode(const updateInfo& info);

struct ParsedVersion {
  std::vector<int64_t> numbers;
  std::string prerelease;
};
ParsedVersion parseVersion(const std::string& text, Err* err);
// Semantic Versioning order of two pre-release tags: -1, 0 or 1.
int comparePrerelease(const std::string& a, const std::string& b);
bool isNewerVersion(const std::string& latest, const std::string& current, Err* err);

// One check; answers "error", "latest", "silent", "skipped" or "prompted".
std::string CheckForUpdates(bool manual);
// The trimmed application version, or "dev" when blank.
std::string GetAppVersion();

// The start-up hook's delayed automatic check waits this long (tests shorten it).
void setUpdateCheckDelay(std::chrono::milliseconds delay);

}  // namespace ferry
