// The settings text: the same bytes read as the settings file and as the page's JSON form;
// every record either reading yields must survive a write and a read back.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "core/config.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace {

using namespace velmora;

void check_round_trips(const Config& config) {
  const auto rendered = render_config_toml(config);
  const bool representable =
      config.interval <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  FUZZ_CHECK(rendered.has_value() == representable);
  if (rendered) {
    const std::string& text = *rendered;
    std::vector<std::string> unknown_keys;
    const Expected<Config> reread = parse_config_toml(text, &unknown_keys);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(unknown_keys.empty());
    FUZZ_CHECK(*reread == config);
    const auto again = render_config_toml(*reread);
    FUZZ_CHECK(again.has_value() && *again == text);
  }

  // The page reads the record as JSON and sends it back unchanged on save.
  const auto parsed = parse_json_strict(config_to_json(config).dump());
  FUZZ_CHECK(parsed.has_value());
  const auto back = config_from_json(*parsed);
  FUZZ_CHECK(back.has_value() && *back == config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> unknown_keys;
  const Expected<Config> config = parse_config_toml(input, &unknown_keys);
  if (config) {
    FUZZ_CHECK(is_valid_utf8(input));
    check_round_trips(*config);
  }
  // Each reason and warning is one line of the service's journal, whatever the keys hold.
  const auto one_line = [](const std::string& text) {
    return !text.empty() && text.find_first_of("\r\n") == std::string::npos && is_valid_utf8(text);
  };
  if (!config) FUZZ_CHECK(one_line(config.error()));
  for (const std::string& warning : unknown_keys) FUZZ_CHECK(one_line(warning));

  const auto json = parse_json_strict(input);
  if (json) {
    const auto config = config_from_json(*json);
    if (config) check_round_trips(*config);
  }
  return 0;
}
