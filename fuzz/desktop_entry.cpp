// The launch-at-login entry reader on any text, and on the entries this program writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/autostart.hpp"

namespace {

// A path of the file system never holds a NUL byte; any other byte may appear in one.
bool could_be_a_path(std::string_view text) {
  return !text.empty() && text.find('\0') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string input(reinterpret_cast<const char*>(data), size);

  (void)desktop_entry_enabled(input);
  // Hiding the entry turns it off whatever came before.
  FUZZ_CHECK(!desktop_entry_enabled(input + "\n[Desktop Entry]\nHidden=true\n"));

  // The entry written for a program path reads as on, and as off once the user hides it: no
  // byte of the path, line breaks included, can add or change a key.
  if (could_be_a_path(input)) {
    const std::string entry = desktop_entry_text(input);
    FUZZ_CHECK(desktop_entry_enabled(entry));
    FUZZ_CHECK(!desktop_entry_enabled(entry + "Hidden=true\n"));
    FUZZ_CHECK(!desktop_entry_enabled(entry + "X-GNOME-Autostart-enabled=false\n"));
  }
  (void)launch_agent_text(input);
  return 0;
}
