#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/expected.hpp"

namespace velmora {

// Parses JSON text, rejecting an object that names a member twice: the page's arguments and the
// settings' JSON form must mean one thing.
Expected<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace velmora
