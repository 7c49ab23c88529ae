/*
 * Turns launch at login on and off through one file, entry_, whose text is a desktop entry or a
 * property list depending on kind_. Nothing is remembered between calls: is_enabled() looks at the
 * file each time, enable() replaces it and disable() deletes it. The text builders escape the
 * program's path for their format, and desktop_entry_enabled() reads the desktop form back. File
 * errors come back as text naming the step that failed.
 */
#include "autostart.hpp"

#include <sstream>
#include <system_error>

#include "files.hpp"

namespace velmora {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kEntryName = "Velmora Client";

// Returning the bare unexpected lets one helper serve both Expected<bool> and Expected<>.
tl::unexpected<std::string> failed(std::string_view what, const std::error_code& error,
                                   const fs::path& where) {
  return failure(os_error_text({error, where}, what));
}

// The Exec key's own quoting: the argument in double quotes, with ", `, $ and \ escaped by a
// backslash, and % doubled since a lone % would start a field code.
std::string quote_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    // The added character goes in front of the original, which is still appended below: a$b%c
    // becomes "a\$b%%c", quotes included.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

// The escapes of every desktop-entry string value. A raw line break would end the value and
// let the rest of a program path pose as keys of its own. Other control characters have no
// escape; they cannot end a line and are kept as they are.
std::string escape_desktop_string(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Works in one pass over the input, so the ampersand of an entity just written is not escaped
// again: a<b gives a&lt;b.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Carriage returns count as blanks because std::getline strips only the line feed from a CRLF
// line. The end index is inclusive, hence the + 1: a space, "on" and a carriage return give begin
// 1, end 2 and length 2.
std::string trim_ascii(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

std::string desktop_entry_text(const fs::path& executable) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + std::string(kEntryName) + "\n";
  text += "Comment=Keeps your Velmora host names pointed at this computer\n";
  // Two layers, and their order matters: a reader first undoes the string escapes and then the
  // Exec quoting, so they are applied the other way round. A $ in the path becomes \$ by quoting
  // and \\$ in the file.
  text += "Exec=" + escape_desktop_string(quote_exec_argument(executable.string())) + "\n";
  text += "Icon=velmora-client\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

std::string launch_agent_text(const fs::path& executable) {
  const std::string label = xml_escape(std::string(kEntryName));
  // The path is a single element of the ProgramArguments array, so spaces in it need no quoting as
  // they do in Exec; escaping for XML is enough.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>" +
         label +
         "</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>" +
         xml_escape(executable.string()) +
         "</string>\n"
         "  </array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "</dict>\n"
         "</plist>\n";
}

// The entry counts as on when its main group has an Exec that is not empty. Hidden=true or
// X-GNOME-Autostart-enabled=false in that group turns it off at once, whether it stands before or
// after Exec.
bool desktop_entry_enabled(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  bool in_entry = false;
  bool enabled = false;
  while (std::getline(lines, line)) {
    const std::string trimmed = trim_ascii(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (trimmed.front() == '[') {
      // Any other group header clears the flag, so an Exec key belonging to a desktop action is
      // not taken for the entry's own.
      in_entry = trimmed == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    // Splits at the first equals sign only: Exec=env A=1 app keeps env A=1 app as its value.
    const auto equals = trimmed.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = trim_ascii(std::string_view(trimmed).substr(0, equals));
    const std::string value = trim_ascii(std::string_view(trimmed).substr(equals + 1));
    // If Exec appears more than once, the last one decides.
    if (key == "Exec") enabled = !value.empty();
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      return false;
    }
  }
  return enabled;
}

LaunchAtLogin::LaunchAtLogin(Kind kind, fs::path entry, fs::path executable)
    : kind_(kind), entry_(std::move(entry)), executable_(std::move(executable)) {}

Expected<bool> LaunchAtLogin::is_enabled() const {
  std::error_code error;
  if (!fs::exists(entry_, error)) {
    // A missing file leaves error clear and simply means off; error is set when the check itself
    // failed, for example on a folder that may not be searched.
    if (error) return failed("cannot check", error, entry_);
    return false;
  }
  const auto text = read_whole_file(entry_.c_str());
  if (!text) return failure(os_error_text(text.error(), "cannot read"));
  // For a launch agent a readable file is enough; its content is not examined.
  if (kind_ == Kind::LaunchAgent) return true;
  return desktop_entry_enabled(*text);
}

Expected<> LaunchAtLogin::enable() const {
  // Checked before the disk is touched, since an entry without a program would start nothing.
  if (executable_.empty()) return failure("cannot find the path of the running program");
  std::error_code error;
  // Folders that already exist are not an error here.
  fs::create_directories(entry_.parent_path(), error);
  if (error) return failed("cannot create folder", error, entry_.parent_path());
  const std::string text =
      kind_ == Kind::LaunchAgent ? launch_agent_text(executable_) : desktop_entry_text(executable_);
  // Replaced whole, so a half-written entry never reaches the desktop.
  return write_file_atomically(entry_, text, 0644).map_error([](const OsError& failed) {
    return os_error_text(failed, "cannot write");
  });
}

Expected<> LaunchAtLogin::disable() const {
  std::error_code error;
  // Removing a file that is not there sets no error, so turning off twice succeeds.
  fs::remove(entry_, error);
  if (error) return failed("cannot remove", error, entry_);
  return {};
}

}  // namespace velmora
