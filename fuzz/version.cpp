// The newer-release comparison: up to three version texts, one per line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/version.hpp"

namespace {

using namespace velmora;

std::string printed(const VersionTriple& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view texts[3];
  for (std::string_view& text : texts) {
    const std::size_t end = input.find('\n');
    text = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  const auto& [a, b, c] = texts;

  // A strict order: irreflexive, asymmetric, transitive, and total up to equal triples.
  FUZZ_CHECK(!semver_gt(a, a));
  FUZZ_CHECK(!(semver_gt(a, b) && semver_gt(b, a)));
  if (semver_gt(a, b) && semver_gt(b, c)) FUZZ_CHECK(semver_gt(a, c));
  if (!semver_gt(a, b) && !semver_gt(b, a)) FUZZ_CHECK(parse_version(a) == parse_version(b));

  // What was read prints back to itself, and pieces past the third are never read.
  const VersionTriple read = parse_version(a);
  FUZZ_CHECK(parse_version(printed(read)) == read);
  FUZZ_CHECK(!semver_gt(printed(read), a) && !semver_gt(a, printed(read)));
  if (std::count(a.begin(), a.end(), '.') >= 2) {
    FUZZ_CHECK(parse_version(std::string(a) + "." + std::string(b)) == read);
  }
  return 0;
}
