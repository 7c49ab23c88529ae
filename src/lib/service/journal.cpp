#include "service/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace velmora::service {
namespace {

constexpr std::string_view kHidden = "********";

// systemd sets JOURNAL_STREAM to "DEVICE:INODE" of the stream it connected; a program whose
// standard error was redirected since inherits the variable but not the stream.
bool is_journal_stream(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (!named || !*named) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  const std::string own = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  return own == named;
}

void replace_all(std::string& text, std::string_view secret) {
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kHidden.size())) {
    text.replace(at, secret.size(), kHidden);
  }
}

}  // namespace

Journal::Journal(int fd) : fd_(fd), with_priority_(is_journal_stream(fd)) {}

void Journal::keep_secret(const std::string& secret) {
  if (secret.empty()) return;
  std::lock_guard guard(lock_);
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.push_back(secret);
  // Longest first: a password that contains another is hidden whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void Journal::line(Priority priority, std::string_view text) {
  std::lock_guard guard(lock_);
  std::string out;
  if (with_priority_) out = "<" + std::to_string(static_cast<int>(priority)) + ">";
  // A line break inside the text would start a line that journald reads without its level.
  std::string body(text);
  std::replace(body.begin(), body.end(), '\n', ' ');
  std::replace(body.begin(), body.end(), '\r', ' ');
  for (const std::string& secret : secrets_) replace_all(body, secret);
  out += body;
  out += '\n';
  std::string_view left = out;
  while (!left.empty()) {
    const ssize_t written = ::write(fd_, left.data(), left.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere to write: the lines are lost, the updates go on
    left.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace velmora::service
