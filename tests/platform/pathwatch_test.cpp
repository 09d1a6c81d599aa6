// The watch of a few paths: what wakes it (the path, or a folder on the way to it, created, deleted,
// renamed or replaced) and what does not (other names in the same folders).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/pathwatch.h"
#include "tests/support/wait.h"

using namespace ferry::platform;
using ferry::testing::kHangLimit;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

struct Folder {
  fs::path root;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "ferry-pathwatch-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "data");
    std::ofstream(root / "data" / "ferry.db") << "x";
  }
  ~Folder() { fs::remove_all(root); }
};

void touch(const fs::path& p) { std::ofstream(p) << "y"; }

}  // namespace

TEST(PathWatch, WakesForItsPathsAndTheFoldersOnTheWayOnly) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool wakes;
  };
  const Case cases[] = {
      {"the file deleted", [](const fs::path& r) { fs::remove(r / "data" / "ferry.db"); }, true},
      {"another file renamed over it",
       [](const fs::path& r) {
         touch(r / "data" / "other");
         fs::rename(r / "data" / "other", r / "data" / "ferry.db");
       },
       true},
      {"a watched name that was missing created", [](const fs::path& r) { touch(r / "data" / "ferry.db-wal"); }, true},
      {"its folder renamed", [](const fs::path& r) { fs::rename(r / "data", r / "moved"); }, true},
      {"its folder removed", [](const fs::path& r) { fs::remove_all(r / "data"); }, true},
      {"another file in its folder", [](const fs::path& r) { touch(r / "data" / "ferry.db.other"); }, false},
      {"another folder beside it", [](const fs::path& r) { fs::create_directory(r / "data2"); }, false},
      {"the file written", [](const fs::path& r) { std::ofstream(r / "data" / "ferry.db", std::ios::app) << "z"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    fs::path db = f.root / "data" / "ferry.db";
    PathWatch watch({db.string(), db.string() + "-wal"});
    c.change(f.root);
    // A change that wakes it does so at once; one that does not leaves the wait to its limit.
    EXPECT_EQ(watch.wait(c.wakes ? kHangLimit : milliseconds(200)), c.wakes);
  }
}

TEST(PathWatch, WatchesAFolderPutBackInPlace) {
  Folder f;
  fs::path db = f.root / "data" / "ferry.db";
  PathWatch watch({db.string()});
  fs::rename(f.root / "data", f.root / "moved");
  EXPECT_TRUE(watch.wait(kHangLimit));
  fs::create_directory(f.root / "data");
  EXPECT_TRUE(watch.wait(kHangLimit));  // the folder came back
  touch(db);
  EXPECT_TRUE(watch.wait(kHangLimit));  // and the file in it
  touch(f.root / "moved" / "ferry.db-new");
  EXPECT_FALSE(watch.wait(milliseconds(200)));  // the folder moved away is no longer watched
}
