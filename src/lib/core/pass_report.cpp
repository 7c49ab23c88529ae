/*
 * Answers questions about a finished pass by scanning its vectors on every call; nothing is
 * cached, so the answers follow the current contents.
 */
#include "core/pass_report.hpp"

#include <algorithm>

namespace velmora {

std::size_t PassReport::updated() const {
  return static_cast<std::size_t>(
      std::count_if(results.begin(), results.end(), [](const HostResult& r) { return r.ok; }));
}

bool PassReport::all_updated() const {
  // Without the empty test, a pass over no names would count as a success, 0 being equal to 0.
  return !results.empty() && updated() == results.size();
}

const HostResult* PassReport::first_fatal() const {
  const auto fatal =
      std::find_if(results.begin(), results.end(), [](const HostResult& r) { return r.fatal; });
  // Points into results, so it is valid only until that vector changes.
  return fatal == results.end() ? nullptr : &*fatal;
}

const HttpError* PassReport::transport_of(const HostResult& result) const {
  const auto failed = std::find_if(transport.begin(), transport.end(), [&](const HttpError& e) {
    // A result marked Any takes the first error; an Ipv6 result skips an Ipv4 one.
    return result.family == IpFamily::Any || e.family == result.family;
  });
  return failed == transport.end() ? nullptr : &*failed;
}

bool PassReport::per_family() const {
  return std::any_of(results.begin(), results.end(),
                     [](const HostResult& r) { return r.family != IpFamily::Any; });
}

bool PassReport::transport_failed() const {
  return std::any_of(outcomes.begin(), outcomes.end(), [](HostOutcome outcome) {
    return outcome == HostOutcome::Unreachable || outcome == HostOutcome::Unreadable;
  });
}

}  // namespace velmora
