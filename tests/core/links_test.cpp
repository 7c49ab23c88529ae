#include "core/links.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace velmora {
namespace {

struct LinkCase {
  std::string_view address;
  bool opens;
};

constexpr std::array kLinkCases = std::to_array<LinkCase>({
    // What the page opens: the download page, mail and telephone.
    {.address = "https://velmora.example/download", .opens = true},
    {.address = "http://velmora.example/", .opens = true},
    {.address = "mailto:support@velmora.example", .opens = true},
    {.address = "tel:+48123456789", .opens = false},  // "+" is not a word character
    {.address = "tel:48123456789", .opens = true},
    {.address = "https://_a", .opens = true},
    {.address = "https://ab", .opens = true},
    {.address = "https://a/", .opens = true},
    {.address = "https://a\n", .opens = false},
    {.address = "https://a_\n", .opens = true},  // "_" is the one more character
    // Too short: the word character needs one more character after it.
    {.address = "https://a", .opens = false},
    {.address = "https://", .opens = false},
    {.address = "mailto:x", .opens = false},
    {.address = "", .opens = false},
    // The scheme must be followed by a letter, digit or underscore.
    {.address = "https:///etc/passwd", .opens = false},
    {.address = "https://-evil.example", .opens = false},
    {.address = "https:// velmora.example", .opens = false},
    {.address = "http:/velmora.example", .opens = false},
    {.address = "mailto:", .opens = false},
    // Other schemes, and the right ones in another case or with something before them.
    {.address = "file:///etc/passwd", .opens = false},
    {.address = "javascript:alert(1)", .opens = false},
    {.address = "app://localhost/index.html", .opens = false},
    {.address = "ftp://velmora.example/", .opens = false},
    {.address = "HTTPS://velmora.example/", .opens = false},
    {.address = " https://velmora.example/", .opens = false},
    {.address = "httpx://velmora.example/", .opens = false},
    {.address = "smb://server/share", .opens = false},
});

TEST(OpenableLink, FollowsTheSchemeRule) {
  for (const LinkCase& c : kLinkCases) {
    EXPECT_EQ(is_openable_link(c.address), c.opens) << '"' << c.address << '"';
  }
}

static_assert(is_openable_link("https://velmora.example/download"));
static_assert(!is_openable_link("file:///"));

}  // namespace
}  // namespace velmora
