#include "files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace velmora {
namespace fs = std::filesystem;
namespace {

// Owns a file descriptor; closes it once.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Set apart from any name a person gives a copy, so that only our own leftovers match.
constexpr std::string_view kTemporaryMark = ".saving-";
constexpr std::size_t kTemporaryRandomLength = 6;  // mkstemp's XXXXXX

std::string temporary_prefix(const fs::path& file) {
  return "." + file.filename().string() + std::string(kTemporaryMark);
}

int not_regular_error(mode_t mode) {
  return S_ISDIR(mode) ? EISDIR : EINVAL;
}

// The system has no error number that says "a FIFO, device or socket where a file should be"
// in those words; the text reads like the system's own.
class NotRegularCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velmora.file-kind"; }
  std::string message(int) const override { return "Not a regular file"; }
};

std::error_code not_regular_file() {
  static const NotRegularCategory category;
  return {1, category};
}

// The file that open() would reach through symbolic links at the path's last component, so
// that a rename can replace it without replacing a link. A failure names the path asked for.
OsExpected<fs::path> resolve_links(const fs::path& asked) {
  constexpr int kMaxLinks = 40;  // the kernel's own bound on a chain
  fs::path path = asked;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    if (error) return tl::unexpected(OsError{error, asked});
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return tl::unexpected(OsError::from_errno(ELOOP, asked));
}

// A write killed half-way leaves its temporary behind, holding whatever the file holds (for
// the settings, the password). Each writer keeps a lock on its temporary until the rename, so
// a temporary nobody holds locked is a leftover.
void remove_leftover_temporaries(const fs::path& folder, const fs::path& file) {
  const std::string prefix = temporary_prefix(file);
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kTemporaryRandomLength || name.rfind(prefix, 0) != 0) {
      continue;
    }
    UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    ::unlink(it->path().c_str());
  }
}

// A new temporary for `target`, locked. The lock is held until the rename, so that another
// writer's clean-up leaves the temporary alone; but between its creation and the lock, another
// writer (the same user's second login) may take it for a leftover and remove it. Once the lock
// is held nobody else can, so the name is checked then, and a temporary lost before is made anew.
OsExpected<std::pair<UniqueFd, fs::path>> create_locked_temporary(const fs::path& folder,
                                                                  const fs::path& target) {
  constexpr int kAttempts = 16;  // each loss needs another writer's clean-up at that very moment
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name =
        (folder / (temporary_prefix(target) + std::string(kTemporaryRandomLength, 'X'))).string();
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return tl::unexpected(OsError::from_errno(errno, folder));
    struct stat held {};
    if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &held) != 0) {
      const int error = errno;
      ::unlink(name.c_str());
      return tl::unexpected(OsError::from_errno(error, target));
    }
    struct stat named {};
    if (::lstat(name.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return std::pair{std::move(fd), fs::path(std::move(name))};
    }
    // Removed by another writer's clean-up (the name may even be another's new temporary by
    // now): dropped, and another made.
  }
  return tl::unexpected(OsError::from_errno(ENOENT, folder));
}

// Past RLIMIT_FSIZE a write raises SIGXFSZ, whose default action ends the process. Blocked on
// this thread, the signal leaves write() to fail with EFBIG; the signal left pending is then
// taken before the mask is restored, so it never arrives later.
class FileSizeSignalHeld {
 public:
  FileSizeSignalHeld() {
    sigemptyset(&xfsz_);
    sigaddset(&xfsz_, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &xfsz_, &previous_);
    was_pending_ = pending();
  }
  ~FileSizeSignalHeld() {
    if (!was_pending_ && pending()) {
      int taken = 0;
      sigwait(&xfsz_, &taken);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
  FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

 private:
  static bool pending() {
    sigset_t set;
    sigemptyset(&set);
    return sigpending(&set) == 0 && sigismember(&set, SIGXFSZ) == 1;
  }

  sigset_t xfsz_;
  sigset_t previous_;
  bool was_pending_ = false;
};

}  // namespace

OsExpected<std::string> read_whole_file(const char* path, std::size_t limit) {
  const auto failed = [path](int error) {
    return tl::unexpected(OsError::from_errno(error, path));
  };
  // A FIFO blocks open() until a writer comes and a device may never end: neither is opened.
  // The check is repeated on the opened file, in case another file took the name meanwhile.
  struct stat info {};
  if (::stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
    return failed(not_regular_error(info.st_mode));
  }
  UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return failed(errno);
  if (::fstat(fd.get(), &info) != 0) return failed(errno);
  if (!S_ISREG(info.st_mode)) return failed(not_regular_error(info.st_mode));
  // Non-blocking was for the open alone: reads of the file itself should wait, not fail.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return failed(EFBIG);
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > limit) return failed(EFBIG);  // grew while being read
  }
}

OsExpected<> write_file_atomically(const fs::path& path, std::string_view text, mode_t mode) {
  const auto resolved = resolve_links(path);
  if (!resolved) return tl::unexpected(resolved.error());
  const fs::path& target = *resolved;
  // Renaming over a FIFO or a device would replace the node itself (through a link, perhaps
  // one the system needs) with the content; only a regular file, or no file yet, is replaced.
  if (struct stat info{}; ::lstat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    if (S_ISDIR(info.st_mode)) return tl::unexpected(OsError::from_errno(EISDIR, target));
    return tl::unexpected(OsError{not_regular_file(), target});
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  remove_leftover_temporaries(folder, target);

  auto created = create_locked_temporary(folder, target);
  if (!created) return tl::unexpected(std::move(created.error()));
  UniqueFd& fd = created->first;
  const fs::path& temp_path = created->second;
  const auto fail = [&](int error) -> OsExpected<> {
    ::unlink(temp_path.c_str());
    fd.reset();
    return tl::unexpected(OsError::from_errno(error, target));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  {
    const FileSizeSignalHeld held;
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      done += static_cast<std::size_t>(n);
    }
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::rename(temp_path.c_str(), target.c_str()) != 0) return fail(errno);
  // The content is synced and in place: closing cannot lose it any more.
  fd.reset();
  // Make the rename itself durable; a failure here no longer endangers the old content.
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    ::fsync(dir.get());
  }
  return {};
}

}  // namespace velmora
