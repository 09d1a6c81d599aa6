// `Download`: a manual download of message links. Stores the task and one item per link and hands
// the task to the manual worker, answering at once with the task id.
#include <chrono>
#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include "core/args.h"
#include "downloads/task_helpers.h"
#include "downloads/item_plan.h"
#include "downloads/items.h"
#include "downloads/manual.h"
#include "downloads/run_end.h"
#include "downloads/batch.h"
#include "core/registry.h"
#include "core/db/accounts_queries.h"
#include "core/db/db.h"
#include "core/db/settings.h"
#include "core/db/task_queries.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "core/i18nmsg/i18nmsg.h"

namespace ferry {

std::string cleanLink(std::string_view link) {
  std::string s = gocompat::trimSpace(link);
  size_t b = s.find_first_not_of("`\"'");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of("`\"'");
  s = s.substr(b, e - b + 1);
  if (!s.empty() && s.back() == '?' && s.find('=') == std::string::npos && s.find('&') == std::string::npos)
    s.pop_back();
  return s;
}

namespace {

std::vector<std::string> pathSegments(const std::string& path) {
  size_t b = path.find_first_not_of('/');
  if (b == std::string::npos) return {""};
  size_t e = path.find_last_not_of('/');
  std::string inner = path.substr(b, e - b + 1);
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = inner.find('/', start);
    out.push_back(inner.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping as Go does it ("+" is a blank); nullopt for a malformed escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += char(h * 16 + l);
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of a query parameter ("" when absent), as url.Values.Get does.
std::string queryFirst(const std::string& rawQuery, const std::string& name) {
  size_t start = 0;
  while (start <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', start);
    std::string pair = rawQuery.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    start = amp == std::string::npos ? rawQuery.size() + 1 : amp + 1;
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = queryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
    if (!value) continue;
    return *value;
  }
  return "";
}

bool allDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

std::string pathBase(const std::string& path) {
  if (path.empty()) return ".";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

LinkParts parseMessageLink(const std::string& link) {
  LinkParts out;
  auto u = gocompat::parseURL(link);
  std::string base, comment;
  if (!u) {
    base = link;
  } else {
    // A comment id counts only as plain digits.
    comment = queryFirst(u->rawQuery, "comment");
    if (!allDigits(comment)) comment.clear();
    if (!comment.empty()) {
      if (auto n = gocompat::atoi(comment); n && *n >= 1) out.messageId = *n;
    }
    auto segs = pathSegments(u->path);
    if (out.messageId == 0) {
      for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
        if (auto n = gocompat::atoi(gocompat::trimSpace(*it)); n && *n > 0) {
          out.messageId = *n;
          break;
        }
      }
    }
    base = pathBase(u->path);
    if (gocompat::isBlank(base) || base == "/" || base == ".") base = link;
    out.ext = fileExtension(base);
    if (segs.size() >= 2) {
      std::string a = segs[0], b = segs[1];
      if (segs[0] == "c" && segs.size() >= 3) a = segs[1], b = segs[2];
      if (!a.empty() && !b.empty()) {
        out.expectedName = a + "_" + b + (comment.empty() ? "" : "_" + comment);
        return out;
      }
    }
    out.expectedName = base;
    return out;
  }
  out.ext = fileExtension(base);
  out.expectedName = base;
  return out;
}

bool isMessageLink(const std::string& line) {
  // [scheme://][www.]t.me|telegram.me/<chat>/[<topic>/]<message>[?query][#fragment], where <chat> is
  // a username or "c/<id>"; every number positive.
  static const RE2 kLink(
      R"((?i)^(?:https?://)?(?:www\.)?(?:t\.me|telegram\.me)/(?:c/[0-9]+|[a-z][a-z0-9_]{2,})(?:/[0-9]+)?/0*[1-9][0-9]*/?(?:[?#].*)?$)");
  return RE2::FullMatch(line, kLink);
}

namespace {

json downloadOperation(const json& args) {
  auto t0 = std::chrono::steady_clock::now();
  const json& m = argMap(args);
  std::string ns = argText(m, "namespace");
  bool downloadReplies = argBool(m, "downloadReplies");
  bool skipDuplicate = argBool(m, "skipDuplicate");
  std::string fileTypes = argText(m, "fileTypes");
  if (fileTypes == "*") fileTypes.clear();
  std::string pathArg = argText(m, "downloadPath");

  // Cleaned lines; blank ones never reach the engine and are not counted. A line that is no message
  // link is an item that fails with that reason; only links reach the engine.
  std::vector<std::string> lines, urls;
  if (auto it = m.find("urls"); it != m.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string())
        if (std::string c = gocompat::trimSpace(cleanLink(e.get<std::string>())); !c.empty()) {
          lines.push_back(c);
          if (isMessageLink(c)) urls.push_back(c);
        }
  int count = int(lines.size());
  log::info("Download: %d links, namespace=%s", count, ns.c_str());

  // Everything is checked before anything is created: the folder (the one the caller names, else the
  // setting's) and the chat's folder in it, then the account.
  std::string folder = gocompat::isBlank(pathArg) ? configuredDownloadFolder() : pathArg;
  if (Err refused = checkDownloadFolder(folder)) return failure(errText(refused));
  std::string chat = lines.empty() ? "" : chatPartFromLink(lines.front());
  if (gocompat::trimSpace(database::GetConfig("createChatFolders")) == "true" && !gocompat::isBlank(chat))
    folder = (std::filesystem::path(folder) / sanitizeFolderName(chat)).string();
  if (Err refused = checkDownloadFolder(folder)) return failure(errText(refused));

  auto db = database::handle();
  if (!db) return failure(i18nmsg::Key("common:errors.database_not_initialized"));
  std::optional<database::Account> account;
  // An account that cannot be read is answered as a missing one.
  ignoreErr(database::findAccountRecord(*db, ns, account), "answered as a missing account");
  if (!account) return failure(i18nmsg::Key("common:errors.account_not_found", {{"namespace", ns}}));
  uint64_t accountId = account->ID;
  ignoreErr(prepareDownloadFolder(folder), "checked above; a folder that cannot be made is the run's to meet");

  std::string taskId = newUUID();
  std::vector<NewItem> items;
  std::string createdAt = dbNow();
  for (const auto& link : lines) {
    LinkParts parts = parseMessageLink(link);
    NewItem it;
    it.TaskID = taskId;
    it.AccountID = accountId;
    it.MessageID = parts.messageId;
    it.ExpectedName = parts.expectedName;
    it.Ext = parts.ext;
    it.Text = link;
    it.URL = link;
    it.CreatedAt = createdAt;
    // A link that names its chat's id is of that chat; one that names a username learns it from the
    // engine's report.
    it.DialogID = linkChatOf(link).chat;
    if (!isMessageLink(link))
      it.Status = "failed", it.Error = i18nmsg::Key("common:errors.invalid_message_link", {{"link", link}});
    items.push_back(std::move(it));
  }
  // The task and its items stand or fall together: a task is never left without the items it counts.
  if (Err e = db->transaction([&]() -> Err {
        if (Err e =
                database::insertManualTask(*db, taskId, accountId, count, folder, skipDuplicate, fileTypes, createdAt))
          return e;
        return insertItemRows(db, items);
      })) {
    log::warn("Download: task not stored: %s", errText(e).c_str());
    json r = failure(i18nmsg::Key("common:errors.create_task_failed"));
    r["error"] = errText(e);
    return r;
  }
  emitEvent("download:task:update", {{"taskId", taskId}, {"status", "preparing"}});
  for (const auto& link : lines)
    if (!isMessageLink(link)) {
      log::warn("Download: task %s: not a message link: %s", taskId.c_str(), link.c_str());
      journalRun("error", "download_failed_task", {{"error", "invalid message link: " + link}, {"taskId", taskId}},
                 "download");
    }

  journalRun("info", "download_started", {{"count", count}, {"path", folder}, {"ns", ns}, {"taskId", taskId}},
             "download");
  ManualJob job{ns, urls, fileTypes, folder, taskId, accountId, count, downloadReplies, skipDuplicate};
  if (Err e = startDownloadWorker([job] { runManualWorker(job); }))
    return workerRefused({RunKind::Manual, taskId, ns}, e);
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  log::info("Download: task %s created in %.1fms", taskId.c_str(), ms);
  return success({{"message", "Download started"}, {"taskId", taskId}});
}

}  // namespace

FERRY_OPERATION(Download) { return downloadOperation(args); }

}  // namespace ferry
