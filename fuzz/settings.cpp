// The settings text: the same bytes read as the settings file and as the page's JSON form;
// every record either reading yields must survive a write and a read back.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/config.hpp"
#include "core/utf8.hpp"

namespace {

using namespace velmora;

void check_round_trips(const Config& config) {
  const auto rendered = render_config_toml(config);
  const bool representable =
      config.interval <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  FUZZ_CHECK((rendered.index() == 0) == representable);
  if (rendered.index() == 0) {
    const std::string& text = std::get<0>(rendered);
    const std::optional<Config> reread = parse_config_toml(text);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(*reread == config);
    const auto again = render_config_toml(*reread);
    FUZZ_CHECK(again.index() == 0 && std::get<0>(again) == text);
  }

  // The page reads the record as JSON and sends it back unchanged on save.
  const auto parsed = parse_json_strict(config_to_json(config).dump());
  FUZZ_CHECK(parsed.index() == 0);
  const auto back = config_from_json(std::get<0>(parsed));
  FUZZ_CHECK(back.index() == 0 && std::get<0>(back) == config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const std::optional<Config> config = parse_config_toml(input)) {
    FUZZ_CHECK(is_valid_utf8(input));
    check_round_trips(*config);
  }

  const auto json = parse_json_strict(input);
  if (const auto* value = std::get_if<nlohmann::json>(&json)) {
    const auto config = config_from_json(*value);
    if (const auto* record = std::get_if<Config>(&config)) check_round_trips(*record);
  }
  return 0;
}
