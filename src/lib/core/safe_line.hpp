#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// syslog's levels, which journald reads from a "<N>" at the start of a line.
enum class LinePriority : std::uint8_t { Error = 3, Warning = 4, Notice = 5, Info = 6 };

struct Line {
  LinePriority priority = LinePriority::Info;
  std::string text;

  bool operator==(const Line&) const = default;
};

// The text with every byte below 0x20 and DEL written as \xNN, every C1 control (U+0080 to
// U+009F) as \uNNNN and every byte that is not part of UTF-8 as \xNN; nothing else changes.
// A terminal then cannot be retitled or cleared, and journald cannot be made to start a record
// (it ends one at NUL and at a line feed, and reads a leading "<N>" as the next one's level).
std::string escape_controls(std::string_view text);

// Passwords that no line may show. A secret reaches a line in more forms than it is stored in:
// a service may echo it trimmed or percent-encoded, and a line end inside it splits it over two
// reply lines.
class Secrets {
 public:
  // The shortest run of a secret that counts as showing it in text that comes from outside.
  static constexpr std::size_t kRevealing = 4;

  void add(std::string_view secret);

  // Whether text from outside (a reply of the service) could show a secret: it holds a form of
  // one whole, or any kRevealing bytes in a row of one. Such text is left out, not masked: a
  // mask over a short secret would give away its letters wherever they stand.
  bool touches(std::string_view text) const;

  // Every form of kRevealing bytes or more replaced by ********, longest first.
  std::string mask(std::string text) const;
  // The same for text already escaped: the forms as a written line shows them.
  std::string mask_written(std::string text) const;

 private:
  std::vector<std::string> forms_;          // as a service may echo them; longest first
  std::vector<std::string> written_forms_;  // as an escaped line shows them; longest first
};

// The one way a line leaves the program: secrets masked, then control bytes escaped.
std::string safe_line(std::string_view text, const Secrets& secrets);

}  // namespace velmora
