/*
 * Keeps secrets out of written lines and makes control bytes visible. Secrets::add expands each
 * secret into the forms it may take, once as echoed and once as escaped text shows them. touches
 * then tests outside text against both lists, while safe_line masks with the first list, escapes,
 * and masks again with the second. Secrets must be added before the lines that could hold them are
 * written.
 */
#include "core/safe_line.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include "core/utf8.hpp"

namespace velmora {
namespace {

constexpr std::string_view kHidden = "********";

// The length of the UTF-8 sequence at the start of text, or 0 when it is not one.
std::size_t sequence_length(std::string_view text) {
  // Byte 0 is read unchecked, so text must not be empty. ASCII also gives 0 here, which is why
  // escape_controls deals with it before calling.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  }
  if (length == 0 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if (lead == 0xE0 && byte(1) < 0xA0) return 0;
  // For example, ED A0 80 would spell U+D800, the first surrogate.
  if (lead == 0xED && byte(1) > 0x9F) return 0;
  if (lead == 0xF0 && byte(1) < 0x90) return 0;
  if (lead == 0xF4 && byte(1) > 0x8F) return 0;
  return length;
}

void append_escape(std::string& out, const char* format, unsigned value) {
  std::array<char, 8> code{};
  std::snprintf(code.data(), code.size(), format, value);
  out += code.data();
}

std::string percent_encoded(std::string_view text, bool lower_case) {
  struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
  };
  std::unique_ptr<char, CurlFree> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  // A failed escape gives an empty string, which add drops from its lists.
  std::string result = escaped ? std::string(escaped.get()) : std::string();
  if (lower_case) {
    // Only the two hex digits after each "%" change, so other letters keep their case: "a/B"
    // becomes "a%2FB", then "a%2fB".
    for (std::size_t i = 0; i + 2 < result.size(); ++i) {
      if (result[i] != '%') continue;
      result[i + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(result[i + 1])));
      result[i + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(result[i + 2])));
    }
  }
  return result;
}

// blank must not be empty, or the search would find it at 0 without end.
std::string blanks_as_plus(std::string_view text, std::string_view blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = text.find(blank); at != std::string_view::npos; at = text.find(blank)) {
    out.append(text.substr(0, at));
    out += '+';
    text.remove_prefix(at + blank.size());
  }
  out.append(text);
  return out;
}

// Packs four bytes into 32 bits, "abcd" into 0x61626364, so equal values mean equal bytes. A
// larger kRevealing would push the first bytes out. The caller makes sure that at + kRevealing
// stays within text.
std::uint32_t window_at(std::string_view text, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < Secrets::kRevealing; ++i) {
    value = (value << 8) | static_cast<unsigned char>(text[at + i]);
  }
  return value;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x20 || lead == 0x7F) {
      append_escape(out, "\\x%02x", lead);
      text.remove_prefix(1);
      continue;
    }
    if (lead < 0x80) {
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = sequence_length(text);
    if (length == 0) {
      append_escape(out, "\\x%02x", lead);
      // Only the lead byte goes, so the bytes after it are looked at afresh: E2 82 41 comes out as
      // \xe2\x82A.
      text.remove_prefix(1);
      continue;
    }
    if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F) {
      append_escape(out, "\\u%04x", static_cast<unsigned char>(text[1]));
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

void Secrets::add(std::string_view secret) {
  // An empty form would be found in every text, so touches would reject everything.
  if (secret.empty()) return;
  std::vector<std::string> forms{std::string(secret), std::string(trim_unicode(secret)),
                                 percent_encoded(secret, false), percent_encoded(secret, true)};
  // As a form sends it: blanks as "+" (the rest as it is, or percent-encoded).
  forms.push_back(blanks_as_plus(secret, " "));
  forms.push_back(blanks_as_plus(percent_encoded(secret, false), "%20"));
  // The runs between line ends: each can stand on a reply line of its own.
  for (std::size_t start = 0; start < secret.size();) {
    // Without a further line end the run goes to the end of the secret. "ab\r\ncd" gives "ab" and
    // "cd"; the empty run between CR and LF is skipped.
    const std::size_t end = std::min(secret.find_first_of("\r\n", start), secret.size());
    if (end > start) forms.emplace_back(secret.substr(start, end - start));
    start = end + 1;
  }
  const auto keep = [](std::vector<std::string>& into, std::string form) {
    if (form.empty() || std::find(into.begin(), into.end(), form) != into.end()) return;
    into.push_back(std::move(form));
  };
  for (const std::string& form : forms) {
    keep(forms_, form);
    // In a written line a form stands escaped; one that is whole UTF-8 can only match whole
    // characters there, so masking it keeps the line valid.
    keep(written_forms_, escape_controls(form));
    if (is_valid_utf8(form)) keep(written_forms_, form);
  }
  // Longest first, so a form inside a longer one does not break it up: masking "abcd" before
  // "abcdef" would leave "ef" showing.
  for (auto* list : {&forms_, &written_forms_}) {
    std::stable_sort(list->begin(), list->end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
  }
}

bool Secrets::touches(std::string_view text) const {
  std::unordered_set<std::uint32_t> windows;
  for (const auto* list : {&forms_, &written_forms_}) {
    for (const std::string& form : *list) {
      // A form this short has no window of kRevealing bytes, so it is searched for whole.
      if (form.size() < kRevealing) {
        if (text.find(form) != std::string_view::npos) return true;
        continue;
      }
      // Overlapping windows catch a part from anywhere in the form: "hello" gives "hell" and
      // "ello". With all of them in one set, the text is walked only once.
      for (std::size_t at = 0; at + kRevealing <= form.size(); ++at) {
        windows.insert(window_at(form, at));
      }
    }
  }
  if (windows.empty()) return false;
  for (std::size_t at = 0; at + kRevealing <= text.size(); ++at) {
    if (windows.count(window_at(text, at)) != 0) return true;
  }
  return false;
}

namespace {

std::string mask_forms(std::string text, const std::vector<std::string>& forms) {
  for (const std::string& form : forms) {
    // Shorter forms stay readable here; touches is what reports them.
    if (form.size() < Secrets::kRevealing) continue;
    // The search goes on behind the mask, since a form such as "****" would otherwise be found in
    // it again without end.
    for (std::size_t at = text.find(form); at != std::string::npos;
         at = text.find(form, at + kHidden.size())) {
      text.replace(at, form.size(), kHidden);
    }
  }
  return text;
}

}  // namespace

std::string Secrets::mask(std::string text) const {
  return mask_forms(std::move(text), forms_);
}

// Expects the output of escape_controls, where the secret "ab\ncd" stands as "ab\x0acd", a form
// kept in written_forms_.
std::string Secrets::mask_written(std::string text) const {
  return mask_forms(std::move(text), written_forms_);
}

std::string safe_line(std::string_view text, const Secrets& secrets) {
  // Masked as stored before escaping (a secret may hold a control byte), and again as written
  // after it, so that no escape next to other text spells a secret out.
  return secrets.mask_written(escape_controls(secrets.mask(std::string(text))));
}

}  // namespace velmora
