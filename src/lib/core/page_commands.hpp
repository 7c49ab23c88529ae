#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/app.hpp"
#include "core/expected.hpp"

namespace velmora {

// A page command's reply: a JSON value, or an error text.
using CommandReply = Expected<nlohmann::ordered_json>;
using ReplyFn = std::function<void(CommandReply)>;
enum class Dispatch { Answered, Started, NotFound };

// Runs a page command on the main thread. Synchronous commands reply before returning;
// update_dns_now replies later, on the main thread. Arguments come as JSON text.
Dispatch dispatch_command(App& app, std::string_view name, std::string_view args_json,
                          const ReplyFn& reply);

}  // namespace velmora
