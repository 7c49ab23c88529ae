// The page's commands with any argument text. The first byte picks the command; a value past
// the known commands takes the name from the input up to its first line break. Settings and
// the launch-at-login entry go to a throwaway home, and the service is a closed loopback
// port, so "update_dns_now" runs its whole path and fails at once.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/page_commands.hpp"
#include "core/utf8.hpp"
#include "recording_shell.hpp"

namespace {

using namespace velmora;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kCommands[] = {"get_config",         "save_config",   "update_dns_now",
                                          "get_autostart",      "set_autostart", "set_tray_lang",
                                          "get_update_version", "get_version"};

const Config kInitial{{"a.example", "b.example"}, "user", "secret", 5, "pl"};

fs::path make_home() {
  std::string pattern = (fs::temp_directory_path() / "velmora-fuzz-home-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  ::setenv("HOME", pattern.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (pattern + "/.config").c_str(), 1);
  return pattern;
}

std::shared_ptr<HttpClient> make_client() {
  // Any bundle will do: no connection gets as far as TLS.
  const auto roots = read_whole_file("/etc/ssl/certs/ca-certificates.crt");
  FUZZ_CHECK(roots.has_value());
  auto built = HttpClient::create({*roots, std::chrono::seconds(5), std::chrono::seconds(10)});
  FUZZ_CHECK(built.has_value());
  return std::shared_ptr<HttpClient>(std::move(*built));
}

AppState make_state(Publisher<Config> config_tx) {
  return AppState{std::move(config_tx),
                  make_client(),
                  std::make_shared<VersionSlot>(),
                  {"https://127.0.0.1:9/", "https://127.0.0.1:9/client/version.json",
                   "https://velmora.example/download", "velmora.example"}};
}

struct Fixture {
  explicit Fixture(std::pair<Publisher<Config>, Subscription<Config>> channel)
      : home(make_home()),
        state(make_state(std::move(channel.first))),
        config_rx(std::move(channel.second)),
        autostart(LaunchAtLogin::Kind::XdgAutostart,
                  home / ".config/autostart/velmora-client.desktop",
                  "/opt/velmora client/bin/velmora-client") {}
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }

  fs::path home;
  testing::RecordingShell shell;
  AppState state;
  Subscription<Config> config_rx;
  LaunchAtLogin autostart;
  WorkerPool workers{2};
  App app{state, shell, workers, autostart, {}};
};

Fixture& fixture() {
  static Fixture instance(make_watched(kInitial));
  return instance;
}

// The argument the command would read, when the text is an object holding it.
const Json* argument(std::string_view args_json, const char* name, Json& storage) {
  auto parsed = parse_json_strict(args_json.empty() ? "{}" : args_json);
  if (!parsed) return nullptr;
  storage = std::move(*parsed);
  if (!storage.is_object() || !storage.contains(name)) return nullptr;
  return &storage.at(name);
}

void check_effects(Fixture& f, std::string_view name, std::string_view args_json, bool ok) {
  Json storage;
  if (name == "save_config") {
    const Json* value = argument(args_json, "config", storage);
    std::optional<Config> sent;
    if (value) {
      auto read = config_from_json(*value);
      if (read) sent = *read;
    }
    if (ok) {
      // What was saved is what a restart reads and what the cycles now use.
      FUZZ_CHECK(sent.has_value());
      FUZZ_CHECK(load_config() == *sent);
      FUZZ_CHECK(f.state.config_tx.current() == *sent);
    } else {
      FUZZ_CHECK(f.state.config_tx.current() == kInitial);
      FUZZ_CHECK(!fs::exists(config_path()));
    }
  } else if (name == "set_tray_lang" && ok) {
    const Json* lang = argument(args_json, "lang", storage);
    FUZZ_CHECK(lang && lang->is_string());
    Config expected = kInitial;
    expected.lang = lang->get<std::string>();
    FUZZ_CHECK(f.state.config_tx.current() == expected);
    FUZZ_CHECK(load_config() == expected);
  } else if (name == "set_autostart" && ok) {
    const Json* enabled = argument(args_json, "enabled", storage);
    FUZZ_CHECK(enabled && enabled->is_boolean());
    const auto now = f.autostart.is_enabled();
    FUZZ_CHECK(now.has_value() && *now == enabled->get<bool>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view name;
  if (data[0] % 9 < 8) {
    name = kCommands[data[0] % 9];
  } else {
    const std::size_t end = rest.find('\n');
    name = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const std::string_view args_json = rest;

  // Every input starts from the same settings and no files.
  f.state.config_tx.publish(kInitial);
  std::error_code ignored;
  fs::remove(config_path(), ignored);
  fs::remove(f.autostart.entry(), ignored);
  f.shell.clear();

  std::vector<CommandReply> replies;
  const Dispatch dispatch = dispatch_command(f.app, name, args_json,
                                             [&](CommandReply reply) { replies.push_back(reply); });
  const bool known =
      std::find(std::begin(kCommands), std::end(kCommands), name) != std::end(kCommands);
  FUZZ_CHECK(known == (dispatch != Dispatch::NotFound));
  if (dispatch == Dispatch::Started) {
    FUZZ_CHECK(name == "update_dns_now" && replies.empty());
    FUZZ_CHECK(f.shell.pump_until([&] { return !replies.empty(); }, std::chrono::seconds(20)));
  }
  FUZZ_CHECK(replies.size() == (known ? 1u : 0u));
  if (!known) return 0;

  const CommandReply& reply = replies.front();
  if (reply) {
    // The bridge serialises every reply for the page; invalid UTF-8 would throw here.
    (void)reply->dump();
  } else {
    FUZZ_CHECK(!reply.error().empty() && is_valid_utf8(reply.error()));
  }
  check_effects(f, name, args_json, reply.has_value());
  return 0;
}
