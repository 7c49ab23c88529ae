// The content types the settings window serves the page's files with.
#include "core/content_types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// The end of the path decides the type, so the folder in "/bridge/page.js" changes nothing, and an
// unknown ending gives application/octet-stream. "/font.woff" must not pass for the longer
// ".woff2", nor "/page.js.map" for the ".js" in its middle.
TEST(ContentTypes, ByTheEndOfThePathCaseSensitively) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {.path = "/index.html", .type = "text/html"},
      {.path = "/i18n.js", .type = "text/javascript"},
      {.path = "/bridge/page.js", .type = "text/javascript"},
      {.path = "/style.css", .type = "text/css"},
      {.path = "/logo.png", .type = "image/png"},
      {.path = "/icon.svg", .type = "image/svg+xml"},
      {.path = "/strings.json", .type = "application/json"},
      {.path = "/favicon.ico", .type = "image/x-icon"},
      {.path = "/font.woff2", .type = "font/woff2"},
      {.path = "/font.woff", .type = "application/octet-stream"},
      {.path = "/INDEX.HTML", .type = "application/octet-stream"},
      {.path = "/page.js.map", .type = "application/octet-stream"},
      {.path = "/html", .type = "application/octet-stream"},
      {.path = "/", .type = "application/octet-stream"},
      {.path = "", .type = "application/octet-stream"},
  };
  // Wrapping the result in std::string makes EXPECT_EQ compare characters; two char pointers would
  // be compared by address.
  for (const Case& c : cases) EXPECT_EQ(std::string(content_type_for(c.path)), c.type) << c.path;
}

}  // namespace
}  // namespace velmora
