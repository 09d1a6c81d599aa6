// Checks of an Err result in tests: EXPECT_OK(expr) records a failure with the error's text when
// `expr` returns an error, and goes on (it serves in fixtures and helpers of any return type).
#pragma once
#include <gtest/gtest.h>

#include "support/error.h"

#define EXPECT_OK(expr)                                                                             \
  do {                                                                                              \
    if (::ferry::Err expectOkErr_ = (expr)) ADD_FAILURE() << #expr << ": " << expectOkErr_->text(); \
  } while (0)
