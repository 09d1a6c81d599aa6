// The update decision as tables of cases, and the whole check against a fake backend and document.
#include <atomic>
#include <mutex>

#include "core/app.h"
#include "core/registry.h"
#include "update/update_check.h"
#include "tests/core/net/net_support.h"

namespace {

using ferry::Err;
using ferry::json;
using nettest::NetEnv;

// Checks version parsing and comparison, the notify mode and the download-link choice as case
// tables, then runs CheckForUpdates against a local HTTP server that serves the backend's
// app_versions rows and a fallback version document. The fixture adopts one RecordingShell as the
// app's window context for the whole suite, and each test reads the update:prompt events it
// recorded through take, which also clears them. The server handlers read rows, doc and the
// statuses under mu. CheckForUpdates answers with a word such as prompted, silent, skipped, latest
// or error, and the tables show which outcomes also emit an event, mostly only for manual checks.
TEST(UpdateVersions, ParseVersion) {
  // A case gives the expected numbers and pre-release tag, or the exact error text; numbers and
  // tag are compared only when no error is expected. From the table: outer spaces are trimmed,
  // leading v and V letters are dropped (vV2 gives 2), +build metadata is ignored, leading zeros
  // are read as numbers, and a segment too large for int64 is rejected as not a number; the error
  // quotes the untrimmed input with escapes.
  struct Case {
    std::string text;
    std::vector<int64_t> numbers;
    std::string tag, error;
  } cases[] = {
      {"v1.35", {1, 35}, "", ""},
      {" V2.0.1 ", {2, 0, 1}, "", ""},
      {"vV2", {2}, "", ""},
      {"1.2.0+5", {1, 2, 0}, "", ""},
      {"1.2-rc+5", {1, 2}, "rc", ""},
      {"1.36-beta.2", {1, 36}, "beta.2", ""},
      {"01.002", {1, 2}, "", ""},
      {"", {}, "", "empty version"},
      {"1..2", {}, "", "version \"1..2\" has an empty segment"},
      {"1.x", {}, "", "version segment \"x\" in \"1.x\" is not a number"},
      {"1.0-", {}, "", "version \"1.0-\" has an empty pre-release tag"},
      {"-rc", {}, "", "version \"-rc\" has no numeric part"},
      {"1.+2", {}, "", "version \"1.+2\" has an empty segment"},
      {"1.2a", {}, "", "version segment \"2a\" in \"1.2a\" is not a number"},
      {"1.99999999999999999999",
       {},
       "",
       "version segment \"99999999999999999999\" in \"1.99999999999999999999\" is not a number"},
      {" 1.0-\t", {}, "", "version \" 1.0-\\t\" has an empty pre-release tag"},
  };
  for (const auto& c : cases) {
    Err err;
    auto v = ferry::parseVersion(c.text, &err);
    EXPECT_EQ(ferry::errText(err), c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(v.numbers, c.numbers) << c.text;
      EXPECT_EQ(v.prerelease, c.tag) << c.text;
    }
  }
}

TEST(UpdateVersions, CompareAndNewer) {
  // Numeric identifiers compare by value (beta.11 is above beta.2), 1 ranks below beta, a tag that
  // is a prefix ranks lower (alpha is below alpha.1), and equal tags give 0.
  struct Pre {
    std::string a, b;
    int want;
  } pres[] = {{"alpha.1", "alpha.beta", -1},
              {"beta.11", "beta.2", 1},
              {"alpha", "alpha.1", -1},
              {"rc.1", "rc.1", 0},
              {"b", "a", 1},
              {"-1", "1", -1}};
  for (const auto& p : pres) EXPECT_EQ(ferry::comparePrerelease(p.a, p.b), p.want) << p.a << " vs " << p.b;

  // From the table: a release is newer than its own pre-release, 1.35-beta is not newer than 1.35,
  // 1.2 is not newer than 1.2.0, build metadata does not count, and segments compare as numbers
  // (1.10 is above 1.9); on a parse error the result is false and the message names the side that
  // failed.
  struct Newer {
    std::string latest, current;
    bool newer;
    std::string error;
  } cases[] = {
      {"v1.35", "1.35", false, ""},
      {"1.35.1", "1.35", true, ""},
      {"1.36-beta", "1.35", true, ""},
      {"1.35-beta", "1.35", false, ""},
      {"1.35", "1.35-rc.1", true, ""},
      {"1.2", "1.2.0", false, ""},
      {"1.2.0+5", "1.2.0", false, ""},
      {"2.0-rc.2", "2.0-rc.10", false, ""},
      {"2.0-rc.10", "2.0-rc.2", true, ""},
      {"1.10", "1.9", true, ""},
      {"0.9", "1.0", false, ""},
      {"1..2", "1.0", false, "latest: version \"1..2\" has an empty segment"},
      {"1.0", "dev", false, "current: version segment \"dev\" in \"dev\" is not a number"},
  };
  for (const auto& c : cases) {
    Err err;
    EXPECT_EQ(ferry::isNewerVersion(c.latest, c.current, &err), c.newer) << c.latest << " vs " << c.current;
    EXPECT_EQ(ferry::errText(err), c.error) << c.latest << " vs " << c.current;
  }
}

TEST(UpdateVersions, NotifyModeAndDownloadLink) {
  // ForceUpdate wins over any mode; otherwise the mode is trimmed and lower-cased, and anything
  // but force or silent, including empty, becomes optional.
  struct Mode {
    bool force;
    std::string mode, want;
  } modes[] = {{false, "force", "force"}, {false, " Silent ", "silent"}, {false, "OPTIONAL", "optional"},
               {false, "", "optional"},   {false, "loud", "optional"},   {true, "silent", "force"},
               {true, "", "force"}};
  for (const auto& m : modes) {
    ferry::updateInfo info;
    info.ForceUpdate = m.force;
    info.NotifyMode = m.mode;
    EXPECT_EQ(ferry::normalizeUpdateNotifyMode(info), m.want) << m.mode;
  }

  // The general link is trimmed; on this build's platform the Windows link is not chosen, while
  // the macOS link is.
  ferry::updateInfo info;
  info.URL = " https://x/general ";
  info.URLWindows = "https://x/win";
  EXPECT_EQ(ferry::selectDownloadURL(info), "https://x/general");
  info.URLMacOS = "https://x/mac";
  EXPECT_EQ(ferry::selectDownloadURL(info), "https://x/mac");
  // Blank architecture links fall back to the macOS link.
  info.URLMacIntel = "  ";
  info.URLMacApple = "  ";
  EXPECT_EQ(ferry::selectDownloadURL(info), "https://x/mac");
#if defined(__x86_64__)
  // With both architecture links set, the one for the compiled architecture is chosen.
  info.URLMacIntel = "https://x/intel";
  info.URLMacApple = "https://x/apple";
  EXPECT_EQ(ferry::selectDownloadURL(info), "https://x/intel");
#elif defined(__aarch64__)
  info.URLMacIntel = "https://x/intel";
  info.URLMacApple = "https://x/apple";
  EXPECT_EQ(ferry::selectDownloadURL(info), "https://x/apple");
#endif
  // With no links at all the result is an empty string.
  EXPECT_EQ(ferry::selectDownloadURL(ferry::updateInfo{}), "");
}

TEST(UpdateVersions, NoCheckBeforeTheWindowContext) {
  // UpdateCheckTest's suite setup stores the context, and once it has run the no-context case
  // cannot be observed.
  if (ferry::app().ctx()) GTEST_SKIP() << "a context was stored by an earlier test";
  // Without a window context the check reports error.
  EXPECT_EQ(ferry::CheckForUpdates(true), "error");
}

// A window shell that records what the check asks of it.
struct RecordingShell : ferry::platform::Shell {
  std::mutex mu;
  std::vector<json> prompts;
  // Atomic; PromptActions reads it before and after the quit action.
  std::atomic<int> quits{0};
  void setTitle(const std::string&) override {}
  void show() override {}
  void minimise() override {}
  void toggleMaximise() override {}
  void quit() override { ++quits; }
  void startDrag() override {}
  void openURL(const std::string&) override {}
  ferry::platform::FolderChoice pickFolder(const std::string&, const std::string&) override { return {}; }
  void emit(const std::string& name, const json& payload) override {
    std::lock_guard lock(mu);
    // Only update:prompt payloads are kept; other event names are ignored.
    if (name == "update:prompt") prompts.push_back(payload);
  }
  std::vector<json> take() {
    std::lock_guard lock(mu);
    // Returns the recorded prompts and leaves the list empty, so each check's events are read on
    // their own.
    return std::exchange(prompts, {});
  }
};

// Runs a registered operation by name with a JSON argument array; an unknown name fails the test
// and gives null json.
json call(const std::string& name, json args = json::array()) {
  const ferry::Operation* op = ferry::findOperation(name);
  EXPECT_NE(op, nullptr) << name;
  return op ? (*op)(args) : json();
}

// The exact query the backend must receive: the listed columns of the single newest row by
// created_at.
const char* kQuery =
    "select=version,download_url,url_windows,url_macos,url_macos_intel,url_macos_apple,notes,notes_zh,"
    "notes_en,force_update,notify_mode&order=created_at.desc&limit=1";

class UpdateCheckTest : public NetEnv {
 protected:
  // Adopted once for the suite, so every test reads the same shell.
  static void SetUpTestSuite() { ferry::app().adoptContextForTest(shell); }

  void SetUp() override {
    NetEnv::SetUp();
    // Drops prompts left over from an earlier test.
    shell->take();
    // Records the query part of the target, the apikey and Authorization headers and a call count,
    // then answers with the current status and rows.
    backend.server.Get("/rest/v1/app_versions", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      ++backendCalls;
      auto q = req.target.find('?');
      seenQuery = q == std::string::npos ? "" : req.target.substr(q + 1);
      seenApiKey = req.get_header_value("apikey");
      seenAuth = req.get_header_value("Authorization");
      res.status = backendStatus;
      res.set_content(rows, "application/json");
    });
    backend.server.Get("/version.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.status = docStatus;
      res.set_content(doc, "application/json");
    });
    // After the server starts, its address and a padded anon key are saved;
    // PromptsFromTheBackendRow expects the key trimmed in both headers.
    backend.start();
    set("supabaseUrl", backend.url("//"));
    set("supabaseAnonKey", " anon-key ");
  }

  // Builds a one-row array with a general download link, padded notes and null platform links and
  // flags; the keys in extra override these.
  json row(const std::string& version, json extra = json::object()) {
    json r{{"version", version},         {"download_url", "https://dl.example/general"},
           {"url_windows", nullptr},     {"url_macos", nullptr},
           {"url_macos_intel", nullptr}, {"url_macos_apple", nullptr},
           {"notes", " notes "},         {"notes_zh", "中文"},
           {"notes_en", "English"},      {"force_update", nullptr},
           {"notify_mode", nullptr}};
    r.update(extra);
    return json::array({r});
  }
  // rows is replaced under mu because the handler reads it under the same lock.
  void serve(json r) {
    std::lock_guard lock(mu);
    rows = r.dump();
  }

  // Static so that SetUpTestSuite can adopt it before any fixture exists.
  static inline std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  nettest::FakeServer backend;
  std::mutex mu;
  int backendCalls = 0, backendStatus = 200, docStatus = 200;
  std::string rows = "[]", doc = "{}", seenQuery, seenApiKey, seenAuth;
};

TEST_F(UpdateCheckTest, PromptsFromTheBackendRow) {
  // The padded version must appear trimmed as latest, and the padded notes trimmed as notes.
  serve(row(" v99.1 "));
  EXPECT_EQ(ferry::CheckForUpdates(false), "prompted");
  EXPECT_EQ(seenQuery, kQuery);
  EXPECT_EQ(seenApiKey, "anon-key");
  EXPECT_EQ(seenAuth, "Bearer anon-key");
  auto prompts = shell->take();
  ASSERT_EQ(prompts.size(), 1u);
  // An automatic check's prompt carries the app's current version, both language notes and manual
  // false.
  EXPECT_EQ(prompts[0], (json{{"kind", "update_available"},
                              {"current", ferry::GetAppVersion()},
                              {"latest", "v99.1"},
                              {"notes", "notes"},
                              {"notesZh", "中文"},
                              {"notesEn", "English"},
                              {"downloadUrl", "https://dl.example/general"},
                              {"manual", false}}));
  // Through the operation, with a plain boolean argument.
  EXPECT_EQ(call("CheckForUpdates", json::array({true})), "prompted");
  // A manual check made through the operation sets manual to true.
  EXPECT_EQ(shell->take().at(0)["manual"], true);
}

TEST_F(UpdateCheckTest, DecisionsByModeAndSkip) {
  struct Case {
    json extra;
    std::string skip;
    bool manual;
    std::string word, kind;  // kind "" = no event
  } cases[] = {
      {{{"notify_mode", " Silent "}}, "", false, "silent", ""},
      {{{"notify_mode", " Silent "}}, "", true, "prompted", "update_available"},
      {{{"force_update", true}, {"notify_mode", "silent"}}, "", false, "prompted", "force_update"},
      {{{"notify_mode", "FORCE"}}, "", false, "prompted", "force_update"},
      {json::object(), "v99.1", false, "skipped", ""},
      {json::object(), "  v99.1 ", false, "skipped", ""},
      {json::object(), "99.1", false, "prompted", "update_available"},
      {json::object(), "v99.1", true, "prompted", "update_available"},
  };
  // A silent mode emits nothing on an automatic check but prompts on a manual one; force_update or
  // a FORCE mode gives a force_update prompt even over silent; a skip matching the version after
  // trimming suppresses only automatic checks, and "99.1" does not match "v99.1".
  for (const auto& c : cases) {
    serve(row("v99.1", c.extra));
    set("skipUpdateVersion", c.skip);
    EXPECT_EQ(ferry::CheckForUpdates(c.manual), c.word) << c.extra.dump() << " skip=" << c.skip;
    auto prompts = shell->take();
    if (c.kind.empty()) {
      EXPECT_TRUE(prompts.empty()) << c.extra.dump();
    } else {
      ASSERT_EQ(prompts.size(), 1u) << c.extra.dump();
      EXPECT_EQ(prompts[0]["kind"], c.kind);
    }
  }
}

TEST_F(UpdateCheckTest, OutcomesWithoutAnUpdate) {
  const std::string current = ferry::GetAppVersion();
  // An equal or older version gives latest, with up_to_date only on a manual check; an unparsable
  // version gives unparsable_version; an empty array, non-JSON, a blank version or a field of the
  // wrong type counts as network_error; automatic checks emit nothing for any of these.
  struct Case {
    std::string rows;
    bool manual;
    std::string word;
    json event;  // null = none
  } cases[] = {
      {row(current).dump(), true, "latest", json{{"kind", "up_to_date"}, {"current", current}}},
      {row(current).dump(), false, "latest", nullptr},
      {row("0.0.1").dump(), true, "latest", json{{"kind", "up_to_date"}, {"current", current}}},
      {row("1.x").dump(), true, "error", json{{"kind", "unparsable_version"}}},
      {row("1.x").dump(), false, "error", nullptr},
      {"[]", true, "error", json{{"kind", "network_error"}}},
      {"[]", false, "error", nullptr},
      {"not json", true, "error", json{{"kind", "network_error"}}},
      {row("   ").dump(), true, "error", json{{"kind", "network_error"}}},
      {row("v9", {{"force_update", "yes"}}).dump(), true, "error", json{{"kind", "network_error"}}},
      {R"([{"version":"v99.9","notes":3}])", true, "error", json{{"kind", "network_error"}}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      rows = c.rows;
    }
    EXPECT_EQ(ferry::CheckForUpdates(c.manual), c.word) << c.rows;
    auto prompts = shell->take();
    if (c.event.is_null()) {
      EXPECT_TRUE(prompts.empty()) << c.rows;
    } else {
      ASSERT_EQ(prompts.size(), 1u) << c.rows;
      EXPECT_EQ(prompts[0], c.event) << c.rows;
    }
  }
  // A 500 status counts as an error even when the row itself is valid.
  backendStatus = 500;
  serve(row("v99"));
  EXPECT_EQ(ferry::CheckForUpdates(true), "error");
  EXPECT_EQ(shell->take().at(0)["kind"], "network_error");
}

TEST_F(UpdateCheckTest, FallbackDocumentAndNoNetwork) {
  // The backend answers nothing usable; the document at updateCheckUrl does.
  serve(json::array());
  set("updateCheckUrl", " " + backend.url("/version.json") + " ");
  // The document's padded fields are trimmed, and since it has no notes the prompt's notes are
  // empty.
  doc = R"({"version":" v98 ","url":" https://dl.example/doc "})";
  EXPECT_EQ(ferry::CheckForUpdates(true), "prompted");
  auto prompts = shell->take();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["downloadUrl"], "https://dl.example/doc");
  EXPECT_EQ(prompts[0]["latest"], "v98");
  EXPECT_EQ(prompts[0]["notes"], "");
  EXPECT_EQ(prompts[0]["notesZh"], "");

  // A non-object, a numeric version and a null version are each rejected as network_error.
  for (const std::string& bad : {std::string(R"(["v98"])"), std::string(R"({"version":98})"),
                                 std::string(R"({"version":null,"url":"https://x/"})")}) {
    doc = bad;
    EXPECT_EQ(ferry::CheckForUpdates(true), "error") << bad;
    EXPECT_EQ(shell->take().at(0)["kind"], "network_error") << bad;
  }
  doc = R"({"version":"v98","url":"https://x/"})";
  // A 404 from the document is an error too; its event is discarded unread.
  docStatus = 404;
  EXPECT_EQ(ferry::CheckForUpdates(true), "error");
  shell->take();

  // Nothing listens anywhere: both sources fail quickly.
  backend.stop();
  // With both sources unreachable, a manual check emits one network_error event and an automatic
  // check emits none.
  EXPECT_EQ(ferry::CheckForUpdates(true), "error");
  EXPECT_EQ(shell->take(), (std::vector<json>{json{{"kind", "network_error"}}}));
  EXPECT_EQ(ferry::CheckForUpdates(false), "error");
  EXPECT_TRUE(shell->take().empty());
}

TEST_F(UpdateCheckTest, OnlyWebAddressesReachThePage) {
  // A link without an http or https scheme is blanked, but the prompt is still sent.
  for (const char* bad : {"javascript:alert(1)", "file:///etc/passwd", "/relative/path", "dl.example/x"}) {
    serve(row("v99", {{"download_url", bad}}));
    EXPECT_EQ(ferry::CheckForUpdates(true), "prompted");
    EXPECT_EQ(shell->take().at(0)["downloadUrl"], "") << bad;
  }
  // The scheme check ignores case, and the link keeps its own case.
  serve(row("v99", {{"download_url", "HTTP://dl.example/x"}}));
  ferry::CheckForUpdates(true);
  EXPECT_EQ(shell->take().at(0)["downloadUrl"], "HTTP://dl.example/x");
}

TEST_F(UpdateCheckTest, PromptActions) {
  // Skip with a blank version still succeeds and leaves skipUpdateVersion empty.
  EXPECT_EQ(call("UpdatePromptAction", json::array({" skip ", "  "})), (json{{"success", true}}));
  EXPECT_EQ(ferry::database::GetConfig("skipUpdateVersion"), "");
  // Skip trims the version and saves it as both the skipped and the last prompted version.
  EXPECT_EQ(call("UpdatePromptAction", json::array({"skip", " v2.0 "})), (json{{"success", true}}));
  EXPECT_EQ(ferry::database::GetConfig("skipUpdateVersion"), "v2.0");
  EXPECT_EQ(ferry::database::GetConfig("lastPromptedUpdateVersion"), "v2.0");
  // later leaves the skipped version unchanged.
  EXPECT_EQ(call("UpdatePromptAction", json::array({"later", "v3"})), (json{{"success", true}}));
  EXPECT_EQ(ferry::database::GetConfig("skipUpdateVersion"), "v2.0");
  int quits = shell->quits;
  EXPECT_EQ(call("UpdatePromptAction", json::array({"quit", "v3"})), (json{{"success", true}}));
  EXPECT_EQ(shell->quits, quits + 1);
  // Actions are matched exactly: " QUIT" is unknown and is echoed untrimmed in the error, and no
  // arguments give an empty action.
  EXPECT_EQ(call("UpdatePromptAction", json::array({" QUIT", "v3"})),
            (json{{"success", false}, {"error", "unknown action:  QUIT"}}));
  EXPECT_EQ(call("UpdatePromptAction", json::array()), (json{{"success", false}, {"error", "unknown action: "}}));
  // The failed actions did not quit.
  EXPECT_EQ(shell->quits, quits + 1);

  // The operation returns the same non-empty version string as the direct call.
  EXPECT_EQ(call("GetAppVersion"), ferry::GetAppVersion());
  EXPECT_FALSE(ferry::GetAppVersion().empty());
}

}  // namespace
