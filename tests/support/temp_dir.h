// Temporary folders of tests. Every test writes only below the temporary folder its program was started
// with ($TMPDIR, else /tmp), read once before any test runs: fixtures point TMPDIR (and HOME) at folders
// of their own for the code under test, and the next test's folder must not land in one of those.
#pragma once
#include <stdlib.h>

#include <string>

namespace ferry::testing {

inline const std::string kCallerTempDir = [] {
  const char* t = ::getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp");
}();

// A new folder "<prefix>XXXXXX" (mode 0700) in the caller's temporary folder; aborts the test program
// when none can be made.
inline std::string makeTempDir(const std::string& prefix) {
  std::string tmpl = kCallerTempDir + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) ::abort();
  return tmpl;
}

}  // namespace ferry::testing
