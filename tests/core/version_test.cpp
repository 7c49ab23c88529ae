/*
 * Checks how version text is split into three numbers and that semver_gt compares those numbers,
 * with 2.0.0 as the version to beat.
 */
#include "core/version.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Versions, ParsesPiecesAndComparesNumerically) {
  struct Case {
    const char* text;
    VersionTriple triple;
    bool newer_than_current;
  };
  // A piece that is not a plain number or does not fit 32 bits counts as 0, and the others keep
  // their places: 2.0.1-beta gives 2, 0, 0 and is not newer.
  const Case cases[] = {
      {"2.0.0", {2, 0, 0}, false},
      {"2.0.1", {2, 0, 1}, true},
      {"10.0.0", {10, 0, 0}, true},
      {"1.99.99", {1, 99, 99}, false},
      {"v2.1.0", {0, 1, 0}, false},
      {"+2.1.0", {2, 1, 0}, true},
      {"3", {3, 0, 0}, true},
      {"2.1.0-beta", {2, 1, 0}, true},
      {"2.0.1-beta", {2, 0, 0}, false},
      {"2.0.0.9", {2, 0, 0}, false},
      {"4294967295.0.0", {4294967295u, 0, 0}, true},
      {"4294967296.1.0", {0, 1, 0}, false},
      {"2.-1.0", {2, 0, 0}, false},
      {"2. 1.0", {2, 0, 0}, false},
      {"++2.1", {0, 1, 0}, false},
      {"", {0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_version(c.text), c.triple) << c.text;
    EXPECT_EQ(semver_gt(c.text, "2.0.0"), c.newer_than_current) << c.text;
  }
  EXPECT_FALSE(semver_gt("2.0.0", "2.0.1"));
  // As text, "10" would sort before "9".
  EXPECT_TRUE(semver_gt("2.10.0", "2.9.9"));
}

}  // namespace
}  // namespace velmora
