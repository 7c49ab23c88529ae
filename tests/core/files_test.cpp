/*
 * Checks reading a whole file and replacing one atomically, against real files, links, FIFOs and
 * sockets on disk. Three of the tables give each row a new TempFolder: the row prepares it, one
 * call is made, and the outcome is compared with what the row expects. The write tests also
 * compare the folder's entries before and after, which shows a temporary left behind. Expected
 * failures go through check_failure, which returns an empty string for the right one and a
 * description otherwise, so a mismatch explains itself.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// A fresh folder of its own for each case, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the name it chose over the six X of this buffer, so the string must be
    // writable and is taken as the path after the call.
    std::string pattern = (fs::temp_directory_path() / "velmora-files-XXXXXX").string();
    // The fatal ASSERT macros return from the function they stand in, which a constructor does not
    // allow, so this one records the failure and goes on.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << errno;
    path_ = pattern;
  }
  ~TempFolder() {
    // With an error_code, remove_all reports a failure there instead of throwing filesystem_error,
    // which would end the process when thrown from a destructor. It removes links themselves, not
    // what they lead to.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Two objects with the same path would both remove it, and the first one gone would take the
  // folder from the other.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads in binary, so no byte is translated. A file that cannot be opened gives an empty string,
// which the write test relies on for rows where the target does not exist yet.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, and the next
// call sees the whole text. The parent folder must exist already. A file that is there is
// truncated first.
void put_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Text with no repeat shorter than its 251-byte period, so a block read twice or skipped shows.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  // 8192 is not a multiple of 251, so blocks of that size differ: the second one starts with 8192
  // % 251 = 160, where the first starts with 0.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i % 251);
  return text;
}

// Appends one char at a time because the first value is NUL, which would end a C string. The
// counter is an int, since an unsigned char would wrap from 255 to 0 and the loop would not end.
std::string all_byte_values() {
  std::string text;
  for (int byte = 0; byte < 256; ++byte) text += static_cast<char>(byte);
  return text;
}

// Names starting with a dot are listed too, so a leftover temporary such as ".file.saving-abc123"
// shows up in a comparison.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // The order in which a directory is iterated is unspecified; sorting lets two listings be
  // compared directly.
  std::sort(names.begin(), names.end());
  return names;
}

// Follows links, so a link gives the mode of the file behind it. If stat fails, the zeroed struct
// gives 0, which matches no mode expected here.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type that shares
  // the field.
  return info.st_mode & 07777;
}

// What went wrong with a failure that should be `message` about `where`, or nothing.
template <typename T>
std::string check_failure(const OsExpected<T>& outcome, std::string_view message,
                          const fs::path& where) {
  // A success is a wrong outcome here as well, and it has to be handled before error() is asked
  // for.
  if (outcome) return "no failure";
  const OsError& error = outcome.error();
  // Comparing the message rather than the number lets one helper serve both tables: the read cases
  // pass strerror of an errno value, the refused writes a literal text.
  if (error.code.message() != message || error.where != where) return os_error_text(error);
  return "";
}

// One file to read and what must come of it. The maker is a plain function pointer, so the lambdas
// in the table capture nothing and get the folder and the text as arguments. The defaults mean a
// read within the usual limit that succeeds.
struct ReadCase {
  const char* name;
  std::string text = {};  // what the file holds, and what is read when there is no error
  // Makes what the case reads in `folder` and gives its path.
  fs::path (*make)(const fs::path& folder, const std::string& text);
  std::size_t limit = kFileReadLimit;
  // An errno value the read must fail with; 0 means it must succeed and give back exactly the
  // row's text.
  int error = 0;
};

// The maker for rows that need an ordinary file. It is also the base of the path through a file,
// which appends a child to what this returns.
fs::path plain_file(const fs::path& folder, const std::string& text) {
  put_file(folder / "file", text);
  return folder / "file";
}

TEST(ReadWholeFile, ReadsOnlyRegularFilesWithinTheLimit) {
  // 24581 bytes, three blocks of 8192 and 5 more, so the end does not fall on the edge of such a
  // block. A file of exactly this size must pass with this limit, and one of 24582 bytes must fail
  // with EFBIG.
  constexpr std::size_t kSeveralReads = 3 * 8192 + 5;
  const std::vector<ReadCase> cases{
      {.name = "a small file", .text = "hosts = [\"a\"]\n", .make = plain_file},
      {.name = "an empty file", .text = "", .make = plain_file},
      {.name = "every byte value, NUL included", .text = all_byte_values(), .make = plain_file},
      {.name = "several reads long, at the limit",
       .text = patterned(kSeveralReads),
       .make = plain_file,
       .limit = kSeveralReads},
      {.name = "one byte over the limit",
       .text = patterned(kSeveralReads + 1),
       .make = plain_file,
       .limit = kSeveralReads,
       .error = EFBIG},
      {.name = "over a limit of nothing",
       .text = "x",
       .make = plain_file,
       .limit = 0,
       .error = EFBIG},
      // Its size reads as 0: only the bytes read show that it is over the limit.
      {.name = "a file longer than its size says",
       .make = [](const fs::path&, const std::string&) { return fs::path("/proc/self/status"); },
       .limit = 64,
       .error = EFBIG},
      {.name = "a link to a file",
       .text = "through the link",
       .make =
           [](const fs::path& f, const std::string& text) {
             // The target is written relative to the folder that holds the link, so it resolves
             // whatever the working directory of the test is.
             fs::create_directory(f / "store");
             put_file(f / "store" / "real", text);
             fs::create_symlink("store/real", f / "link");
             return f / "link";
           }},
      {.name = "a missing file",
       .make = [](const fs::path& f, const std::string&) { return f / "missing"; },
       .error = ENOENT},
      {.name = "a link to nothing",
       .make =
           [](const fs::path& f, const std::string&) {
             // Creating a link does not check its target, so this succeeds and the name exists
             // while opening it gives ENOENT.
             fs::create_symlink("missing", f / "link");
             return f / "link";
           },
       .error = ENOENT},
      {.name = "links that name each other",
       .make =
           [](const fs::path& f, const std::string&) {
             // Following either link leads back to the other, so the lookup has no end and the
             // system stops it with ELOOP.
             fs::create_symlink("second", f / "first");
             fs::create_symlink("first", f / "second");
             return f / "first";
           },
       .error = ELOOP},
      {.name = "a path through a file",
       .text = "not a folder",
       .make = [](const fs::path& f,
                  const std::string& text) { return plain_file(f, text) / "child"; },
       .error = ENOTDIR},
      {.name = "a folder",
       .make = [](const fs::path& f, const std::string&) { return f; },
       .error = EISDIR},
      {.name = "a link to a folder",
       .make =
           [](const fs::path& f, const std::string&) {
             // The type that counts is that of the thing behind the link, so this fails with
             // EISDIR just as the folder itself does.
             fs::create_directory(f / "folder");
             fs::create_symlink("folder", f / "link");
             return f / "link";
           },
       .error = EISDIR},
      // Opened without a writer, a FIFO reads as empty, or waits for one.
      {.name = "a FIFO",
       .make =
           [](const fs::path& f, const std::string&) {
             ::mkfifo((f / "fifo").c_str(), 0600);
             return f / "fifo";
           },
       .error = EINVAL},
      {.name = "a device",
       .make = [](const fs::path&, const std::string&) { return fs::path("/dev/null"); },
       .error = EINVAL},
      {.name = "a socket",
       .make =
           [](const fs::path& f, const std::string&) {
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string path = (f / "socket").string();
             // Copying at most one byte less than the field leaves the last byte of the zeroed
             // address as the terminator.
             std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             // bind creates the entry in the folder. The check is a non-fatal one because the
             // lambda returns a path, and ASSERT works only in functions returning void.
             EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
             // Closing the descriptor does not remove the name bind made, so the path still leads
             // to a socket.
             return f / "socket";
           },
       .error = EINVAL},
  };
  for (const ReadCase& c : cases) {
    // A new folder for each row, since several rows use the same names, such as "file" and "link".
    TempFolder folder;
    const fs::path path = c.make(folder.path(), c.text);
    const OsExpected<std::string> read = read_whole_file(path.c_str(), c.limit);
    if (c.error == 0) {
      // Fatal, because the next line reads the value, which a failed outcome does not have.
      ASSERT_TRUE(read.has_value()) << c.name << ": " << os_error_text(read.error());
      EXPECT_EQ(*read, c.text) << c.name;
    } else {
      // The failure must name the path as it was passed in, even when the trouble lies behind a
      // link. Writing differs here: its failures name the place that was reached.
      EXPECT_EQ(check_failure(read, std::strerror(c.error), path), "") << c.name;
    }
  }
}

// One write that must succeed. The written path and the file that receives the text are the same
// name unless the path is a link.
struct WriteCase {
  const char* name;
  // What the folder holds before: nothing, the old file, links to where the text goes.
  void (*prepare)(const fs::path& folder);
  const char* path;   // written, relative to the folder
  const char* lands;  // the regular file that gets the text, relative to the folder
  const char* link;   // what the link at `path` holds, unchanged, or nothing
  std::string_view text;
  // The exact mode afterwards. It comes from the call and not from the replaced file, which
  // old_file leaves at 0644.
  mode_t mode;
};

// Makes the parent folders too, so callers can name a file in "store" directly. The text is longer
// than the new ones, so a rewrite without truncation would leave its tail visible. The chmod is
// needed because the umask has a say in the mode of a newly made file.
void old_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  put_file(path, "the old content, longer than any new one written over it\n");
  ::chmod(path.c_str(), 0644);
}

constexpr WriteCase kWriteCases[] = {
    {.name = "a new file",
     .prepare = [](const fs::path&) {},
     .path = "file",
     .lands = "file",
     .link = nullptr,
     .text = "new\n",
     .mode = 0600},
    {.name = "over a longer file, with a mode of its own",
     .prepare = [](const fs::path& f) { old_file(f / "file"); },
     .path = "file",
     .lands = "file",
     .link = nullptr,
     .text = "short",
     .mode = 0640},
    {.name = "nothing over a file",
     .prepare = [](const fs::path& f) { old_file(f / "file"); },
     .path = "file",
     .lands = "file",
     .link = nullptr,
     .text = "",
     .mode = 0600},
    {.name = "through a relative link, which stays",
     .prepare =
         [](const fs::path& f) {
           old_file(f / "store" / "real");
           fs::create_symlink("store/real", f / "file");
         },
     .path = "file",
     .lands = "store/real",
     .link = "store/real",
     .text = "through the link",
     .mode = 0600},
    {.name = "through a link to a file not made yet",
     .prepare =
         [](const fs::path& f) {
           // The folder is made but not the file in it, so the link leads to nothing yet. The
           // write has to create "store/new" and keep the link, not put a regular file in the
           // link's place.
           fs::create_directory(f / "store");
           fs::create_symlink("store/new", f / "file");
         },
     .path = "file",
     .lands = "store/new",
     .link = "store/new",
     .text = "made through the link",
     .mode = 0644},
    // The second link is relative to its own folder, not to the first link's.
    {.name = "through a chain of links",
     .prepare =
         [](const fs::path& f) {
           // Followed from the top, "file" gives "store/middle", whose text "real" is looked up in
           // "store" and gives "store/real". Looked up beside "file" instead, "real" would be
           // missing.
           old_file(f / "store" / "real");
           fs::create_symlink("real", f / "store" / "middle");
           fs::create_symlink("store/middle", f / "file");
         },
     .path = "file",
     .lands = "store/real",
     .link = "store/middle",
     .text = "at the end of the chain",
     .mode = 0600},
};

// Each row compares the text, the mode, the link and the folder around the target after one write,
// so a replacement that gets the text right but loses one of the others still fails.
TEST(WriteFileAtomically, ReplacesTheFileItReachesAndLeavesNothingElse) {
  for (const WriteCase& c : kWriteCases) {
    TempFolder folder;
    c.prepare(folder.path());
    const fs::path path = folder.path() / c.path;
    const fs::path lands = folder.path() / c.lands;
    // Lists the folder of the file that gets the text, not that of the link, which is a different
    // one in the rows with links.
    const auto entries_before = folder_entries(lands.parent_path());
    // A reader that opened the old file keeps reading it whole, not a mix with the new text.
    const std::string old_text = file_text(lands);
    // Opened before the write and read after it. A new file renamed over the old name leaves this
    // open one intact, while writing into the old file in place would show through the stream.
    std::ifstream reader(lands, std::ios::binary);

    const OsExpected<> written = write_file_atomically(path, c.text, c.mode);
    ASSERT_TRUE(written.has_value()) << c.name << ": " << os_error_text(written.error());
    EXPECT_EQ(file_text(lands), c.text) << c.name;
    // The stream failed to open in rows where the target did not exist, and there is no old text
    // to compare then.
    if (reader) {
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), old_text) << c.name;
    }
    EXPECT_EQ(mode_of(lands), c.mode) << c.name;
    // The link must still be a link with its original text. Renaming onto the path as given would
    // have replaced it by a regular file.
    if (c.link) {
      ASSERT_TRUE(fs::is_symlink(path)) << c.name;
      EXPECT_EQ(fs::read_symlink(path), c.link) << c.name;
    }
    auto expected_entries = entries_before;
    if (std::find(expected_entries.begin(), expected_entries.end(), lands.filename()) ==
        expected_entries.end()) {
      // A file that did not exist adds exactly its own name. For the link to a file not made yet,
      // the listing goes from nothing to "new".
      expected_entries.push_back(lands.filename().string());
      std::sort(expected_entries.begin(), expected_entries.end());
    }
    EXPECT_EQ(folder_entries(lands.parent_path()), expected_entries)
        << c.name << ": no temporary may stay";
  }
}

// One write that must fail. The message is the text of the error, and the place is what the
// failure must name: the folder behind a link, or the parent that is missing or no folder, rather
// than the path passed in.
struct RefusedWriteCase {
  const char* name;
  void (*prepare)(const fs::path& folder);
  const char* path;     // written, relative to the folder
  const char* message;  // the system's description of the failure
  const char* where;    // what the failure names, relative to the folder
};

constexpr RefusedWriteCase kRefusedWriteCases[] = {
    {.name = "a folder at the path",
     .prepare = [](const fs::path& f) { fs::create_directory(f / "file"); },
     .path = "file",
     .message = "Is a directory",
     .where = "file"},
    {.name = "a link to a folder",
     .prepare =
         [](const fs::path& f) {
           fs::create_directory(f / "folder");
           fs::create_symlink("folder", f / "file");
         },
     .path = "file",
     .message = "Is a directory",
     .where = "folder"},
    {.name = "a FIFO at the path",
     .prepare = [](const fs::path& f) { ::mkfifo((f / "file").c_str(), 0600); },
     .path = "file",
     .message = "Not a regular file",
     .where = "file"},
    {.name = "links that name each other",
     .prepare =
         [](const fs::path& f) {
           // The two links lead to each other, so no final target exists to name, and the failure
           // names the path the write began with.
           fs::create_symlink("second", f / "file");
           fs::create_symlink("file", f / "second");
         },
     .path = "file",
     .message = "Too many levels of symbolic links",
     .where = "file"},
    {.name = "a missing folder",
     .prepare = [](const fs::path&) {},
     .path = "missing/file",
     .message = "No such file or directory",
     .where = "missing"},
    {.name = "a path through a file",
     .prepare = [](const fs::path& f) { put_file(f / "plain", "not a folder"); },
     .path = "plain/file",
     .message = "Not a directory",
     .where = "plain"},
};

TEST(WriteFileAtomically, RefusesWhatItCannotReplaceNamingWhereAndChangesNothing) {
  for (const RefusedWriteCase& c : kRefusedWriteCases) {
    TempFolder folder;
    c.prepare(folder.path());
    // Lists the top folder, so a temporary beside the path or a "missing" folder created on the
    // way would show up as a new entry.
    const auto entries_before = folder_entries(folder.path());
    const OsExpected<> written =
        write_file_atomically(folder.path() / c.path, "refused text", 0600);
    EXPECT_EQ(check_failure(written, c.message, folder.path() / c.where), "") << c.name;
    EXPECT_EQ(folder_entries(folder.path()), entries_before) << c.name;
  }
}

// What a leftover name is: a plain file without a lock, one whose lock is held, a folder, a link,
// or a file owned by another user.
enum class Leftover { Unheld, HeldByAWriter, Folder, Link, Others };

struct LeftoverCase {
  // The name that goes is a dot, the file's name, ".saving-" and six characters. "abc12" has five
  // and "abc1234" seven, so both stay. "locked", "folder", "linked" and "others" have six as well,
  // so those rows are kept for what they are, not for their names.
  const char* name;  // in the folder of "file"
  Leftover kind;
  bool removed;
};

// Only what an interrupted write for this same file left, and nobody holds, goes.
constexpr LeftoverCase kLeftoverCases[] = {
    {.name = ".file.saving-abc123", .kind = Leftover::Unheld, .removed = true},
    {.name = ".file.saving-locked", .kind = Leftover::HeldByAWriter, .removed = false},
    {.name = ".file.saving-abc12", .kind = Leftover::Unheld, .removed = false},
    {.name = ".file.saving-abc1234", .kind = Leftover::Unheld, .removed = false},
    {.name = ".other.saving-abc123", .kind = Leftover::Unheld, .removed = false},
    {.name = "file.saving-abc123", .kind = Leftover::Unheld, .removed = false},
    {.name = ".file.saving-folder", .kind = Leftover::Folder, .removed = false},
    {.name = ".file.saving-linked", .kind = Leftover::Link, .removed = false},
    {.name = ".file.saving-others", .kind = Leftover::Others, .removed = false},
};

// All leftovers lie in one folder at once, and a single write must sort them out while it does its
// own work.
TEST(WriteFileAtomically, RemovesOnlyTheTemporariesInterruptedWritesLeft) {
  const bool root = ::geteuid() == 0;  // only root can give a file to another user
  TempFolder folder;
  const fs::path& f = folder.path();
  old_file(f / "file");
  put_file(f / "elsewhere", "named by a link");
  // The descriptors stay open until the checks are done, because closing one releases its lock.
  std::vector<int> held;
  for (const LeftoverCase& c : kLeftoverCases) {
    const fs::path path = f / c.name;
    switch (c.kind) {
      case Leftover::Unheld:
      // Made like an unheld one; the change of owner after the switch is what sets it apart.
      case Leftover::Others:
        put_file(path, "secret");
        break;
      case Leftover::HeldByAWriter:
        put_file(path, "secret");
        // flock ties the lock to this open file rather than to the process, so code in the same
        // process that opens the file anew meets it as held by someone else. A read-only
        // descriptor is enough for an exclusive lock.
        held.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
        break;
      case Leftover::Folder:
        fs::create_directory(path);
        break;
      case Leftover::Link:
        // The link leads to a real file, which is checked afterwards, so removing either the link
        // or its target would be noticed.
        fs::create_symlink("elsewhere", path);
        break;
    }
    if (c.kind == Leftover::Others && root) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
  }

  ASSERT_TRUE(write_file_atomically(f / "file", "new", 0600).has_value());
  for (const LeftoverCase& c : kLeftoverCases) {
    // Without root the file still belongs to the user running the test and is no different from an
    // unheld one, so the row's expectation does not apply.
    if (c.kind == Leftover::Others && !root) continue;
    // symlink_status looks at the name itself and does not follow it, so a link counts as present
    // by its own entry.
    EXPECT_EQ(!fs::exists(fs::symlink_status(f / c.name)), c.removed) << c.name;
  }
  EXPECT_EQ(file_text(f / "elsewhere"), "named by a link");
  EXPECT_EQ(file_text(f / "file"), "new");
  for (const int fd : held) ::close(fd);
}

// A file-size limit makes the write itself fail, even for root. The signal it raises would end
// the process; the write must fail with EFBIG instead, and the old file stay as it was.
TEST(WriteFileAtomically, AFailedWriteLeavesTheOldFileWhole) {
  // The write goes through a link, so the failure must name "store/real", and the folder to watch
  // for a temporary is "store".
  TempFolder folder;
  const fs::path& f = folder.path();
  old_file(f / "store" / "real");
  fs::create_symlink("store/real", f / "file");
  const std::string before = file_text(f / "store" / "real");
  const auto entries = folder_entries(f / "store");

  // The block runs in a child process, so the signal setting and the limit end with it. With the
  // default action restored, SIGXFSZ would kill the child unless the write itself deals with it.
  // 4096 bytes cannot fit under a limit of 16. Just the soft limit is lowered, so it can be raised
  // again for the report. The parent checks both the exit code and the line on stderr.
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit tiny = saved;
        tiny.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &tiny);
        const OsExpected<> written =
            write_file_atomically(f / "file", std::string(4096, 'n'), 0600);
        ::setrlimit(RLIMIT_FSIZE, &saved);  // the report below is a write too
        const std::string wrong = check_failure(written, "File too large", f / "store" / "real");
        std::fprintf(stderr, "failure: %s\n", wrong.empty() ? "as expected" : wrong.c_str());
        std::_Exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "failure: as expected");

  // The child worked on the same folder on disk, so the parent sees here what the failed write
  // left.
  EXPECT_EQ(file_text(f / "store" / "real"), before);
  // The failed call asked for 0600, so an unchanged 0644 shows that the mode was not applied
  // early.
  EXPECT_EQ(mode_of(f / "store" / "real"), 0644u);
  EXPECT_EQ(folder_entries(f / "store"), entries) << "no temporary may stay";
  ASSERT_TRUE(fs::is_symlink(f / "file"));
  EXPECT_EQ(fs::read_symlink(f / "file"), "store/real");
}

}  // namespace
}  // namespace velmora
