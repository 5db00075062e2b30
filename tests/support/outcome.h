// Assertions on fallible calls: whether one went through, with the error's
// text in the failure message when it did not.
#pragma once

#include <gtest/gtest.h>

#include "base/error.h"

namespace ferrowick::testing {

template <class T>
::testing::AssertionResult Ok(const base::Result<T>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().Text();
}

}  // namespace ferrowick::testing
