#include "config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <array>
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

// "line 3, column 12": toml++ counts both from 1, columns in characters.
std::string place(const toml::source_region& where) {
  return "line " + std::to_string(where.begin.line) + ", column " +
         std::to_string(where.begin.column);
}

// The parser never sees text that is not UTF-8, so the place is found here: the first byte that
// begins no valid sequence. Everything before it is valid, so its line and column are as the
// parser would count them.
std::string invalid_utf8_reason(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 1;
    while (length <= 4 && !is_valid_utf8(text.substr(at, length))) ++length;
    if (length > 4) break;
    at += length;
  }
  const std::string_view before = text.substr(0, at);
  const std::size_t line_start = before.rfind('\n') + 1;  // npos + 1 is the first line's 0
  const std::string_view line = before.substr(line_start);
  const auto characters = std::count_if(line.begin(), line.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  return "line " + std::to_string(std::count(before.begin(), before.end(), '\n') + 1) +
         ", column " + std::to_string(characters + 1) + ": not valid UTF-8 (byte offset " +
         std::to_string(at) + ")";
}

// A key the program does not read is most likely a misspelt one: its warning says where it is.
// Keys are quoted as TOML writes them unless bare, so that no key can break the line it is in.
std::vector<std::string> unknown_key_warnings(const toml::table& table) {
  static constexpr std::array<std::string_view, 6> known = {
      "hosts", "username", "password", "interval", "lang", "address_family"};
  std::vector<std::pair<toml::source_position, std::string>> found;
  for (const auto& [key, node] : table) {
    if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
    const bool bare = !key.str().empty() && std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '-';
    });
    const std::string shown =
        bare ? std::string(key.str()) : toml_value_text(toml::value<std::string>(key.str()));
    found.emplace_back(key.source().begin, "unknown key `" + shown + "` at line " +
                                               std::to_string(key.source().begin.line) +
                                               " is ignored");
  }
  // The table holds its keys sorted by name; the warnings follow the document.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> warnings;
  warnings.reserve(found.size());
  for (auto& entry : found) warnings.push_back(std::move(entry.second));
  return warnings;
}

constexpr std::array<std::pair<AddressFamily, std::string_view>, 4> kFamilyNames{{
    {AddressFamily::Auto, "auto"},
    {AddressFamily::Ipv4, "ipv4"},
    {AddressFamily::Ipv6, "ipv6"},
    {AddressFamily::Both, "both"},
}};

constexpr std::string_view kFamilyChoices = "one of \"auto\", \"ipv4\", \"ipv6\", \"both\"";

}  // namespace

std::string_view address_family_name(AddressFamily family) {
  for (const auto& [value, name] : kFamilyNames) {
    if (value == family) return name;
  }
  return "auto";
}

std::optional<AddressFamily> address_family_from_name(std::string_view name) {
  for (const auto& [value, known] : kFamilyNames) {
    if (known == name) return value;
  }
  return std::nullopt;
}

fs::path config_path() {
  return configuration_folder() / kProgramName / "config.toml";
}

Expected<Config> parse_config_toml(std::string_view text) {
  return parse_config_toml(text, nullptr);
}

Expected<Config> parse_config_toml(std::string_view text, std::vector<std::string>* unknown_keys) {
  if (unknown_keys) unknown_keys->clear();
  if (!is_valid_utf8(text)) return failure(invalid_utf8_reason(text));
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    // toml++ may quote the text at fault, line ends included; a reason is one line.
    std::string description(error.description());
    std::replace_if(
        description.begin(), description.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return failure(place(error.source()) + ": " + description);
  }
  if (unknown_keys) *unknown_keys = unknown_key_warnings(table);

  const auto missing = [](std::string_view key) {
    return failure("no key `" + std::string(key) + "`");
  };
  const auto wrong = [](std::string_view key, const toml::node& node, std::string_view what) {
    return failure("`" + std::string(key) + "` at " + place(node.source()) + " must be " +
                   std::string(what));
  };
  Config config;
  const toml::node* hosts = table.get("hosts");
  if (!hosts) return missing("hosts");
  if (!hosts->is_array()) return wrong("hosts", *hosts, "a list of texts");
  std::size_t element = 0;
  for (const toml::node& host : *hosts->as_array()) {
    ++element;
    const auto* text_node = host.as_string();
    if (!text_node) {
      return failure("element " + std::to_string(element) + " of `hosts` at " +
                     place(host.source()) + " must be a text");
    }
    config.hosts.push_back(text_node->get());
  }
  for (auto [key, field] :
       {std::pair{"username", &config.username}, std::pair{"password", &config.password}}) {
    const toml::node* node = table.get(key);
    if (!node) return missing(key);
    const auto* value = node->as_string();
    if (!value) return wrong(key, *node, "a text");
    *field = value->get();
  }
  const toml::node* interval = table.get("interval");
  if (!interval) return missing("interval");
  const auto* minutes = interval->as_integer();
  if (!minutes || minutes->get() < 0) {
    return wrong("interval", *interval, "a whole number of minutes, 0 or more");
  }
  config.interval = static_cast<std::uint64_t>(minutes->get());
  if (const toml::node* lang = table.get("lang")) {
    const auto* lang_text = lang->as_string();
    if (!lang_text) return wrong("lang", *lang, "a text");
    config.lang = lang_text->get();
  }
  // Absent in files written before the setting existed: those read as they always did.
  if (const toml::node* family = table.get("address_family")) {
    const auto* name = family->as_string();
    const auto chosen = name ? address_family_from_name(name->get()) : std::nullopt;
    if (!chosen) return wrong("address_family", *family, kFamilyChoices);
    config.address_family = *chosen;
  }
  return config;
}

Config load_config() {
  return read_config_file(config_path()).config;
}

SettingsFile read_config_file(const fs::path& path) {
  const auto text = read_whole_file(path.c_str());
  if (!text) return {Config{}, os_error_text(text.error(), "cannot read the settings file"), {}};
  SettingsFile read;
  Expected<Config> parsed = parse_config_toml(*text, &read.warnings);
  if (parsed) {
    read.config = std::move(*parsed);
  } else {
    read.problem = "the settings file " + path.string() + " is damaged (" + parsed.error() +
                   "); it reads as the defaults";
  }
  return read;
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
  text += "address_family = " +
          toml_value_text(toml::value<std::string>(address_family_name(config.address_family))) +
          "\n";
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
  value["address_family"] = address_family_name(config.address_family);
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
  if (const auto family = value.find("address_family"); family != value.end()) {
    if (!family->is_string()) return wrong("address_family", "a string");
    const auto chosen = address_family_from_name(family->get<std::string>());
    if (!chosen) {
      return failure("invalid value for `address_family`: expected " + std::string(kFamilyChoices));
    }
    config.address_family = *chosen;
  }
  return config;
}

}  // namespace velmora
