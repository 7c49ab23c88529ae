#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::service {

// The service's lines on standard error, which journald keeps when systemd runs it. One write
// per line, so lines from different threads never interleave.
class Journal {
 public:
  // syslog's levels: journald reads them from a "<N>" at the start of a line.
  enum class Priority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

  // Writes to fd. The level prefix is added only when fd is the stream systemd handed over
  // (JOURNAL_STREAM names it): on a terminal or in a file it would be noise.
  explicit Journal(int fd);

  void line(Priority priority, std::string_view text);

  // Never written, whatever text carries it (a service that echoes the login back, say): every
  // password the settings held while the program ran.
  void keep_secret(const std::string& secret);

 private:
  std::mutex lock_;  // guards secrets_ and the writes
  int fd_;
  bool with_priority_;
  std::vector<std::string> secrets_;
};

}  // namespace velmora::service
