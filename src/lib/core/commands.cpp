/*
 * Carries out commands that arrive as a name and a JSON argument text, and passes each result or
 * error text to the reply callback. dispatch_command checks the name, parses the arguments, then
 * runs the matching branch. Most branches reply before it returns; update_dns_now moves the
 * callback to a worker and replies later through run_on_main. Changed settings go through store,
 * which writes the file and then publishes them.
 */
#include <algorithm>

#include "core/app.hpp"

namespace velmora {
namespace {

using Json = nlohmann::json;
using Reply = nlohmann::ordered_json;

// For example, `enabled` of `set_autostart` with "expected a boolean" gives "invalid args
// `enabled` for command `set_autostart`: expected a boolean".
std::string argument_error(std::string_view command, std::string_view argument,
                           std::string_view why) {
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

// A required argument of the expected JSON type, or null with the refusal that names it.
const Json* require(const Json& args, std::string_view command, const char* name,
                    bool (Json::*has_type)() const noexcept, const char* expected,
                    std::string& error) {
  // A key that is present but null passes here and is refused by the type check below. The
  // returned pointer leads into args, so it lasts only as long as args does.
  if (!args.is_object() || !args.contains(name)) {
    error = "command " + std::string(command) + " missing required key " + name;
    return nullptr;
  }
  const Json& value = args.at(name);
  if (!(value.*has_type)()) {
    error = argument_error(command, name, std::string("expected ") + expected);
    return nullptr;
  }
  return &value;
}

// The file comes first: a failed write returns before the publish, so config_tx never announces
// settings that were not saved.
CommandReply store(App& app, const Config& config) {
  if (MaybeError error = write_config(config)) return *error;
  app.state.config_tx.publish(config);
  return Reply(nullptr);
}

}  // namespace

Dispatch dispatch_command(App& app, std::string_view name, std::string_view args_json,
                          ReplyFn reply) {
  static constexpr std::string_view kCommands[] = {
      "get_config",    "save_config",   "update_dns_now",     "get_autostart",
      "set_autostart", "set_tray_lang", "get_update_version", "get_version"};
  // The reply is left uncalled for an unknown name. A name listed here without its own branch
  // below would fall through to the last one and answer with the version.
  if (std::find(std::begin(kCommands), std::end(kCommands), name) == std::end(kCommands)) {
    return Dispatch::NotFound;
  }

  Json args = Json::object();
  if (!args_json.empty()) {
    auto parsed = parse_json_strict(args_json);
    if (auto* error = std::get_if<std::string>(&parsed)) {
      reply("invalid args for command `" + std::string(name) + "`: " + *error);
      return Dispatch::Answered;
    }
    args = std::move(std::get<Json>(parsed));
  }
  std::string error;

  if (name == "get_config") {
    reply(Reply(config_to_json(load_config())));
  } else if (name == "save_config") {
    const Json* value = require(args, name, "config", &Json::is_object, "an object", error);
    if (!value) {
      reply(error);
      return Dispatch::Answered;
    }
    auto config = config_from_json(*value);
    if (auto* why = std::get_if<std::string>(&config)) {
      reply(argument_error(name, "config", *why));
      return Dispatch::Answered;
    }
    reply(store(app, std::get<Config>(config)));
  } else if (name == "update_dns_now") {
    // The reply is moved away, so nothing after this may call it. The task holds app by reference,
    // so app must outlive it.
    app.workers.submit([&app, reply = std::move(reply)] {
      auto outcome = page_update(app);
      CommandReply answer =
          std::holds_alternative<std::string>(outcome)
              ? CommandReply(std::get<std::string>(outcome))
              : CommandReply(host_results_to_json(std::get<std::vector<HostResult>>(outcome)));
      app.shell.run_on_main([reply, answer = std::move(answer)] { reply(answer); });
    });
    return Dispatch::Started;
  } else if (name == "get_autostart") {
    const auto enabled = app.autostart.is_enabled();
    // A failed query is answered as false, not as an error.
    reply(Reply(std::holds_alternative<bool>(enabled) && std::get<bool>(enabled)));
  } else if (name == "set_autostart") {
    const Json* value = require(args, name, "enabled", &Json::is_boolean, "a boolean", error);
    if (!value) {
      reply(error);
      return Dispatch::Answered;
    }
    const MaybeError failed = value->get<bool>() ? app.autostart.enable() : app.autostart.disable();
    reply(failed ? CommandReply(*failed) : CommandReply(Reply(nullptr)));
  } else if (name == "set_tray_lang") {
    const Json* value = require(args, name, "lang", &Json::is_string, "a string", error);
    if (!value) {
      reply(error);
      return Dispatch::Answered;
    }
    // Starting from the published settings keeps every field but lang as it is.
    Config config = app.state.config_tx.current();
    config.lang = value->get<std::string>();
    CommandReply answer = store(app, config);
    // The menu changes language only once the setting is stored, and the check must precede the
    // move of answer.
    if (std::holds_alternative<Reply>(answer)) app.shell.relabel_tray_menu(config.lang);
    reply(std::move(answer));
  } else if (name == "get_update_version") {
    const std::optional<std::string> version = app.state.update_version->get();
    reply(version ? Reply(*version) : Reply(nullptr));
  } else {  // get_version
    reply(Reply(std::string(kAppVersion)));
  }
  return Dispatch::Answered;
}

}  // namespace velmora
