// The reply's lines read against the names sent, without a server: what update_hosts does with
// a body once it has one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/update.hpp"
#include "core/utf8.hpp"

namespace velmora {
namespace {

// `body` holds raw bytes, and `expected` follows the names left once `hosts` is prepared, so it
// can be shorter than `hosts`. A HostResult is written as name, ok, fatal and message.
struct ReplyCase {
  const char* name;
  std::vector<std::string> hosts;  // as stored in the settings
  std::string body;                // as received
  std::vector<HostResult> expected;
};

// Lines and names pair up by position, and a blank line still takes its place: with
// "good\n\nnochg\n" for a, b and c, b gets the empty line and c gets nochg. A name past the last
// line gets kNoReply, which is neither ok nor fatal.
TEST(InterpretReply, ReadsOneLinePerNameInOrder) {
  const std::string no_reply(kNoReply);
  // In these rows good and nochg count as ok, badauth, abuse and badagent are fatal, and other
  // words such as nohost are plain failures. The message keeps the whole trimmed line, so the
  // no-break space after nochg ends the code yet stays in the text.
  const ReplyCase cases[] = {
      {.name = "CR LF and LF line ends",
       .hosts = {"a", "b"},
       .body = "good 1.2.3.4\r\nnochg 1.2.3.4\n",
       .expected = {{"a", true, false, "good 1.2.3.4"}, {"b", true, false, "nochg 1.2.3.4"}}},
      {.name = "fewer lines than names",
       .hosts = {"a", "b", "c"},
       .body = "good 1.2.3.4",
       .expected = {{"a", true, false, "good 1.2.3.4"},
                    {"b", false, false, no_reply},
                    {"c", false, false, no_reply}}},
      {.name = "blank line in the middle",
       .hosts = {"a", "b", "c"},
       .body = "good\n\nnochg\n",
       .expected = {{"a", true, false, "good"},
                    {"b", false, false, ""},
                    {"c", true, false, "nochg"}}},
      {.name = "badauth",
       .hosts = {"a"},
       .body = "badauth",
       .expected = {{"a", false, true, "badauth"}}},
      {.name = "codes are case-sensitive, blanks are trimmed",
       .hosts = {"a", "b", "c"},
       .body = "Good\nGOOD\n \tgood 1.1.1.1 \n",
       .expected = {{"a", false, false, "Good"},
                    {"b", false, false, "GOOD"},
                    {"c", true, false, "good 1.1.1.1"}}},
      {.name = "empty body",
       .hosts = {"a", "b"},
       .body = "",
       .expected = {{"a", false, false, no_reply}, {"b", false, false, no_reply}}},
      {.name = "fatal codes and an unknown code",
       .hosts = {"a", "b", "c", "d"},
       .body = "good\nabuse\nbadagent\nnohost\n",
       .expected = {{"a", true, false, "good"},
                    {"b", false, true, "abuse"},
                    {"c", false, true, "badagent"},
                    {"d", false, false, "nohost"}}},
      {.name = "lines beyond the names are ignored",
       .hosts = {"a"},
       .body = "nochg\nbadauth\n",
       .expected = {{"a", true, false, "nochg"}}},
      {.name = "invalid UTF-8 is replaced",
       .hosts = {"a"},
       .body = "good \xff",
       .expected = {{"a", true, false, "good \xEF\xBF\xBD"}}},
      {.name = "names are trimmed and blanks dropped",
       .hosts = {"  a.example \t", "", "   ", "a.example"},
       .body = "good\nnochg",
       .expected = {{"a.example", true, false, "good"}, {"a.example", true, false, "nochg"}}},
      {.name = "a code is only the first word",
       .hosts = {"a", "b"},
       .body = "goodbye\nnochg\u00a01.2.3.4\n",
       .expected = {{"a", false, false, "goodbye"}, {"b", true, false, "nochg\u00a01.2.3.4"}}},
      // A CR is white space: it ends the code, though only LF ends a line.
      {.name = "a lone CR ends no line",
       .hosts = {"a", "b"},
       .body = "good\rnochg\nbadauth\r",
       .expected = {{"a", true, false, "good\rnochg"}, {"b", false, true, "badauth"}}},
      {.name = "no names, no results", .hosts = {}, .body = "good\n", .expected = {}},
  };
  for (const ReplyCase& c : cases) {
    // Decoding comes before reading, so a received byte \xff is compared as EF BF BD, the
    // replacement character. Names are prepared first as well: four stored entries, two of them
    // blank, leave two names for the two lines. Equal names are not merged; each takes its own
    // line.
    EXPECT_EQ(interpret_reply(decode_utf8_lossy(c.body), prepare_hosts(c.hosts)), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace velmora
