// velmora-update's one way out on any bytes: a secret and a text from the input, the line that
// would be written from them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/safe_line.hpp"
#include "core/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the secret, the rest the text.
  const std::size_t cut = input.find('\n');
  const std::string_view secret = cut == std::string_view::npos ? input : input.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  velmora::Secrets secrets;
  secrets.add(secret);
  const std::string line = velmora::safe_line(text, secrets);

  // Nothing a terminal or journald reads as a control, and valid UTF-8 whatever came in.
  FUZZ_CHECK(velmora::is_valid_utf8(line));
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    FUZZ_CHECK(byte >= 0x20 && byte != 0x7f);
    if (byte == 0xc2 && i + 1 < line.size()) {
      FUZZ_CHECK(static_cast<unsigned char>(line[i + 1]) > 0x9f);
    }
  }
  // A secret long enough to be masked is gone (the mask itself is asterisks: a secret made of
  // them cannot be told from it).
  if (secret.size() >= velmora::Secrets::kRevealing && secret.find('*') == std::string_view::npos) {
    FUZZ_CHECK(line.find(secret) == std::string::npos);
    FUZZ_CHECK(line.find(velmora::escape_controls(secret)) == std::string::npos);
  }
  // Text without controls or secrets passes unchanged.
  if (velmora::escape_controls(text) == text && !secrets.touches(text)) FUZZ_CHECK(line == text);
  return 0;
}
