#include "update.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/platform.hpp"
#include "utf8.hpp"

namespace velmora {
namespace {

struct FatalCode {
  std::string_view code;
  std::string_view description;
};

constexpr std::array kFatalCodes{
    FatalCode{"badauth", "bledne dane logowania"},
    FatalCode{"abuse", "konto zablokowane (abuse)"},
    FatalCode{"badagent", "niedozwolony klient"},
};

bool is_ok_code(std::string_view code) {
  return code == "good" || code == "nochg";
}

std::string escape_query_value(std::string_view text) {
  struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
  };
  std::unique_ptr<char, CurlFree> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  return escaped ? std::string(escaped.get()) : std::string();
}

HostResult result_for(const std::string& name, std::string_view line) {
  HostResult result;
  result.hostname = name;
  result.message = trim_unicode(line);
  const std::string code = reply_code(result.message);
  result.ok = is_ok_code(code);
  result.fatal = is_fatal(code);
  return result;
}

// An honest reply line is a code and an address or two; the margin leaves room for a longer
// notice. A longer body is what a hostile or broken service sends, and is not read.
constexpr std::size_t kReplyBytesPerName = 128;
constexpr std::size_t kReplyMarginBytes = std::size_t{16} * 1024;

// A failed request gives every name the same text, and the page's answer holds it once per
// name. The URL it quotes holds every name, so it is cut to keep all those copies of it within
// this size, up to the shortest cut (at 65,536 names); each name's entry is then a few hundred
// bytes. 20,000 names answer in about 12 MB, a tenth of what one D-Bus message can carry.
constexpr std::size_t kRepeatedUrlBudget = std::size_t{8} * 1024 * 1024;
constexpr std::size_t kShortestUrlShown = 128;  // still the endpoint and a few names

}  // namespace

nlohmann::ordered_json host_result_to_json(const HostResult& result) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["hostname"] = result.hostname;
  value["ok"] = result.ok;
  value["fatal"] = result.fatal;
  value["message"] = result.message.str();
  return value;
}

nlohmann::ordered_json host_results_to_json(const std::vector<HostResult>& results) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const HostResult& result : results) list.push_back(host_result_to_json(result));
  return list;
}

bool is_fatal(std::string_view code) {
  for (const FatalCode& fatal : kFatalCodes) {
    if (fatal.code == code) return true;
  }
  return false;
}

std::string fatal_description(std::string_view code) {
  for (const FatalCode& fatal : kFatalCodes) {
    if (fatal.code == code) return std::string(fatal.description);
  }
  return "blad krytyczny";
}

std::string reply_code(std::string_view message) {
  return std::string(first_word(message));
}

std::string user_agent() {
  return "velmora-client-cpp/" + std::string(kAppVersion) + " (" +
         std::string(platform::system_name()) + ")";
}

std::vector<std::string> prepare_hosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> names;
  for (const std::string& host : hosts) {
    const std::string_view trimmed = trim_unicode(host);
    if (!trimmed.empty()) names.emplace_back(trimmed);
  }
  return names;
}

std::string build_update_url(std::string_view endpoint, const std::vector<std::string>& names) {
  std::string url(endpoint);
  url += "?hostname=";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) url += ',';
    url += escape_query_value(names[i]);
  }
  return url;
}

std::vector<HostResult> interpret_reply(std::string_view body,
                                        const std::vector<std::string>& names) {
  std::vector<HostResult> results;
  results.reserve(names.size());
  std::size_t position = 0;
  for (const std::string& name : names) {
    if (position >= body.size()) {
      results.push_back(result_for(name, kNoReply));
      continue;
    }
    std::size_t end = body.find('\n', position);
    const std::size_t next = end == std::string_view::npos ? body.size() : end + 1;
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(position, end - position);
    if (!line.empty() && line.back() == '\r' && end < body.size()) line.remove_suffix(1);
    results.push_back(result_for(name, line));
    position = next;
  }
  return results;
}

std::vector<HostResult> update_hosts(HttpClient& client, const Config& settings,
                                     std::string_view endpoint) {
  const std::vector<std::string> names = prepare_hosts(settings.hosts);
  if (names.empty()) return {};
  HttpRequest request;
  request.url = build_update_url(endpoint, names);
  request.user_agent = user_agent();
  request.basic_auth = std::pair{settings.username, settings.password};
  request.max_body = kReplyMarginBytes + kReplyBytesPerName * names.size();
  request.url_shown_in_errors =
      std::clamp(kRepeatedUrlBudget / names.size(), kShortestUrlShown, kUrlShownInErrors);
  HttpResult outcome = client.get(std::move(request)).get();
  if (!outcome) {
    const SharedText message(std::move(outcome.error()));
    std::vector<HostResult> results;
    results.reserve(names.size());
    for (const std::string& name : names) results.push_back({name, false, false, message});
    return results;
  }
  const std::string body = outcome->body_complete ? decode_utf8_lossy(outcome->body) : "";
  return interpret_reply(body, names);
}

}  // namespace velmora
