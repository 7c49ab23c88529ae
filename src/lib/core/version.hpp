#pragma once

#include <cstdint>
#include <string_view>

namespace velmora {

struct VersionTriple {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  // clang-tidy 14 takes the 0 that a defaulted <=> compares with for a null pointer.
  auto operator<=>(const VersionTriple&) const = default;  // NOLINT(modernize-use-nullptr)
};

// The first three dot-separated pieces; a piece that is not a plain decimal number (an
// optional single "+", then digits, at most 4294967295) counts as 0.
VersionTriple parse_version(std::string_view text);

bool semver_gt(std::string_view candidate, std::string_view current);

}  // namespace velmora
