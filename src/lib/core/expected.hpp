#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>

namespace velmora {

// The core's one shape for work that can fail: the value, or the reason as the text a person
// reads (on the page, in the tooltip, on stderr). Nothing in the program branches on the kind of
// a failure, only shows it, so the reason is that text and nothing more.
//
// tl::expected rather than std::expected: the fuzz build's clang cannot use libstdc++'s.
template <typename T = void>
using Expected = tl::expected<T, std::string>;

// The failure side of an Expected. Always spelled out: an Expected whose value can be built from
// text (a JSON reply) would otherwise take a bare string for a value.
inline tl::unexpected<std::string> failure(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

// A failed system call below the wording layer: the system's error and the file or folder it
// concerns. Turned into text by os_error_text as soon as it leaves the file helpers.
struct OsError {
  std::error_code code;
  std::filesystem::path where;

  static OsError from_errno(int error, std::filesystem::path where) {
    return {std::error_code(error, std::system_category()), std::move(where)};
  }
};

template <typename T = void>
using OsExpected = tl::expected<T, OsError>;

// The one wording of OS errors: what failed, the path, the system's description, as in
// "cannot write /home/a/x.desktop: Permission denied". Without `what` (the settings file, whose
// page shows its own heading) it reads "Permission denied (/home/a/.config/x)".
inline std::string os_error_text(const OsError& error, std::string_view what = {}) {
  if (what.empty()) return error.code.message() + " (" + error.where.string() + ")";
  return std::string(what) + " " + error.where.string() + ": " + error.code.message();
}

}  // namespace velmora
