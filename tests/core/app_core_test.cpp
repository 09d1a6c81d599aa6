/*
 * Tests the application core: how the version is resolved, where the lock file goes, the Greet
 * operation, and the whole life of the single App. FakeShell stands in for the window and records
 * every window call and emitted event. Startup and shutdown steps registered at file scope capture
 * what the context and shell look like at their places in the order. Operations are reached by
 * name through the registry, as the page would call them. The one App test runs startup, then the
 * window operations, then a close racing a shutdown, because only one App exists per process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/registry.h"
#include "tests/support/temp_dir.h"

using namespace ferry;
using json = nlohmann::json;

namespace {

// Window calls are stored as strings like "title:T" or "open:<url>" in call order. pickFolder
// keeps the title and folder it was given and returns nextChoice.
class FakeShell : public platform::Shell {
 public:
  std::mutex m;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, json>> events;
  platform::FolderChoice nextChoice{"/picked", ""};
  std::string pickedTitle, pickedFolder;

  void record(std::string c) {
    std::lock_guard l(m);
    calls.push_back(std::move(c));
  }
  // Returns a copy under the lock, so a startup step or test can read the calls while others are
  // still added.
  std::vector<std::string> snapshot() {
    std::lock_guard l(m);
    return calls;
  }
  void setTitle(const std::string& t) override { record("title:" + t); }
  void show() override { record("show"); }
  void minimise() override { record("minimise"); }
  void toggleMaximise() override { record("maximise"); }
  void quit() override { record("quit"); }
  void startDrag() override { record("drag"); }
  void openURL(const std::string& u) override { record("open:" + u); }
  platform::FolderChoice pickFolder(const std::string& title, const std::string& folder) override {
    pickedTitle = title;
    pickedFolder = folder;
    return nextChoice;
  }
  void emit(const std::string& name, const json& payload) override {
    std::lock_guard l(m);
    events.emplace_back(name, payload);
  }
};

// What the start-up steps of other parts see at their places in the order.
bool ctxSetAtStep15 = false;
std::vector<std::string> callsAtStep105;
std::atomic<int> cleanups{0};

// The test expects true, so the context is set before step 15 runs.
FERRY_STARTUP_STEP(15, probeAfterContext) { ctxSetAtStep15 = app().ctx() != nullptr; }
// The test expects only the title here, so the title is set before step 105 and show after it.
FERRY_STARTUP_STEP(105, probeBetweenTitleAndShow) {
  callsAtStep105 = static_cast<FakeShell*>(app().ctx().get())->snapshot();
}
// The 50 ms sleep makes the racing close and shutdown overlap this step. cleanups then shows how
// often it ran.
FERRY_SHUTDOWN_STEP(5, slowCleanup) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ++cleanups;
}

// Throws for an unknown name, so a misspelled operation fails the test instead of returning null.
json callOp(const std::string& name, json args) {
  const Operation* op = findOperation(name);
  if (!op) throw std::runtime_error("no operation " + name);
  return (*op)(args);
}

}  // namespace

// The trimmed build value wins unless it is blank or exactly "dev" (case-sensitive, so "Dev"
// stays). Then a non-blank trimmed environment value is used; otherwise the trimmed build value is
// kept, "" when both are empty.
TEST(Version, BuildValueAndEnvironment) {
  struct Case {
    const char* built;
    const char* env;
    const char* want;
  } cases[] = {
      {"v1.35", "v2.0", "v1.35"},
      {" v1.35 ", nullptr, "v1.35"},
      {"dev", "  v2.0 ", "v2.0"},
      {"", "\tv2.0\n", "v2.0"},
      {"  ", "v3", "v3"},
      {"dev", "   ", "dev"},
      {"", "", ""},
      {"dev", nullptr, "dev"},
      {"Dev", "v2.0", "Dev"},
      {" dev ", "v2.0", "v2.0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolveAppVersion(c.built, c.env), c.want)
        << "built=[" << c.built << "] env=[" << (c.env ? c.env : "null") << "]";
  EXPECT_EQ(appVersion(), resolveAppVersion("v1.35", nullptr));
}

// Without a cache folder the temporary folder is used and fallback is set; with neither, /tmp.
TEST(LockFile, CacheFolderElseTemporaryFolder) {
  EXPECT_EQ(lockFileLocation("/home/a/.cache", "/tmp/x").path, "/home/a/.cache/Ferryline/app.lock");
  EXPECT_FALSE(lockFileLocation("/home/a/.cache", "/tmp/x").fallback);
  EXPECT_EQ(lockFileLocation("", "/var/tmp").path, "/var/tmp/Ferryline/app.lock");
  EXPECT_TRUE(lockFileLocation("", "/var/tmp").fallback);
  EXPECT_EQ(lockFileLocation("", "").path, "/tmp/Ferryline/app.lock");
}

TEST(Greet, NameInPlace) {
  EXPECT_EQ(callOp("Greet", json::array({"Ann"})), "Hello Ann, It's show time!");
  // A non-string argument gives an empty name in the greeting.
  EXPECT_EQ(callOp("Greet", json::array({42})), "Hello , It's show time!");
}

// One App per process: start-up, the window operations and the shut-down run in this one test.
TEST(App, StartupWindowOperationsAndOnceOnlyShutdown) {
  auto shell = std::make_shared<FakeShell>();
  EXPECT_EQ(app().ctx(), nullptr);
  // No context is set yet, so this event reaches no shell, and the picker answers success false.
  emitEvent("early:event", json::object());  // before the context: lost
  EXPECT_EQ(callOp("OpenDirectoryDialog", json::array({json::object()}))["success"], false);

  app().OnStartup(shell);
  EXPECT_EQ(app().ctx(), shell);
  EXPECT_TRUE(ctxSetAtStep15);
  EXPECT_EQ(callsAtStep105, std::vector<std::string>{"title:Ferryline"});
  EXPECT_EQ(shell->snapshot(), (std::vector<std::string>{"title:Ferryline", "show"}));

  emitEvent("settings:proxy", json{{"success", true}});
  ASSERT_EQ(shell->events.size(), 1u);
  EXPECT_EQ(shell->events[0].first, "settings:proxy");

  // Window functions of the page.
  shell->calls.clear();
  EXPECT_EQ(callOp("GetPlatform", json::array()), "linux");
  callOp("WindowSetTitle", json::array({"T"}));
  callOp("WindowMinimise", json::array());
  callOp("WindowToggleMaximise", json::array());
  callOp("WindowStartDrag", json::array());
  callOp("WindowQuit", json::array());
  // The URL is trimmed before opening. The refused cases show that file and javascript schemes, a
  // leading "-", a missing host, spaces and blank text are not opened.
  EXPECT_EQ(callOp("BrowserOpenURL", json::array({" https://example.org/a?b "})), true);
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "-x", "http://", "https://a b", ""})
    EXPECT_EQ(callOp("BrowserOpenURL", json::array({refused})), false) << refused;
  EXPECT_EQ(shell->snapshot(), (std::vector<std::string>{"title:T", "minimise", "maximise", "drag", "quit",
                                                         "open:https://example.org/a?b"}));

  // Folder picker: blank title and folder mean the picker's defaults; others pass as given.
  json r = callOp("OpenDirectoryDialog", json::array({json{{"title", "  "}, {"defaultDirectory", 5}}}));
  // A blank title and a non-string folder are both passed as empty text.
  EXPECT_EQ(r, (json{{"success", true}, {"path", "/picked"}}));
  EXPECT_EQ(shell->pickedTitle, "");
  EXPECT_EQ(shell->pickedFolder, "");
  // It opens at the folder, or at the nearest one above it that is there (a folder not made yet).
  std::string tmp = std::filesystem::path(ferry::testing::kCallerTempDir + "/").lexically_normal().parent_path();
  callOp("OpenDirectoryDialog", json::array({json{{"title", " 选择下载路径 "}, {"defaultDirectory", tmp}}}));
  EXPECT_EQ(shell->pickedTitle, " 选择下载路径 ");
  EXPECT_EQ(shell->pickedFolder, tmp);
  // A folder that does not exist yet resolves to the nearest existing folder above it.
  callOp("OpenDirectoryDialog", json::array({json{{"defaultDirectory", tmp + "/ferry-not-made/FerryHold/"}}}));
  EXPECT_EQ(shell->pickedFolder, tmp);
  // An empty path with no error is a cancelled pick and still counts as success. Error text turns
  // it into success false.
  shell->nextChoice = {"", ""};
  EXPECT_EQ(callOp("OpenDirectoryDialog", json::array()), (json{{"success", true}, {"path", ""}}));
  shell->nextChoice = {"", "no picker"};
  EXPECT_EQ(callOp("OpenDirectoryDialog", json::array()), (json{{"success", false}, {"message", "no picker"}}));

  // Close and shut-down racing: the clean-up runs once, and both return after it has finished.
  std::atomic<int> seenAtReturn{0};
  // Starts true so the check proves OnBeforeClose returned false.
  bool vetoed = true;
  // Each thread adds the count it sees on return. A total of 2 means both waited for the single
  // clean-up.
  std::thread a([&] {
    vetoed = app().OnBeforeClose(shell);
    seenAtReturn += cleanups.load();
  });
  std::thread b([&] {
    app().OnShutdown(shell);
    seenAtReturn += cleanups.load();
  });
  a.join();
  b.join();
  EXPECT_FALSE(vetoed);
  EXPECT_EQ(cleanups.load(), 1);
  EXPECT_EQ(seenAtReturn.load(), 2);
  // A later shutdown runs the clean-up step no more.
  app().OnShutdown(shell);
  EXPECT_EQ(cleanups.load(), 1);
}
