/*
 * The public functions walk their text one sequence at a time through decode_one, which consumes
 * at least one byte even of malformed input, so their loops advance. Validation stops at the first
 * bad sequence, lossy decoding swaps each for U+FFFD, and trimming and word splitting treat it as
 * non-space text. The last two return views into the caller's buffer, which must outlive them.
 */
#include "utf8.hpp"

#include <cstdint>

namespace velmora {
namespace {

struct Step {
  std::size_t length;  // bytes consumed
  char32_t code;       // valid only when ok
  bool ok;
};

// Decodes one sequence; an invalid one consumes its maximal valid prefix (at least one byte),
// which is how lossy decoders decide where one U+FFFD ends.
Step decode_one(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {1, b0, true};
  std::size_t need = 0;
  char32_t code = 0;
  // Range of the second byte only; narrowing it below shuts out overlong forms (E0 80 80),
  // surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, 0, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // Text that ends mid-sequence: E2 82 alone gives length 2, hence one U+FFFD, not two.
    if (i + k >= s.size()) return {k, 0, false};
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    // The offending byte is left for the next call: C3 41 gives length 1, then 41 decodes as "A".
    if (b < min || b > max) return {k, 0, false};
    code = (code << 6) | (b & 0x3F);
  }
  return {k, code, true};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Step step = decode_one(bytes, i);
    if (!step.ok) return false;
    i += step.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step step = decode_one(bytes, i);
    if (step.ok) {
      out.append(bytes.substr(i, step.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += step.length;
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Step step = decode_one(text, begin);
    if (!step.ok || !is_unicode_space(step.code)) break;
    begin += step.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Walk back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const Step step = decode_one(text, start);
    // The sequence must end exactly at end: for 20 80 the walk reaches the space, whose length 1
    // leaves 80 uncovered, so both bytes stay.
    if (!step.ok || start + step.length != end || !is_unicode_space(step.code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_word(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  std::size_t end = 0;
  while (end < trimmed.size()) {
    const Step step = decode_one(trimmed, end);
    if (step.ok && is_unicode_space(step.code)) break;
    end += step.length;
  }
  return trimmed.substr(0, end);
}

}  // namespace velmora
