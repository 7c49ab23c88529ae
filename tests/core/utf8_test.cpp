// The UTF-8 helpers that every reply and every host name passes through.
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

struct BytesCase {
  // Names the case in a failure message; the raw bytes could be unreadable there.
  const char* name;
  // A std::string and not a C string, because one case holds a NUL: "a\0b" must keep its length of
  // 3.
  std::string bytes;
  bool valid;
  std::string lossy;  // decode_utf8_lossy's output
};

// Each invalid sequence becomes one U+FFFD per maximal valid prefix, as browsers decode it.
TEST(Utf8, ValidityAndLossyDecodingAgree) {
  // As a std::string it can be joined with +, so r + r stands for two replacements.
  const std::string r = kReplacement;
  // How many replacements a case expects depends on how far its bytes could still begin a valid
  // sequence. E2 82 is a proper start of three bytes, so both share one replacement and the A
  // after them survives. E0 allows only A0 to BF next, so in E0 80 AF nothing joins up and each
  // byte gets its own: three. ED A0 80 and F4 90 80 80 break at the second byte in the same way.
  // "a\x80" stands apart from "b" because a hex escape would swallow the b as another digit.
  const BytesCase cases[] = {
      {.name = "empty", .bytes = "", .valid = true, .lossy = ""},
      {.name = "ASCII", .bytes = "good 1.2.3.4", .valid = true, .lossy = "good 1.2.3.4"},
      {.name = "two, three and four bytes",
       .bytes = "\u017c\u20ac\U0001F600",
       .valid = true,
       .lossy = "\u017c\u20ac\U0001F600"},
      {.name = "highest code point",
       .bytes = "\xF4\x8F\xBF\xBF",
       .valid = true,
       .lossy = "\xF4\x8F\xBF\xBF"},
      {.name = "NUL is a character",
       .bytes = std::string("a\0b", 3),
       .valid = true,
       .lossy = std::string("a\0b", 3)},
      {.name = "lone continuation byte",
       .bytes = "a\x80"
                "b",
       .valid = false,
       .lossy = "a" + r + "b"},
      {.name = "byte never used", .bytes = "\xFF", .valid = false, .lossy = r},
      {.name = "overlong two-byte NUL", .bytes = "\xC0\x80", .valid = false, .lossy = r + r},
      {.name = "overlong three-byte form",
       .bytes = "\xE0\x80\xAF",
       .valid = false,
       .lossy = r + r + r},
      {.name = "surrogate", .bytes = "\xED\xA0\x80", .valid = false, .lossy = r + r + r},
      {.name = "beyond U+10FFFF",
       .bytes = "\xF4\x90\x80\x80",
       .valid = false,
       .lossy = r + r + r + r},
      {.name = "lead byte beyond F4", .bytes = "\xF5\x80", .valid = false, .lossy = r + r},
      {.name = "cut three-byte sequence is one replacement",
       .bytes = "\xE2\x82"
                "A",
       .valid = false,
       .lossy = r + "A"},
      {.name = "cut four-byte sequence at the end",
       .bytes = "ok\xF0\x9F\x98",
       .valid = false,
       .lossy = "ok" + r},
  };
  for (const BytesCase& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy) << c.name;
    // Holds for the invalid inputs too: whatever comes in, the decoded text must pass the validity
    // check.
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.bytes))) << c.name;
  }
}

TEST(Utf8, TrimAndFirstWordUseUnicodeWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
    std::string word;
  };
  const Case cases[] = {
      {.name = "empty", .text = "", .trimmed = "", .word = ""},
      {.name = "only white space", .text = " \t\r\n\v\f", .trimmed = "", .word = ""},
      {.name = "ASCII blanks",
       .text = "  good 1.2.3.4\t",
       .trimmed = "good 1.2.3.4",
       .word = "good"},
      {.name = "no-break and ideographic spaces",
       .text = "\u00a0nochg\u30001.2.3.4\u3000",
       .trimmed = "nochg\u30001.2.3.4",
       .word = "nochg"},
      {.name = "NEL, line and paragraph separators",
       .text = "\u0085\u2028abuse\u2029",
       .trimmed = "abuse",
       .word = "abuse"},
      {.name = "zero-width space and Mongolian vowel separator are not white space",
       .text = "\u200bgood\u180e",
       .trimmed = "\u200bgood\u180e",
       .word = "\u200bgood\u180e"},
      {.name = "invalid bytes count as text",
       .text = " \xff\xfe x \x80",
       .trimmed = "\xff\xfe x \x80",
       .word = "\xff\xfe"},
      {.name = "a lone NEL byte is not white space",
       .text = "\x85good",
       .trimmed = "\x85good",
       .word = "\x85good"},
  };
  // Both helpers get the untrimmed text, so first_word has to skip leading white space by itself.
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode(c.text), c.trimmed) << c.name;
    EXPECT_EQ(first_word(c.text), c.word) << c.name;
  }
}

}  // namespace
}  // namespace velmora
