#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace velmora {

// Which address families a pass updates: the service records the address a request comes
// from, so a machine with both needs a request over each to keep both records current.
enum class AddressFamily : std::uint8_t {
  Auto,  // one request over whichever family the system picks
  Ipv4,  // one request, over IPv4 only
  Ipv6,  // one request, over IPv6 only
  Both,  // one request over IPv4 and one over IPv6
};

// The setting's name in the settings file and the page's record: "auto", "ipv4", "ipv6", "both".
std::string_view address_family_name(AddressFamily family);
std::optional<AddressFamily> address_family_from_name(std::string_view name);

struct Config {
  std::vector<std::string> hosts;
  std::string username;
  std::string password;
  std::uint64_t interval = 5;  // minutes between automatic cycles
  std::string lang;
  AddressFamily address_family = AddressFamily::Auto;

  bool operator==(const Config&) const = default;
};

// The per-user configuration folder: $XDG_CONFIG_HOME (else ~/.config) on Linux,
// ~/Library/Application Support on macOS, "." without a home. Defined in the platform's file.
std::filesystem::path configuration_folder();

// $XDG_CONFIG_HOME (else ~/.config) + velmora-client/config.toml on Linux,
// ~/Library/Application Support/velmora-client/config.toml on macOS.
std::filesystem::path config_path();

// Never fails: a missing, unreadable or invalid file reads as the default record.
Config load_config();

// What reading one settings file found: the record, and when the file could not be used (it
// then reads as the defaults, as in load_config) the reason in words that name the file.
// `warnings` has a line for each key the program does not know, whether or not the rest could
// be used: a misspelt key is often why a required one is missing.
// Only reads: nothing is created, replaced or tightened, so another program's file is safe.
struct SettingsFile {
  Config config;
  std::optional<std::string> problem;
  std::vector<std::string> warnings;
};
SettingsFile read_config_file(const std::filesystem::path& path);

// Parses settings-file text: the record, or why the text is not a valid settings document, with
// the line, column and key at fault but not the file's name. Unknown keys are no fault; the
// second form puts a warning for each into `unknown_keys` once the text reads as TOML.
Expected<Config> parse_config_toml(std::string_view text);
Expected<Config> parse_config_toml(std::string_view text, std::vector<std::string>* unknown_keys);

// Renders the record as the settings file's text, or an error for an unrepresentable record.
Expected<std::string> render_config_toml(const Config& config);

// Writes atomically: a failure at any step leaves the previous file whole.
Expected<> write_config(const Config& config);

nlohmann::ordered_json config_to_json(const Config& config);

// Reading rules of the bridge form: hosts, username, password, interval required; lang and
// address_family optional; unknown members ignored; wrong types reject. Duplicate members are
// caught by parse_json_strict (core/json.hpp), which callers use to read the text.
Expected<Config> config_from_json(const nlohmann::json& value);

}  // namespace velmora
