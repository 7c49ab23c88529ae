// The UTF-8 helpers on any bytes.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/utf8.hpp"

namespace {

using namespace velmora;

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// nlohmann's own UTF-8 check, where the bytes are otherwise a valid JSON string body.
std::optional<bool> json_accepts(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return std::nullopt;
  }
  return !nlohmann::json::parse("\"" + std::string(bytes) + "\"", nullptr, false).is_discarded();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool valid = is_valid_utf8(input);
  if (const std::optional<bool> accepted = json_accepts(input)) FUZZ_CHECK(*accepted == valid);

  const std::string lossy = decode_utf8_lossy(input);
  FUZZ_CHECK(is_valid_utf8(lossy));
  FUZZ_CHECK(decode_utf8_lossy(lossy) == lossy);
  FUZZ_CHECK(lossy.size() <= 3 * input.size());
  if (valid) FUZZ_CHECK(lossy == input);

  // Trimming never cuts a character in two and, done twice, changes nothing more.
  const std::string_view trimmed = trim_unicode(input);
  FUZZ_CHECK(within(trimmed, input));
  FUZZ_CHECK(trim_unicode(trimmed) == trimmed);
  if (valid) FUZZ_CHECK(is_valid_utf8(trimmed));

  const std::string_view word = first_word(input);
  FUZZ_CHECK(within(word, trimmed) && word.data() == trimmed.data());
  FUZZ_CHECK(first_word(word) == word);
  FUZZ_CHECK(word.empty() == trimmed.empty());
  if (valid) FUZZ_CHECK(is_valid_utf8(word));
  return 0;
}
