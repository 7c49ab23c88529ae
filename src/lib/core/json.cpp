/*
 * Parses in one go while a callback tracks the member names of the objects still open, innermost
 * last. Repeats are noted during the parse because the finished value holds each name once and can
 * no longer show them.
 */
#include "core/json.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora {

Expected<nlohmann::json> parse_json_strict(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  const nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty()) {
      auto name = parsed.get<std::string>();
      // Only the first repeat is kept. In {"a":{"b":1},"b":2} the two b's go into different sets,
      // so neither counts as one.
      if (!open_objects.back().insert(name).second && !duplicate) duplicate = std::move(name);
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
  // Broken syntax is reported ahead of a repeat.
  if (value.is_discarded()) return failure("invalid JSON");
  if (duplicate) return failure("duplicate field `" + *duplicate + "`");
  return value;
}

}  // namespace velmora
