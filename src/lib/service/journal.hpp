#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/safe_line.hpp"

namespace velmora::service {

// The service's lines on standard error, which journald keeps when systemd runs it. Every line
// leaves through here, masked and escaped (core/safe_line.hpp), one write per line so that lines
// from different threads never interleave.
class Journal {
 public:
  using Priority = LinePriority;

  // Writes to fd. The level prefix is added only when fd is the stream systemd handed over
  // (JOURNAL_STREAM names it): on a terminal or in a file it would be noise.
  explicit Journal(int fd);

  void line(Priority priority, std::string_view text);
  void line(const Line& line) { this->line(line.priority, line.text); }
  void lines(const std::vector<Line>& lines);

  // Never written, in any form, whatever text carries it (a service that echoes the login
  // back, say): every password the settings held while the program ran.
  void keep_secret(const std::string& secret);
  // The secrets as they stand, for words that must leave out text that could show one.
  Secrets secrets() const;

 private:
  void write_locked(Priority priority, std::string_view text);

  mutable std::mutex lock_;  // guards secrets_ and the writes
  int fd_;
  bool with_priority_;
  Secrets secrets_;
  std::vector<std::string> kept_;  // the secrets as given, so each is added once
};

}  // namespace velmora::service
