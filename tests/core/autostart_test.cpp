/*
 * Checks the text of the two kinds of start-at-login entry, and then the switch that writes and
 * removes them in a temporary home. The desktop entry gets the closest look: its Exec line is
 * compared literally, and then read back through GLib, so that an odd program path can neither add
 * a line nor change the command. exec_line, exec_keys and command_as_desktops_read_it each read
 * the same generated text in a different way. The last tests work on real files and on the
 * environment's configuration folder.
 */
#include "core/autostart.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "succeeded.hpp"
#include "temp_home.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::succeeded;

// Returns the value of the first Exec line that follows another line; the text must contain one.
// The 6 skips the line break and "Exec=", and the search for the end starts one further on so as
// not to find that same line break. With "[Desktop Entry]" in front, start is 15 and the value
// begins at 21.
std::string exec_line(const std::string& text) {
  const auto start = text.find("\nExec=");
  return text.substr(start + 6, text.find('\n', start + 1) - start - 6);
}

TEST(DesktopEntry, QuotesTheExecutablePathAsTheFormatRequires) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // Two layers of escaping meet here. Quoting puts a backslash before a double quote, backtick,
  // dollar sign or backslash, and the key file format then doubles each backslash: a quote ends up
  // behind two, and one backslash becomes four. A percent sign is doubled because a single one
  // starts a field code. Line breaks, tabs and carriage returns need only the key file's own
  // escapes, which the raw strings show as a backslash and a letter.
  const Case cases[] = {
      {"/usr/bin/velmora-client", R"("/usr/bin/velmora-client")"},
      {"/opt/my apps/velmora", R"("/opt/my apps/velmora")"},
      {"/opt/100%/velmora", R"("/opt/100%%/velmora")"},
      {"/opt/a\"b/velmora", R"("/opt/a\\"b/velmora")"},
      {"/opt/$HOME/`x`/velmora", R"("/opt/\\$HOME/\\`x\\`/velmora")"},
      {"/opt/back\\slash/velmora", R"("/opt/back\\\\slash/velmora")"},
      {"/opt/line\nbreak/velmora", R"("/opt/line\nbreak/velmora")"},
      {"/opt/tab\there\rand/velmora", R"("/opt/tab\there\rand/velmora")"},
  };
  for (const Case& c : cases) {
    const std::string text = desktop_entry_text(c.path);
    EXPECT_EQ(exec_line(text), c.exec) << c.path;
    EXPECT_TRUE(desktop_entry_enabled(text)) << c.path;
  }
  const std::string text = desktop_entry_text("/usr/bin/velmora-client");
  // Searching backwards from position 0 can match only at the very start, so the group header has
  // to be the first line.
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Velmora Client\n"), std::string::npos);
}

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

// The command as GLib-based desktops read it: the key file's string escapes undone, the Exec
// value split by shell quoting rules, and %% taken back to %.
std::vector<std::string> command_as_desktops_read_it(const std::string& text) {
  const KeyFile file(g_key_file_new(), &g_key_file_free);
  GError* error = nullptr;
  gchar* exec = nullptr;
  gchar** argv = nullptr;
  gint argc = 0;
  std::vector<std::string> command;
  // Each step runs only if the one before it succeeded, so at most one error is set. After a
  // failure the command stays empty and the pointers not yet filled are null, which the GLib calls
  // below accept.
  if (g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, &error) &&
      (exec = g_key_file_get_string(file.get(), "Desktop Entry", "Exec", &error)) &&
      g_shell_parse_argv(exec, &argc, &argv, &error)) {
    for (gint i = 0; i < argc; ++i) {
      std::string argument = argv[i];
      // The search resumes after the percent sign that was kept, so four in a row become two and
      // not one.
      for (auto at = argument.find("%%"); at != std::string::npos;
           at = argument.find("%%", at + 1)) {
        argument.erase(at, 1);
      }
      command.push_back(std::move(argument));
    }
  }
  if (error) ADD_FAILURE() << error->message;
  g_clear_error(&error);
  g_free(exec);
  g_strfreev(argv);
  return command;
}

// Counts Exec keys in all groups, so that a path smuggling in a group of its own is noticed too.
std::size_t exec_keys(const std::string& text) {
  std::istringstream lines(text);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    // Blanks before the equals sign are not part of the key: in "Exec =x" the sign is at 5, the
    // last other character at 3, and the first 4 characters are compared. A line that starts with
    // the sign makes equals - 1 wrap round, but then the compared text starts with "=" and cannot
    // match.
    if (equals != std::string::npos &&
        line.substr(0, line.find_last_not_of(" \t", equals - 1) + 1) == "Exec") {
      ++count;
    }
  }
  return count;
}

TEST(DesktopEntry, AnyProgramPathComesBackWholeAsTheOneCommand) {
  constexpr const char* paths[] = {
      "/usr/bin/velmora-client",
      "/opt/evil\nExec=/bin/evil",
      "/opt/x\n[Desktop Action a]\nExec=/bin/evil\n",
      "/opt/cr\rExec=/bin/evil",
      "/opt/tab\there/velmora",
      "/opt/escape\x1b[0m\x01/velmora",
      "/opt/back\\nslash\\/velmora",
      "/opt/\"quoted\" $HOME `x` 100%u/velmora",
  };
  const auto line_count = [](const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
  };
  // An ordinary path sets the expected number of lines, so the check holds whatever other keys the
  // entry has.
  const auto plain_lines = line_count(desktop_entry_text("/usr/bin/velmora-client"));
  for (const char* path : paths) {
    const std::string text = desktop_entry_text(path);
    EXPECT_EQ(exec_keys(text), 1u) << text;
    EXPECT_EQ(line_count(text), plain_lines) << text;
    // Comparing the whole vector also proves that blanks and quotes in the path did not split it
    // into several arguments.
    EXPECT_EQ(command_as_desktops_read_it(text), std::vector<std::string>{path}) << text;
  }
}

TEST(DesktopEntry, UserChoicesOutsideTheProgramReadAsOff) {
  struct Case {
    const char* text;
    bool enabled;
  };
  // An entry is on only if its main group has an Exec key and neither Hidden=true nor the GNOME
  // key set to false. The last two cases show that keys in other groups count neither for nor
  // against it.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/v\n", true},
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/v\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\nExec=/usr/bin/v\n", false},
      {"[Desktop Entry]\nExec=/usr/bin/v\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=/usr/bin/v\nHidden=false\n", true},
      {"[Desktop Entry]\nType=Application\n", false},
      {"[Other]\nExec=/usr/bin/v\n", false},
      {"[Desktop Entry]\nExec=/usr/bin/v\n[Desktop Action x]\nHidden=true\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_entry_enabled(c.text), c.enabled) << c.text;
}

TEST(LaunchAgent, PropertyListNamesTheProgramAndRunsAtLoad) {
  // The path holds an ampersand and both angle brackets, which must come out as XML entities for
  // the list to stay well formed.
  const std::string text =
      launch_agent_text("/Applications/Velmora Client.app/Contents/MacOS/v&<x>");
  EXPECT_NE(text.find("<key>Label</key>\n  <string>Velmora Client</string>"), std::string::npos);
  EXPECT_NE(text.find("<key>ProgramArguments</key>\n  <array>\n    <string>/Applications/Velmora "
                      "Client.app/Contents/MacOS/v&amp;&lt;x&gt;</string>\n  </array>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<key>RunAtLoad</key>\n  <true/>"), std::string::npos);
}

TEST(LaunchAtLogin, SwitchesOnAndOffIdempotently) {
  testing::TempHome home;
  for (const auto kind : {LaunchAtLogin::Kind::XdgAutostart, LaunchAtLogin::Kind::LaunchAgent}) {
    // Both kinds use the same path, so the second round relies on the first having removed its
    // entry. The test makes no "entries" folder itself; enable() has to cope with that.
    const fs::path entry = home.path() / "entries" / "velmora";
    const LaunchAtLogin facility(kind, entry, "/usr/bin/velmora-client");
    EXPECT_EQ(facility.is_enabled(), false);
    EXPECT_TRUE(succeeded(facility.enable()));
    EXPECT_TRUE(succeeded(facility.enable()));
    EXPECT_EQ(facility.is_enabled(), true);
    std::size_t files = 0;
    // Counting the directory's files would expose a temporary file left behind by the repeated
    // enable().
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(entry.parent_path())) ++files;
    EXPECT_EQ(files, 1u) << "one entry, no leftovers";
    EXPECT_TRUE(succeeded(facility.disable()));
    EXPECT_TRUE(succeeded(facility.disable()));
    EXPECT_EQ(facility.is_enabled(), false);
  }
}

TEST(LaunchAtLogin, CurrentUserEntryFollowsXdgConfigHome) {
  testing::TempHome home;
  EXPECT_EQ(LaunchAtLogin::for_current_user().entry(),
            home.path() / ".config/autostart/velmora-client.desktop");
  ::setenv("XDG_CONFIG_HOME", (home.path() / "cfg").c_str(), 1);
  // Asked for again now that the variable is set; the expectation above covers the fallback to
  // .config under the home folder.
  const LaunchAtLogin facility = LaunchAtLogin::for_current_user();
  EXPECT_EQ(facility.entry(), home.path() / "cfg/autostart/velmora-client.desktop");
  ASSERT_TRUE(succeeded(facility.enable()));
  std::ifstream in(facility.entry());
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The entry starts this very test program, by its canonical path.
  EXPECT_EQ(exec_line(text), "\"" + fs::canonical("/proc/self/exe").string() + "\"");
}

}  // namespace
}  // namespace velmora
