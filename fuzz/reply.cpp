// The service's reply read against the host names of the settings: names before the first NUL
// byte, one per line, the reply body after it (without a NUL, the whole input is both).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "core/update.hpp"
#include "core/utf8.hpp"

namespace {

using namespace velmora;

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    // Settings text is UTF-8 by the time it holds names.
    lines.push_back(decode_utf8_lossy(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The query carries exactly the names: only unreserved characters and escapes, one comma
// between names, each piece decoding back to its name.
void check_query(const std::vector<std::string>& names) {
  const std::string prefix = "https://update.velmora.example/?hostname=";
  const std::string url = build_update_url("https://update.velmora.example/", names);
  FUZZ_CHECK(url.compare(0, prefix.size(), prefix) == 0);
  std::vector<std::string> decoded(1);
  for (std::size_t i = prefix.size(); i < url.size(); ++i) {
    const char c = url[i];
    if (c == ',') {
      decoded.emplace_back();
    } else if (c == '%') {
      FUZZ_CHECK(i + 2 < url.size());
      const int high = hex_value(url[i + 1]), low = hex_value(url[i + 2]);
      FUZZ_CHECK(high >= 0 && low >= 0);
      decoded.back() += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      FUZZ_CHECK(is_unreserved(c));
      decoded.back() += c;
    }
  }
  if (names.empty()) {
    FUZZ_CHECK(decoded == std::vector<std::string>(1));
  } else {
    FUZZ_CHECK(decoded == names);
  }
}

void check_results(std::string_view body, const std::vector<std::string>& names,
                   const std::vector<HostResult>& results) {
  FUZZ_CHECK(results.size() == names.size());
  std::size_t answered = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const HostResult& result = results[i];
    FUZZ_CHECK(result.hostname == names[i]);
    FUZZ_CHECK(trim_unicode(result.message) == result.message.str());
    const std::string code = reply_code(result.message);
    FUZZ_CHECK(result.ok == (code == "good" || code == "nochg"));
    FUZZ_CHECK(result.fatal == is_fatal(code));
    FUZZ_CHECK(!(result.ok && result.fatal));
    if (result.message.str() != kNoReply) ++answered;
  }
  // A line answers at most one name.
  const auto lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
  FUZZ_CHECK(answered <= (body.empty() ? 0 : lines));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view names_text = input.substr(0, split);
  const std::string_view raw_body =
      split == std::string_view::npos ? input : input.substr(split + 1);

  const std::vector<std::string> hosts = lines_of(names_text);
  const std::vector<std::string> names = prepare_hosts(hosts);
  FUZZ_CHECK(names.size() <= hosts.size());
  for (const std::string& name : names) {
    FUZZ_CHECK(!name.empty() && trim_unicode(name) == name);
  }
  check_query(names);

  // The body as update_hosts hands it over, and the raw bytes for memory safety alone.
  const std::string body = decode_utf8_lossy(raw_body);
  const std::vector<HostResult> results = interpret_reply(body, names);
  check_results(body, names, results);
  for (const HostResult& result : results) FUZZ_CHECK(is_valid_utf8(result.message));
  // What the page receives; nlohmann throws on invalid UTF-8, which would end the program.
  (void)host_results_to_json(results).dump();

  const std::vector<HostResult> raw_results = interpret_reply(raw_body, names);
  FUZZ_CHECK(raw_results.size() == names.size());
  return 0;
}
