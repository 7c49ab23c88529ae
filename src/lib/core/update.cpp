#include "update.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <future>
#include <memory>

#include "core/pass_report.hpp"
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

std::string_view family_member(IpFamily family) {
  return family == IpFamily::Ipv6 ? "ipv6" : "ipv4";
}

}  // namespace

nlohmann::ordered_json host_result_to_json(const HostResult& result) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["hostname"] = result.hostname;
  value["ok"] = result.ok;
  value["fatal"] = result.fatal;
  value["message"] = result.message.str();
  if (result.family != IpFamily::Any) value["family"] = family_member(result.family);
  return value;
}

nlohmann::ordered_json host_results_to_json(const std::vector<HostResult>& results) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const HostResult& result : results) list.push_back(host_result_to_json(result));
  return list;
}

std::size_t host_results_json_length(const std::vector<HostResult>& results) {
  // As dump() writes a string by default: quotes, the short escapes, \u00XX for the other
  // control bytes, every other byte as it is (UTF-8 is not escaped).
  const auto quoted_length = [](std::string_view text) {
    std::size_t length = 2;
    for (const char c : text) {
      switch (c) {
        case '"':
        case '\\':
        case '\b':
        case '\f':
        case '\n':
        case '\r':
        case '\t':
          length += 2;
          break;
        default:
          length += static_cast<unsigned char>(c) < 0x20 ? 6 : 1;
      }
    }
    return length;
  };
  const auto bool_length = [](bool value) {
    return std::string_view(value ? "true" : "false").size();
  };
  // One entry without its four values.
  constexpr std::size_t kEntryFrame =
      std::string_view(R"({"hostname":,"ok":,"fatal":,"message":})").size();

  // The shared message repeats in every entry: the sum can outgrow what it is measured from.
  std::size_t length = 0;
  const auto add = [&length](std::size_t more) {
    length = more > SIZE_MAX - length ? SIZE_MAX : length + more;
  };
  add(results.empty() ? 2 : results.size() + 1);  // brackets and commas
  const SharedText* measured = nullptr;
  std::size_t message_length = 0;
  for (const HostResult& result : results) {
    if (measured == nullptr || !result.message.shares_buffer_with(*measured)) {
      measured = &result.message;
      message_length = quoted_length(result.message.str());
    }
    add(kEntryFrame);
    add(quoted_length(result.hostname));
    add(bool_length(result.ok));
    add(bool_length(result.fatal));
    add(message_length);
    if (result.family != IpFamily::Any) {
      add(std::string_view(R"(,"family":)").size() + quoted_length(family_member(result.family)));
    }
  }
  return length;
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

namespace {

// Matches lines to names by position; yields how many names had a line of their own.
std::size_t match_lines(std::string_view body, const std::vector<std::string>& names,
                        std::vector<HostResult>& results) {
  results.reserve(names.size());
  std::size_t position = 0;
  std::size_t matched = 0;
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
    ++matched;
    position = next;
  }
  return matched;
}

}  // namespace

std::vector<HostResult> interpret_reply(std::string_view body,
                                        const std::vector<std::string>& names) {
  std::vector<HostResult> results;
  match_lines(body, names, results);
  return results;
}

HostOutcome outcome_of_code(std::string_view code) {
  if (code == "good") return HostOutcome::Updated;
  if (code == "nochg") return HostOutcome::Unchanged;
  if (is_fatal(code)) return HostOutcome::Refused;
  return HostOutcome::Rejected;
}

namespace {

// The families a pass sends a request over, each forced onto its own; Any lets the system pick.
std::vector<IpFamily> request_families(AddressFamily setting) {
  switch (setting) {
    case AddressFamily::Ipv4:
      return {IpFamily::Ipv4};
    case AddressFamily::Ipv6:
      return {IpFamily::Ipv6};
    case AddressFamily::Both:
      return {IpFamily::Ipv4, IpFamily::Ipv6};
    case AddressFamily::Auto:
      break;
  }
  return {IpFamily::Any};
}

// What one request did for every name.
PassReport read_outcome(HttpResult outcome, const std::vector<std::string>& names) {
  PassReport report;
  if (!outcome) {
    const SharedText message(outcome.error().text);
    report.results.reserve(names.size());
    for (const std::string& name : names) report.results.push_back({name, false, false, message});
    report.outcomes.assign(names.size(), HostOutcome::Unreachable);
    report.transport.push_back(std::move(outcome.error()));
    return report;
  }
  if (!outcome->body_complete) {
    match_lines("", names, report.results);
    report.outcomes.assign(names.size(), HostOutcome::Unreadable);
    return report;
  }
  const std::string body = decode_utf8_lossy(outcome->body);
  const std::size_t matched = match_lines(body, names, report.results);
  report.outcomes.reserve(names.size());
  for (std::size_t i = 0; i < report.results.size(); ++i) {
    report.outcomes.push_back(i < matched ? outcome_of_code(reply_code(report.results[i].message))
                                          : HostOutcome::NoReply);
  }
  return report;
}

}  // namespace

PassReport run_pass(HttpClient& client, const Config& settings, std::string_view endpoint) {
  const std::vector<std::string> names = prepare_hosts(settings.hosts);
  if (names.empty()) return {};
  const std::vector<IpFamily> families = request_families(settings.address_family);
  // Every request is under way before any is waited for: a family that never answers costs
  // the pass one time-out, not one more.
  const std::string url = build_update_url(endpoint, names);
  std::vector<std::future<HttpResult>> pending;
  pending.reserve(families.size());
  for (const IpFamily family : families) {
    HttpRequest request;
    request.url = url;
    request.family = family;
    request.user_agent = user_agent();
    request.basic_auth = std::pair{settings.username, settings.password};
    request.max_body = kReplyMarginBytes + kReplyBytesPerName * names.size();
    request.url_shown_in_errors = std::clamp(kRepeatedUrlBudget / (names.size() * families.size()),
                                             kShortestUrlShown, kUrlShownInErrors);
    pending.push_back(client.get(std::move(request)));
  }
  if (families.size() == 1) return read_outcome(pending.front().get(), names);

  // Each name's results side by side, in family order, so that a name reads as one entry.
  std::vector<PassReport> reports;
  reports.reserve(pending.size());
  for (auto& reply : pending) reports.push_back(read_outcome(reply.get(), names));
  PassReport report;
  report.results.reserve(names.size() * families.size());
  report.outcomes.reserve(names.size() * families.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t f = 0; f < families.size(); ++f) {
      report.results.push_back(std::move(reports[f].results[i]));
      report.results.back().family = families[f];
      report.outcomes.push_back(reports[f].outcomes[i]);
    }
  }
  for (PassReport& each : reports) {
    for (HttpError& error : each.transport) report.transport.push_back(std::move(error));
  }
  return report;
}

std::vector<HostResult> update_hosts(HttpClient& client, const Config& settings,
                                     std::string_view endpoint) {
  return run_pass(client, settings, endpoint).results;
}

}  // namespace velmora
