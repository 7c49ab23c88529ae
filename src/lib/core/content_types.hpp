#pragma once

#include <array>
#include <string_view>

namespace velmora {

// The content type the settings window serves a page resource with, by the end of its path;
// anything else goes out as bytes the page cannot run or style with.
constexpr const char* content_type_for(std::string_view path) {
  struct ContentType {
    std::string_view extension;
    const char* type;
  };
  constexpr std::array<ContentType, 8> kContentTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  }};
  for (const ContentType& entry : kContentTypes) {
    if (path.ends_with(entry.extension)) return entry.type;
  }
  return "application/octet-stream";
}

}  // namespace velmora
