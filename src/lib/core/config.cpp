#include "config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <system_error>

#include "core/identity.hpp"
#include "files.hpp"
#include "utf8.hpp"

namespace velmora {
namespace fs = std::filesystem;
namespace {

std::string os_error(int error, const fs::path& where) {
  return os_error_text(OsError::from_errno(error, where));
}

// The settings folder holds the password file: one that already exists, made by hand or by an
// earlier version, is closed to others as well. Only group and other rights are taken away: the
// owner's are the owner's choice (a folder made read-only stays so, and the save then fails).
// Best effort: the file itself is private anyway.
void tighten_folder(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
    ::chmod(folder.c_str(), info.st_mode & 07700);
  }
}

// Creates every missing folder of the chain, each for its owner only.
Expected<> create_private_folders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = create_private_folders(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return failure(os_error(errno, folder));
  if (!fs::is_directory(folder, ec)) return failure(os_error(ENOTDIR, folder));
  return {};
}

template <typename T>
std::string toml_value_text(const T& node) {
  std::ostringstream out;
  out << toml::toml_formatter{node, toml::format_flags::none};
  return out.str();
}

}  // namespace

fs::path config_path() {
  return configuration_folder() / kProgramName / "config.toml";
}

std::optional<Config> parse_config_toml(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  Config config;
  const toml::array* hosts = table["hosts"].as_array();
  if (!hosts) return std::nullopt;
  for (const toml::node& host : *hosts) {
    const auto* text_node = host.as_string();
    if (!text_node) return std::nullopt;
    config.hosts.push_back(text_node->get());
  }
  const auto* username = table["username"].as_string();
  const auto* password = table["password"].as_string();
  const auto* interval = table["interval"].as_integer();
  if (!username || !password || !interval || interval->get() < 0) return std::nullopt;
  config.username = username->get();
  config.password = password->get();
  config.interval = static_cast<std::uint64_t>(interval->get());
  if (const toml::node* lang = table.get("lang")) {
    const auto* lang_text = lang->as_string();
    if (!lang_text) return std::nullopt;
    config.lang = lang_text->get();
  }
  return config;
}

Config load_config() {
  return read_config_file(config_path()).config;
}

SettingsFile read_config_file(const fs::path& path) {
  const auto text = read_whole_file(path.c_str());
  if (!text) return {Config{}, os_error_text(text.error(), "cannot read the settings file")};
  if (std::optional<Config> parsed = parse_config_toml(*text)) return {std::move(*parsed), {}};
  return {Config{}, "the settings file " + path.string() +
                        " is damaged (not a valid settings document); it reads as the defaults"};
}

Expected<std::string> render_config_toml(const Config& config) {
  constexpr auto max_toml_integer =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (config.interval > max_toml_integer) {
    return failure("interval " + std::to_string(config.interval) +
                   " is out of range for a TOML integer (maximum " +
                   std::to_string(max_toml_integer) + ")");
  }
  toml::array hosts;
  for (const std::string& host : config.hosts) hosts.push_back(host);
  // One key per line in record order; toml++ tables sort their keys, so the lines are
  // assembled here and each value is rendered by the TOML writer.
  std::string text;
  text += "hosts = " + toml_value_text(hosts) + "\n";
  text += "username = " + toml_value_text(toml::value<std::string>(config.username)) + "\n";
  text += "password = " + toml_value_text(toml::value<std::string>(config.password)) + "\n";
  text += "interval = " +
          toml_value_text(toml::value<std::int64_t>(static_cast<std::int64_t>(config.interval))) +
          "\n";
  text += "lang = " + toml_value_text(toml::value<std::string>(config.lang)) + "\n";
  return text;
}

Expected<> write_config(const Config& config) {
  const fs::path path = config_path();
  const fs::path folder = path.parent_path();
  if (auto made = create_private_folders(folder); !made) return made;
  tighten_folder(folder);

  const auto rendered = render_config_toml(config);
  if (!rendered) return failure(rendered.error());
  // A file over the reading limit would read back as damaged: refuse it while the old one stands.
  if (rendered->size() > kFileReadLimit) {
    return failure("settings of " + std::to_string(rendered->size()) +
                   " bytes are over the limit of " + std::to_string(kFileReadLimit) + " bytes");
  }
  return write_file_atomically(path, *rendered, 0600).map_error([](const OsError& error) {
    return os_error_text(error);
  });
}

nlohmann::ordered_json config_to_json(const Config& config) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["hosts"] = config.hosts;
  value["username"] = config.username;
  value["password"] = config.password;
  value["interval"] = config.interval;
  value["lang"] = config.lang;
  return value;
}

Expected<Config> config_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return failure("expected an object");
  const auto missing = [](const char* name) {
    return failure(std::string("missing field `") + name + "`");
  };
  const auto wrong = [](const char* name, const char* expected) {
    return failure(std::string("invalid type for `") + name + "`: expected " + expected);
  };
  Config config;
  const auto hosts = value.find("hosts");
  if (hosts == value.end()) return missing("hosts");
  if (!hosts->is_array()) return wrong("hosts", "an array of strings");
  for (const auto& host : *hosts) {
    if (!host.is_string()) return wrong("hosts", "an array of strings");
    config.hosts.push_back(host.get<std::string>());
  }
  for (auto [name, field] :
       {std::pair{"username", &config.username}, std::pair{"password", &config.password}}) {
    const auto member = value.find(name);
    if (member == value.end()) return missing(name);
    if (!member->is_string()) return wrong(name, "a string");
    *field = member->get<std::string>();
  }
  const auto interval = value.find("interval");
  if (interval == value.end()) return missing("interval");
  if (interval->is_number_unsigned()) {
    config.interval = interval->get<std::uint64_t>();
  } else {
    return wrong("interval", "a non-negative integer");
  }
  if (const auto lang = value.find("lang"); lang != value.end()) {
    if (!lang->is_string()) return wrong("lang", "a string");
    config.lang = lang->get<std::string>();
  }
  return config;
}

}  // namespace velmora
