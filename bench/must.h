// A benchmark's setup step that fails ends the benchmark: a figure measured past it would mean
// nothing.
#pragma once
#include <cstdio>
#include <cstdlib>

#include "support/error.h"

inline void must(const ferry::Err& e, const char* what) {
  if (!e) return;
  std::fprintf(stderr, "%s: %s\n", what, ferry::errText(e).c_str());
  std::exit(1);
}
