#pragma once

#include <string_view>

namespace velmora {

// Whether the page may have an address opened by the system's default handler: a mail,
// telephone or web address whose scheme is followed by a letter, digit or underscore and at
// least one more character. Everything else (files, scripts, other programs' schemes) is refused.
constexpr bool is_openable_link(std::string_view address) {
  constexpr std::string_view kSchemes[] = {"mailto:", "tel:", "http://", "https://"};
  for (std::string_view scheme : kSchemes) {
    if (address.substr(0, scheme.size()) != scheme) continue;
    const std::string_view rest = address.substr(scheme.size());
    if (rest.size() < 2) return false;
    const char first = rest.front();
    const bool word = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
                      (first >= '0' && first <= '9') || first == '_';
    // A line break cannot be the "one more character": the address ends at the first one.
    return word && rest[1] != '\n';
  }
  return false;
}

}  // namespace velmora
