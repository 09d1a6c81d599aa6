// Telegram Desktop: where its data lives, the import of its session, and the detection of the
// accounts it holds by a probe into a temporary namespace.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include "accounts/accounts.h"
#include "platform/threads.h"
#include "core/args.h"
#include "core/registry.h"
#include "support/gocompat.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/login.h"
#include "tdl/pty_session.h"

namespace ferry {

using i18nmsg::Key;

std::string removeANSI(std::string_view text) {
  static const RE2 colour("\x1b\\[[0-9;]*m");
  std::string s(text);
  RE2::GlobalReplace(&s, colour, "");
  return s;
}

json parseDetectedAccounts(const std::string& output) {
  json list = json::array();
  std::set<std::string> seen;
  static const RE2 digits("([0-9]{7,})");
  std::istringstream lines(removeANSI(output));
  for (std::string line; std::getline(lines, line);) {
    line = gocompat::trimSpace(line);
    if (line.rfind("> ", 0) == 0) line.erase(0, 2);
    re2::StringPiece in(line);
    std::string id;
    while (RE2::FindAndConsume(&in, digits, &id)) {
      if (!seen.insert(id).second) continue;
      list.push_back(
          {{"id", "desktop_" + id}, {"name", "Telegram 账号 (ID: " + id + ")"}, {"userId", id}, {"path", ""}});
    }
  }
  if (list.empty())
    list.push_back(
        {{"id", "desktop_current"}, {"name", "Telegram Desktop 当前账号"}, {"userId", "unknown"}, {"path", ""}});
  return list;
}

FERRY_OPERATION(GetDesktopPath) {
  tdl::NewClient();  // installs the engine when needed
  std::string path = tdl::detectTelegramDesktopPath();
  return {{"success", !path.empty()}, {"path", path}};
}

FERRY_OPERATION(ImportFromDesktop) {
  std::string ns = gocompat::trimSpace(argText(argMap(args), "namespace"));
  if (ns.empty()) return failure("messages.enter_namespace");
  if (!tdl::isPlainNamespace(ns)) return failure(Key(tdl::kNamespaceInvalidKey));
  auto client = tdl::NewClient();
  std::string folder = tdl::detectTelegramDesktopPath();
  if (folder.empty()) return failure(Key("common:errors.telegram_desktop_not_found"));
  tdl::LoginResult res;
  Err e = client->LoginDesktopWithOutput({"desktop", ns, folder, ""}, echoEngineLine, &res);
  if (e) return failure(errText(e));
  int64_t count = countAccounts();
  database::Account stored;
  if (Err se = storeAccountByNamespace(ns, {"checking", ns, folder, ""}, &stored))
    return failure(Key("common:errors.account_save_failed", {{"error", errText(se)}}));
  if (count == 0) ignoreErr(setCurrentAccount(ns), "the first account is taken as the current one when none is marked");
  startAccountCheck(client, ns, stored.ID);
  return success({{"message", Key("common:status.account_imported")}, {"namespace", ns}});
}

FERRY_OPERATION(GetDesktopAccounts) {
  auto client = tdl::NewClient();
  std::string folder = tdl::detectTelegramDesktopPath();
  if (folder.empty()) return failure(Key("common:errors.telegram_desktop_not_found_action"));
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    json r = failure(Key("common:errors.tdata_dir_unreadable"));
    r["error"] = std::strerror(errno);
    r["path"] = folder;
    return r;
  }
  if (::stat((folder + "/tdata").c_str(), &st) != 0) {
    json r = failure(Key("common:errors.tdata_not_found"));
    r["error"] = std::strerror(errno);
    r["path"] = folder;
    return r;
  }
  std::string tempNs = "temp_detect_" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                           std::chrono::system_clock::now().time_since_epoch())
                                                           .count());
  tdl::Output probe = client->TestDesktopLogin(tempNs, folder);  // its output counts whatever its error
  json accounts = parseDetectedAccounts(probe.text);
  if (accounts[0]["userId"] == "unknown")
    accounts = json::array(
        {{{"id", "desktop_current"}, {"name", "Telegram Desktop 当前账号"}, {"userId", "unknown"}, {"path", folder}}});
  auto cleanUp = [client, tempNs] {
    ignoreErr(client->Logout(tempNs), "the probe's storage is removed next, signed out or not");
    removeEngineStorage(tempNs);  // the probe's namespace leaves nothing behind
  };
  if (platform::startThread(cleanUp)) cleanUp();  // no thread: done before the answer
  return success({{"path", folder}, {"accounts", accounts}});
}

}  // namespace ferry
