#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "core/identity.hpp"
#include "http_client.hpp"
#include "shared_text.hpp"

namespace velmora {

inline constexpr std::string_view kNoReply = "brak odpowiedzi";

struct HostResult {
  std::string hostname;
  bool ok = false;
  bool fatal = false;
  SharedText message;  // one buffer for every host of a failed request
  // With both families chosen, the family of the request this result is from; Any when one
  // request served every name.
  IpFamily family = IpFamily::Any;

  bool operator==(const HostResult&) const = default;
};

// The result as the page reads it; "family" ("ipv4" or "ipv6") only for a result of one of
// two requests, so that a single request answers as it always did.
nlohmann::ordered_json host_result_to_json(const HostResult& result);
nlohmann::ordered_json host_results_to_json(const std::vector<HostResult>& results);
// The length of host_results_to_json(results).dump(), found without building either: a list
// too long to send is refused before it takes several times that length in memory. A message
// that consecutive results share is measured once. SIZE_MAX when the length overflows.
std::size_t host_results_json_length(const std::vector<HostResult>& results);

bool is_fatal(std::string_view code);
std::string fatal_description(std::string_view code);

// First white-space-separated word of a trimmed reply line.
std::string reply_code(std::string_view message);

std::string user_agent();

// Trimmed, non-empty host names in their original order; duplicates stay.
std::vector<std::string> prepare_hosts(const std::vector<std::string>& hosts);

// The endpoint followed by the hostname query; each name is escaped so that no character of
// a name can change what the request asks.
std::string build_update_url(std::string_view endpoint, const std::vector<std::string>& names);

// One result per name, matched to the reply lines by position.
std::vector<HostResult> interpret_reply(std::string_view body,
                                        const std::vector<std::string>& names);

// Never fails: every failure is folded into the results.
std::vector<HostResult> update_hosts(HttpClient& client, const Config& settings,
                                     std::string_view endpoint);

}  // namespace velmora
