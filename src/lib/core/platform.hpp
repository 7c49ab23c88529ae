#pragma once

#include <string_view>

namespace velmora {

// The release manifest names the version published for each operating system under a member
// of its own; the general "version" member serves when this one is absent.
inline constexpr std::string_view kReleaseManifestMember =
#ifdef __APPLE__
    "macos";
#else
    "linux";
#endif

}  // namespace velmora
