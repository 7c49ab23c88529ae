#pragma once

#include <string>
#include <string_view>

namespace velmora {

bool is_valid_utf8(std::string_view bytes);

// Replaces every invalid sequence with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Removes leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);

// The first run of non-white-space characters, or empty.
std::string_view first_word(std::string_view text);

}  // namespace velmora
