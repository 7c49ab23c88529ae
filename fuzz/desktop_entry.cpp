// The launch-at-login entry reader on any text, and on the entries this program writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/autostart.hpp"

namespace {

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string input(reinterpret_cast<const char*>(data), size);

  (void)desktop_entry_enabled(input);
  // Hiding the entry turns it off whatever came before.
  FUZZ_CHECK(!desktop_entry_enabled(input + "\n[Desktop Entry]\nHidden=true\n"));

  // The entry written for a program path reads as on, and as off once the user hides it.
  // Paths with line breaks or other control characters are left out: the entry text does not
  // escape them yet.
  if (!input.empty() && !has_control_character(input)) {
    const std::string entry = desktop_entry_text(input);
    FUZZ_CHECK(desktop_entry_enabled(entry));
    FUZZ_CHECK(!desktop_entry_enabled(entry + "Hidden=true\n"));
    FUZZ_CHECK(!desktop_entry_enabled(entry + "X-GNOME-Autostart-enabled=false\n"));
  }
  (void)launch_agent_text(input);
  return 0;
}
