#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.hpp"
#include "core/update.hpp"

namespace velmora {

// What one pass did for one host name. Decided here, once, from the reply or the transport;
// every shell says it in its own words from this and never from another shell's text.
enum class HostOutcome : std::uint8_t {
  Updated,      // "good": the service pointed the name at the address
  Unchanged,    // "nochg": the name already pointed there
  Refused,      // a fatal code: the login, the account or the client was refused
  Rejected,     // any other reply line: the service's own code, or a blank line
  NoReply,      // the reply had no line for this name
  Unreadable,   // the reply's body could not be read (cut, or longer than any honest reply)
  Unreachable,  // the request got no reply at all (see PassReport::transport_of)
};

// The outcome a reply code stands for.
HostOutcome outcome_of_code(std::string_view code);

// One pass over all host names, as the core ran it.
struct PassReport {
  // One per prepared name, in order; with both families chosen one per name and family, each
  // name's IPv4 result before its IPv6 one.
  std::vector<HostResult> results;
  std::vector<HostOutcome> outcomes;  // beside results
  // The requests that got no reply, at most one per family: their results are Unreachable.
  std::vector<HttpError> transport;

  // Why the request that `result` is from got no reply; null when it got one.
  const HttpError* transport_of(const HostResult& result) const;
  // The results are of two requests, one per family, and say which.
  bool per_family() const;

  std::size_t updated() const;  // names whose reply was ok
  bool all_updated() const;     // at least one name, and each ok
  // The first name the service refused fatally, in host order; null when none was.
  const HostResult* first_fatal() const;
  // Some name got no answer for a reason of the way there (no connection, no answer in time, a
  // reply cut off), which a try soon may not meet again; the service's own answers are not.
  bool transport_failed() const;
};

// Sends the request for every host name in settings (one per family with both chosen, at the
// same time) and reads what happened. Never fails:
// every failure is in the report. No name left after trimming: an empty report, nothing sent.
PassReport run_pass(HttpClient& client, const Config& settings, std::string_view endpoint);

// Which cycle ran a pass, for the shells that show them differently.
enum class PassKind : std::uint8_t {
  Scheduled,  // the background scheduler
  TrayMenu,   // the tray menu's update item
};

// A pass has ended, with what follows from it.
struct PassEnd {
  PassKind kind = PassKind::Scheduled;
  PassReport report;
  // A fatal reply stopped automatic updates until new settings arrive (scheduled passes only).
  bool stopped = false;
  // A newer release known when the pass ended (scheduled passes without a fatal reply only).
  std::optional<std::string> newer_release;
};

}  // namespace velmora
