#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The whole content of a file, or nullopt with errno set when it cannot be read.
std::optional<std::string> read_whole_file(const char* path);

// Why a write failed: the system's error number and the file or folder it concerns.
struct WriteFailure {
  int error;
  std::filesystem::path where;
};

// Replaces the file's content whole: a temporary file in the same folder, written and synced,
// then renamed over the old one. A failure at any step leaves the previous file as it was.
std::optional<WriteFailure> write_file_atomically(const std::filesystem::path& path,
                                                  std::string_view text, mode_t mode);

}  // namespace velmora
