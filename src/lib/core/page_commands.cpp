#include "core/page_commands.hpp"

#include <algorithm>
#include <array>

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/scheduler.hpp"
#include "core/update.hpp"

namespace velmora {
namespace {

using Json = nlohmann::json;
using Reply = nlohmann::ordered_json;

// One page command as its handler sees it.
struct Call {
  std::string_view name;
  const Json& args;
  const ReplyFn& reply;
};

// Answers the call now (Answered) or starts work that answers it later (Started).
using Handler = Dispatch (*)(App& app, const Call& call);

std::string argument_error(std::string_view command, std::string_view argument,
                           std::string_view why) {
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

// A required argument of the expected JSON type, or the refusal that names it.
Expected<const Json*> require(const Call& call, const char* name,
                              bool (Json::*has_type)() const noexcept, const char* expected) {
  if (!call.args.is_object() || !call.args.contains(name)) {
    return failure("command " + std::string(call.name) + " missing required key " + name);
  }
  const Json& value = call.args.at(name);
  if (!(value.*has_type)()) {
    return failure(argument_error(call.name, name, std::string("expected ") + expected));
  }
  return &value;
}

CommandReply store(App& app, const Config& config) {
  if (auto written = write_config(config); !written) return failure(written.error());
  app.state.config_tx.publish(config);
  return Reply(nullptr);
}

// Most commands answer before returning.
template <CommandReply (*answer)(App&, const Call&)>
Dispatch at_once(App& app, const Call& call) {
  call.reply(answer(app, call));
  return Dispatch::Answered;
}

CommandReply get_config(App&, const Call&) {
  return Reply(config_to_json(load_config()));
}

CommandReply save_config(App& app, const Call& call) {
  const auto value = require(call, "config", &Json::is_object, "an object");
  if (!value) return failure(value.error());
  const auto config = config_from_json(**value);
  if (!config) return failure(argument_error(call.name, "config", config.error()));
  return store(app, *config);
}

// One D-Bus message carries at most 128 MiB, and a longer answer would close the channel and
// the window with it. The texts are bounded (see update_hosts), but every name still has an
// entry: only hundreds of thousands of names get this far.
constexpr std::size_t kLongestAnswer = std::size_t{64} * 1024 * 1024;

CommandReply results_answer(const std::vector<HostResult>& results) {
  // Measured before it is built: a list past the limit takes several times its length in
  // memory while it is built and written out.
  if (const std::size_t length = host_results_json_length(results); length > kLongestAnswer) {
    return failure("results for " + std::to_string(results.size()) +
                   " host names are too large to show (" + std::to_string(length) + " bytes)");
  }
  return Reply(host_results_to_json(results));
}

// The cycle runs on a worker; its answer goes back through the main loop.
Dispatch update_dns_now(App& app, const Call& call) {
  const Expected<> started = app.workers.submit([&app, reply = call.reply] {
    CommandReply answer = page_update(app).and_then(
        [](const PassReport& report) { return results_answer(report.results); });
    app.shell.run_on_main([reply, answer = std::move(answer)] { reply(answer); });
  });
  if (started) return Dispatch::Started;
  call.reply(failure("the update could not start: " + started.error()));
  return Dispatch::Answered;
}

CommandReply get_autostart(App& app, const Call&) {
  return Reply(app.autostart.is_enabled().value_or(false));
}

CommandReply set_autostart(App& app, const Call& call) {
  const auto value = require(call, "enabled", &Json::is_boolean, "a boolean");
  if (!value) return failure(value.error());
  const Expected<> done = (*value)->get<bool>() ? app.autostart.enable() : app.autostart.disable();
  if (!done) return failure(done.error());
  return Reply(nullptr);
}

CommandReply set_tray_lang(App& app, const Call& call) {
  const auto value = require(call, "lang", &Json::is_string, "a string");
  if (!value) return failure(value.error());
  Config config = app.state.config_tx.current();
  config.lang = (*value)->get<std::string>();
  CommandReply answer = store(app, config);
  if (answer) app.shell.relabel_tray_menu(config.lang);
  return answer;
}

CommandReply get_update_version(App& app, const Call&) {
  const std::optional<std::string> version = app.state.update_version->get();
  return version ? Reply(*version) : Reply(nullptr);
}

CommandReply get_version(App&, const Call&) {
  return Reply(std::string(kAppVersion));
}

struct Command {
  std::string_view name;
  Handler handler;
};

// Every command the page can call, and only these.
constexpr std::array kCommands{
    Command{"get_config", at_once<get_config>},
    Command{"save_config", at_once<save_config>},
    Command{"update_dns_now", update_dns_now},
    Command{"get_autostart", at_once<get_autostart>},
    Command{"set_autostart", at_once<set_autostart>},
    Command{"set_tray_lang", at_once<set_tray_lang>},
    Command{"get_update_version", at_once<get_update_version>},
    Command{"get_version", at_once<get_version>},
};

}  // namespace

Dispatch dispatch_command(App& app, std::string_view name, std::string_view args_json,
                          const ReplyFn& reply) {
  const auto* command = std::find_if(kCommands.begin(), kCommands.end(),
                                     [&](const Command& c) { return c.name == name; });
  if (command == kCommands.end()) return Dispatch::NotFound;

  Json args = Json::object();
  if (!args_json.empty()) {
    auto parsed = parse_json_strict(args_json);
    if (!parsed) {
      reply(failure("invalid args for command `" + std::string(name) + "`: " + parsed.error()));
      return Dispatch::Answered;
    }
    args = std::move(*parsed);
  }
  return command->handler(app, Call{name, args, reply});
}

}  // namespace velmora
