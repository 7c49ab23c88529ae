#include "service/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace velmora::service {
namespace {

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

}  // namespace

Journal::Journal(int fd) : fd_(fd), with_priority_(is_journal_stream(fd)) {}

void Journal::keep_secret(const std::string& secret) {
  if (secret.empty()) return;
  std::lock_guard guard(lock_);
  if (std::find(kept_.begin(), kept_.end(), secret) != kept_.end()) return;
  kept_.push_back(secret);
  secrets_.add(secret);
}

Secrets Journal::secrets() const {
  std::lock_guard guard(lock_);
  return secrets_;
}

void Journal::line(Priority priority, std::string_view text) {
  std::lock_guard guard(lock_);
  write_locked(priority, text);
}

void Journal::lines(const std::vector<Line>& lines) {
  // Together: another thread's line does not land inside a pass's lines.
  std::lock_guard guard(lock_);
  for (const Line& line : lines) write_locked(line.priority, line.text);
}

void Journal::write_locked(Priority priority, std::string_view text) {
  std::string out;
  if (with_priority_) out = "<" + std::to_string(static_cast<int>(priority)) + ">";
  out += safe_line(text, secrets_);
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
