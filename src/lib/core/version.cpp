/*
 * Reads dotted version text into three numbers and compares them in order, so 1.10.0 ranks above
 * 1.9.5.
 */
#include "version.hpp"

#include <charconv>

namespace velmora {
namespace {

std::uint32_t parse_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  // from_chars takes no sign and stops at the first non-digit; both read as 0 here.
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // An empty or overflowing piece sets error; leftover characters show in end, so "3-rc1" gives 0,
  // not 3.
  if (error != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

}  // namespace

VersionTriple parse_version(std::string_view text) {
  std::uint32_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    parts[i] = parse_piece(text.substr(0, dot));
    // Without this break, npos + 1 would wrap to 0 and "7" would read as 7.7.7.
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

bool semver_gt(std::string_view candidate, std::string_view current) {
  return parse_version(candidate) > parse_version(current);
}

}  // namespace velmora
