#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/pass_report.hpp"
#include "core/safe_line.hpp"

namespace velmora {

// velmora-update's words for what a pass did, in plain English for whoever reads the journal.
// Reply text from the service appears only where it cannot show a secret.

// Names that failed get a line each, up to this many a pass; the rest are counted.
inline constexpr std::size_t kFailedNamesShown = 20;

// Why one name was not updated (or, for an ok one, what the service did).
std::string host_reason(const PassReport& report, std::size_t index, const Secrets& secrets);

// A summary ("2 of 3 host names updated"), then a line per name that failed, at most
// kFailedNamesShown and then "… and N more". With a request per family, each name and family
// counts once and its line names the family ("b.example (IPv6): …").
std::vector<Line> pass_lines(const PassReport& report, const Secrets& secrets);

// The fatal refusal that ends a pass: which name, what the service said and what to do next.
Line refusal_line(const PassReport& report, std::string_view what_to_do, const Secrets& secrets);

Line newer_release_line(std::string_view version, std::string_view download_url);

}  // namespace velmora
