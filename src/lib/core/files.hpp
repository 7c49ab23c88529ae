#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace velmora {

// Far above any settings file or launch-at-login entry a person writes, far below a size
// that strains memory.
inline constexpr std::size_t kFileReadLimit = std::size_t{4} * 1024 * 1024;

// The whole content of a regular file (or of one a symbolic link names), or the system's error:
// EISDIR or EINVAL for a folder, FIFO, device or socket, which are not read at all, and EFBIG
// for more than `limit` bytes.
OsExpected<std::string> read_whole_file(const char* path, std::size_t limit = kFileReadLimit);

// Replaces the file's content whole: a temporary file in the same folder, written and synced,
// then renamed over the old one. A failure at any step leaves the previous file as it was.
// When the path is a symbolic link the link stays and the file it names gets the content.
// Only a regular file is replaced, or a name where no file is yet: a folder there (at the path
// or at the end of its links) fails with EISDIR, a FIFO, device or socket with "Not a regular
// file", and nothing changes.
// Temporaries that an interrupted earlier write left in that folder are removed first. A failure
// names the file or folder it concerns.
OsExpected<> write_file_atomically(const std::filesystem::path& path, std::string_view text,
                                   mode_t mode);

}  // namespace velmora
