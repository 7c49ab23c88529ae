// The request's address and the names it carries, built without sending anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/update.hpp"

namespace velmora {
namespace {

// White space is judged by code point, not by byte. Order and duplicates must stay because reply
// lines are matched to names by position.
TEST(PrepareHosts, TrimsUnicodeWhiteSpaceAndDropsBlankNames) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    std::vector<std::string> expected;
  };
  // In the last case trimming stops at once: \xff and \xfe are not white space, so the blanks next
  // to them lie inside the name and remain.
  const Case cases[] = {
      {.name = "nothing stored", .hosts = {}, .expected = {}},
      {.name = "ASCII blanks around names",
       .hosts = {" a.example", "b.example\t", "\r\nc.example\n"},
       .expected = {"a.example", "b.example", "c.example"}},
      {.name = "Unicode white space around a name",
       .hosts = {"\u00a0\u3000a.example\u2028\u202f"},
       .expected = {"a.example"}},
      {.name = "blank and empty entries are dropped",
       .hosts = {"", "  ", "\u2003", "a.example"},
       .expected = {"a.example"}},
      {.name = "order and duplicates stay",
       .hosts = {"b.example", "a.example", "b.example"},
       .expected = {"b.example", "a.example", "b.example"}},
      {.name = "inner white space stays", .hosts = {" two words "}, .expected = {"two words"}},
      {.name = "a zero-width space is not white space",
       .hosts = {"\u200ba.example"},
       .expected = {"\u200ba.example"}},
      {.name = "invalid bytes are kept, not trimmed",
       .hosts = {"\xff a.example \xfe"},
       .expected = {"\xff a.example \xfe"}},
  };
  for (const Case& c : cases) EXPECT_EQ(prepare_hosts(c.hosts), c.expected) << c.name;
}

// Compares the whole URL, so a character that is escaped without need fails just as one that is
// missed.
TEST(BuildUpdateUrl, EscapesEveryNameSoThatOnlyCommasSeparateThem) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string query;  // what follows the endpoint
  };
  // A comma inside a name becomes %2C while the separators stay bare, so "a,b" as one name differs
  // from two names "a" and "b". Escaping works on bytes: the two-byte letter U+017C gives %C5%BC.
  // The NUL case passes its length of 3, since the literal alone would end after "a".
  const Case cases[] = {
      {.name = "one name", .names = {"a.example"}, .query = "?hostname=a.example"},
      {.name = "names joined by commas",
       .names = {"a.example", "b.example"},
       .query = "?hostname=a.example,b.example"},
      {.name = "no names", .names = {}, .query = "?hostname="},
      {.name = "unreserved characters stay",
       .names = {"a-b_c.d~e09AZ"},
       .query = "?hostname=a-b_c.d~e09AZ"},
      {.name = "characters that would start a parameter or end the query",
       .names = {"a&b=c", "d#e", "f g"},
       .query = "?hostname=a%26b%3Dc,d%23e,f%20g"},
      {.name = "a comma inside a name is not a separator",
       .names = {"a,b"},
       .query = "?hostname=a%2Cb"},
      {.name = "percent, slash, question mark and plus",
       .names = {"100%/?+"},
       .query = "?hostname=100%25%2F%3F%2B"},
      {.name = "UTF-8 travels byte by byte",
       .names = {"\u017c\u00f3\u0142w.example"},
       .query = "?hostname=%C5%BC%C3%B3%C5%82w.example"},
      {.name = "a NUL byte does not end the name",
       .names = {std::string("a\0b", 3)},
       .query = "?hostname=a%00b"},
      {.name = "line breaks cannot add a header",
       .names = {"a\r\nX-Evil: 1"},
       .query = "?hostname=a%0D%0AX-Evil%3A%201"},
  };
  // The endpoint brings its own slash, and the query is appended directly. With no names the
  // parameter is still written, with an empty value.
  const std::string endpoint = "https://update.velmora.example/";
  for (const Case& c : cases) {
    EXPECT_EQ(build_update_url(endpoint, c.names), endpoint + c.query) << c.name;
  }
}

}  // namespace
}  // namespace velmora
