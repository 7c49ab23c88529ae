/*
 * Turns the report of a pass into lines for the journal. pass_lines writes the summary and the
 * failures, refusal_line the fatal ending, and both take the reason for a name from host_reason.
 * That picks by outcome between a fixed sentence, the transport error of the request and the
 * service's own reply line. Text from outside the program is checked against the secrets before it
 * is quoted, and then shortened.
 */
#include "core/pass_lines.hpp"

#include <array>
#include <cmath>

#include "core/identity.hpp"
#include "core/utf8.hpp"

namespace velmora {
namespace {

// Both views point at string literals, so words_for can return one that stays valid for the whole
// run.
struct CodeWords {
  std::string_view code;
  std::string_view words;
};

// The codes a dynamic-DNS service of this kind answers with, and what they mean to a person.
constexpr std::array kCodeWords{
    CodeWords{"good", "updated"},
    CodeWords{"nochg", "already up to date"},
    CodeWords{"badauth", "the service refused the login"},
    CodeWords{"abuse", "the service has blocked the account"},
    CodeWords{"badagent", "the service refuses this client"},
    CodeWords{"nohost", "the service has no such host name"},
    CodeWords{"notfqdn", "not a fully qualified host name"},
    CodeWords{"numhost", "too many host names in one request"},
    CodeWords{"!yours", "the host name belongs to another account"},
    CodeWords{"dnserr", "the service's DNS failed; the next pass tries again"},
    CodeWords{"911", "the service has a problem of its own; the next pass tries again"},
};

// Reply text is shown up to this many bytes: a reply line may be thousands.
constexpr std::size_t kReplyShown = 200;

std::string shortened(std::string_view text) {
  if (text.size() <= kReplyShown) return std::string(text);
  // There are more than 200 bytes here, so text[200] exists. If a three-byte character fills bytes
  // 199 to 201, byte 200 is a continuation byte, the cut steps back to 199 and the character is
  // dropped whole. The ellipsis comes on top of the 200 bytes.
  std::size_t cut = kReplyShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string_view words_for(std::string_view code) {
  for (const CodeWords& known : kCodeWords) {
    if (known.code == code) return known.words;
  }
  // Empty means an unknown code, so no table entry may have empty words.
  return {};
}

// The client's own reason, in parentheses, unless it could show a secret (a refused redirect
// quotes where the service sent it).
std::string cause(const HttpError& error, const Secrets& secrets) {
  // The whole cause is checked, not the shortened one: a secret cut in two at the limit might no
  // longer be recognised. When the cause is withheld, the caller's fixed phrase stands alone.
  if (error.cause.empty() || secrets.touches(error.cause)) return {};
  return " (" + shortened(error.cause) + ")";
}

std::string transport_reason(const HttpError& error, const Secrets& secrets) {
  switch (error.kind) {
    case TransportFailure::Timeout: {
      // Rounded to the nearest second: 15000 ms gives 15, 1500 ms gives 2, and anything under 500
      // ms reads as 0.
      const auto seconds = std::lround(static_cast<double>(error.timeout.count()) / 1000.0);
      return "the service did not answer (timeout after " + std::to_string(seconds) + " s)";
    }
    case TransportFailure::Connect:
      return "no connection to the service" + cause(error, secrets);
    case TransportFailure::Resolve:
      return "the service's address could not be looked up" + cause(error, secrets);
    case TransportFailure::Tls:
      return "the secure connection to the service failed" + cause(error, secrets);
    case TransportFailure::Redirect:
      return "the service's redirect was not followed" + cause(error, secrets);
    case TransportFailure::Cut:
      return "the connection broke before the reply came" + cause(error, secrets);
    case TransportFailure::Garbled:
      return "the service's reply was not HTTP" + cause(error, secrets);
    case TransportFailure::NoRoute:
      // The label is empty for Any, so this wording relies on the request having been held to one
      // family.
      return "no " + std::string(ip_family_label(error.family)) + " route" + cause(error, secrets);
    // Shares the return below the switch, which also gives the function a result for a value
    // outside the enum. Without a default label, a compiler can warn when a new kind has no words.
    case TransportFailure::Request:
      break;
  }
  return "the request could not be sent" + cause(error, secrets);
}

std::string reply_reason(std::string_view message, const Secrets& secrets) {
  const std::string_view code = first_word(message);
  if (code.empty()) return "the service's reply line for it was blank";
  // A known code is shown with the table's words only. The rest of the message is dropped, which
  // is why this branch comes before the secrets check.
  if (const std::string_view words = words_for(code); !words.empty()) {
    return std::string(code) + " \u2014 " + std::string(words);
  }
  if (secrets.touches(message)) {
    return "the service's answer is left out here (it may hold the password)";
  }
  return "the service answered \"" + shortened(message) + "\", which this program does not know";
}

// The name as a line starts with it: with a request per family, also which one.
std::string shown_name(const HostResult& result) {
  if (result.family == IpFamily::Any) return result.hostname;
  return result.hostname + " (" + std::string(ip_family_label(result.family)) + ")";
}

}  // namespace

std::string host_reason(const PassReport& report, std::size_t index, const Secrets& secrets) {
  const HostResult& result = report.results.at(index);
  // results and outcomes are read with the same index, and at() throws if either is too short. The
  // four outcomes that break out are those decided by a reply line, so their reason comes from the
  // message.
  switch (report.outcomes.at(index)) {
    case HostOutcome::Updated:
    case HostOutcome::Unchanged:
    case HostOutcome::Refused:
    case HostOutcome::Rejected:
      break;
    case HostOutcome::NoReply:
      return "the service's reply had no line for it";
    case HostOutcome::Unreadable:
      return "the service's reply could not be read (cut off, or longer than any reply)";
    case HostOutcome::Unreachable:
      if (const HttpError* error = report.transport_of(result)) {
        return transport_reason(*error, secrets);
      }
      return "the request could not be sent";
  }
  return reply_reason(result.message, secrets);
}

std::vector<Line> pass_lines(const PassReport& report, const Secrets& secrets) {
  const std::size_t total = report.results.size();
  // Must come before the level is chosen: with no results, updated and total would both be 0 and
  // the pass would be logged as Info.
  if (total == 0) {
    return {{LinePriority::Error, "no host name to update: every entry of `hosts` is blank"}};
  }
  const std::size_t updated = report.updated();
  // Of three names, 3 updated gives Info, 0 gives Error, and 1 or 2 give Warning.
  const LinePriority level = updated == total ? LinePriority::Info
                             : updated == 0   ? LinePriority::Error
                                              : LinePriority::Warning;
  std::string summary = std::to_string(updated) + " of " + std::to_string(total);
  if (report.per_family()) {
    // Each name over each family counts on its own: the service keeps a record for each.
    summary += " updates done, each host name over IPv4 and over IPv6";
  } else {
    summary += total == 1 ? " host name updated" : " host names updated";
  }
  std::vector<Line> lines{{level, std::move(summary)}};
  std::size_t failed = 0;
  for (std::size_t i = 0; i < total; ++i) {
    if (report.results[i].ok) continue;
    // Goes on counting past the limit instead of leaving the loop, since the closing line needs
    // the full number: 23 failures give 20 lines and "… and 3 more".
    if (++failed > kFailedNamesShown) continue;
    lines.push_back({LinePriority::Warning,
                     shown_name(report.results[i]) + ": " + host_reason(report, i, secrets)});
  }
  if (failed > kFailedNamesShown) {
    lines.push_back({LinePriority::Warning,
                     "\u2026 and " + std::to_string(failed - kFailedNamesShown) + " more"});
  }
  return lines;
}

Line refusal_line(const PassReport& report, std::string_view what_to_do, const Secrets& secrets) {
  const HostResult* fatal = report.first_fatal();
  if (!fatal) return {LinePriority::Error, std::string(what_to_do)};
  // The subtraction yields an index only because first_fatal points into this same report's
  // results.
  const auto index = static_cast<std::size_t>(fatal - report.results.data());
  return {LinePriority::Error, shown_name(*fatal) + ": " + host_reason(report, index, secrets) +
                                   "; " + std::string(what_to_do)};
}

Line newer_release_line(std::string_view version, std::string_view download_url) {
  return {LinePriority::Notice, "a newer release, " + std::string(version) +
                                    ", is available (this is " + std::string(kAppVersion) +
                                    "): " + std::string(download_url)};
}

}  // namespace velmora
