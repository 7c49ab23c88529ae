#pragma once

#include <gtest/gtest.h>

#include "core/expected.hpp"

namespace velmora::testing {

// For ASSERT_TRUE / EXPECT_TRUE: a failure prints the reason the call gave.
template <typename T>
::testing::AssertionResult succeeded(const Expected<T>& outcome) {
  if (outcome) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failed: " << outcome.error();
}

}  // namespace velmora::testing
