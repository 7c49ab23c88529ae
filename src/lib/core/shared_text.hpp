#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace velmora {

// An immutable text whose copies share one buffer. A failed request gives every host the
// same description, which quotes the URL (up to a few thousand bytes) and with it host names:
// one copy per host would take memory for nothing.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(std::string_view text) : SharedText(std::string(text)) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  const std::string& str() const { return text_ ? *text_ : empty(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  const char* c_str() const { return str().c_str(); }

  // Copies of one text: whatever is worked out from one of them holds for the other, so
  // a pass over many results looks at the shared text once.
  bool shares_buffer_with(const SharedText& other) const { return text_ == other.text_; }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.str() == b.str(); }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text) {
    return out << text.str();
  }

 private:
  static const std::string& empty() {
    static const std::string nothing;
    return nothing;
  }
  std::shared_ptr<const std::string> text_;
};

}  // namespace velmora
