/*
 * Exercises the settings record as a TOML file, as JSON and as a path derived from the
 * environment. The file tests follow one pattern: a `TempHome` is made first, a file is put at its
 * settings path by hand or by `write_config`, and the result is checked through `load_config`,
 * `read_config_file` or the raw bytes and modes on disk. `load_config` turns a refused file into
 * defaults, so the tests that need the reason use `read_config_file` or `parse_config_toml`.
 * Checks that change limits, signals or user ids, or that may hang, run in child processes; these
 * share the folder with the parent but not its memory.
 */
#include "core/config.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <thread>
#include <tuple>

#include "core/files.hpp"
#include "core/json.hpp"
#include "sanitized.hpp"
#include "succeeded.hpp"
#include "temp_home.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::succeeded;
using testing::TempHome;
using namespace std::chrono_literals;

// Yields an empty string when the file cannot be opened, because the stream iterator then starts
// at its end. Binary mode keeps the bytes as they are, which the comparisons of a file before and
// after a save depend on.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The stream is a temporary, so it is flushed and closed at the end
// of its statement and the text can be read back on the next line.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Lists hidden names too, so a temporary file left in the folder shows whatever it is called. The
// order of a directory iteration is unspecified; sorting makes two listings comparable with ==.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Bounds the memory of a child process, so that a read that never ends fails there rather than
// straining the machine. Sanitizers reserve far more address space than this and go without.
void limit_memory_of_this_process() {
  if (VELMORA_SANITIZED) return;
  // 256u << 20 is 268435456 bytes, or 256 MiB. Soft and hard limit are both lowered, and an
  // unprivileged process cannot raise the hard one again, so this may be called only in a child
  // that is about to exit.
  const rlimit limit{.rlim_cur = 256u << 20, .rlim_max = 256u << 20};
  ::setrlimit(RLIMIT_DATA, &limit);
}

// Follows symbolic links, so the mode is that of the file in the end. The mask drops the file type
// but keeps the set-id and sticky bits, which the 02775 case further down needs. A path that
// cannot be examined gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(SettingsFile, MissingFileReadsAsDefaultsAndCreatesNothing) {
  TempHome home;
  EXPECT_EQ(load_config(), Config{});
  EXPECT_EQ(Config{}.interval, 5u);
  // Checks the outer folder, not just the file: loading may not even prepare the place for a later
  // save.
  EXPECT_FALSE(fs::exists(home.path() / ".config"));
}

TEST(SettingsFile, RoundTripsAwkwardRecordsWithPrivatePermissions) {
  // 9223372036854775807 is 2^63 - 1, the largest integer TOML is required to hold, so this
  // interval is the top of the writable range. The other texts cover quotes, backslashes, control
  // characters and multi-byte characters, each of which must survive both the escaping and the
  // parsing.
  const Config cases[] = {
      {{}, "", "", 0, ""},
      {{"a.velmora.example", " spaced ", "", "a.velmora.example"}, "user", "pa ss", 5, "de"},
      {{"quote\"d", "back\\slash"}, "łódź \"żółw\"", "\\\"'\t\n", 1440, "pt-BR"},
      {{"дом.example", "日本"}, "Ünïcödé", "パスワード", 9223372036854775807ull, "uk"},
      {{"a"}, "u", "p", 5, "", AddressFamily::Ipv4},
      {{"a"}, "u", "p", 5, "en", AddressFamily::Ipv6},
      {{"a", "b"}, "u", "p", 5, "en", AddressFamily::Both},
  };
  for (const Config& config : cases) {
    // A new home for each record means that the save has to create both folders itself; the modes
    // checked below are therefore those the program gives, not those left by an earlier round.
    TempHome home;
    ASSERT_TRUE(succeeded(write_config(config)));
    // The raw file is added to the message because a mismatch alone does not tell whether the
    // writing or the reading went wrong.
    EXPECT_EQ(load_config(), config) << read_file(home.settings_file());
    EXPECT_EQ(mode_of(home.settings_file()), 0600u);
    EXPECT_EQ(mode_of(home.settings_file().parent_path()), 0700u);
    EXPECT_EQ(mode_of(home.path() / ".config"), 0700u);
  }
}

TEST(SettingsFile, WritesKeysInRecordOrderWithLangAlwaysPresent) {
  TempHome home;
  ASSERT_TRUE(succeeded(write_config(Config{{}, "u", "p", 7, ""})));
  const std::string text = read_file(home.settings_file());
  // Searches for the key with " = " after it, so that a value or a longer word containing the
  // key's name is less likely to match.
  const auto at = [&](const char* key) { return text.find(std::string(key) + " = "); };
  // Has to come before the comparisons: an absent key gives npos, the largest size_t, and
  // `interval` would then count as standing before a `lang` that is not there.
  ASSERT_NE(at("lang"), std::string::npos) << text;
  EXPECT_LT(at("hosts"), at("username"));
  EXPECT_LT(at("username"), at("password"));
  EXPECT_LT(at("password"), at("interval"));
  EXPECT_LT(at("interval"), at("lang"));
  EXPECT_LT(at("lang"), at("address_family"));
  EXPECT_NE(text.find("hosts = []"), std::string::npos) << text;
}

// A file from before the setting reads as "auto" and, saved again, changes only by that key.
TEST(SettingsFile, AFileWithoutTheFamilyReadsAsAutoAndGainsOnlyThatKey) {
  TempHome home;
  // Spelled exactly as the writer lays it out, down to the spaces inside the brackets. With
  // `["a.example", "b.example"]` the record would be the same but the comparison of bytes at the
  // end would fail.
  const std::string before =
      "hosts = [ \"a.example\", \"b.example\" ]\nusername = \"u\"\npassword = \"p\"\n"
      "interval = 5\nlang = \"de\"\n";  // as 2.0.0 wrote it
  write_file(home.settings_file(), before);
  const Config config = load_config();
  EXPECT_EQ(config.address_family, AddressFamily::Auto);
  ASSERT_TRUE(succeeded(write_config(config)));
  EXPECT_EQ(read_file(home.settings_file()), before + "address_family = \"auto\"\n");
}

// One document and the record `load_config` must give for it. A refused document is expected as
// `Config{}`, and `name` identifies the case in a failure.
struct ReadCase {
  const char* name;
  std::string text;
  Config expected;
};

TEST(SettingsFile, ReadsValidDocumentsAndFallsBackOnInvalidOnes) {
  // Holds hosts, username and password; the interval is left to the cases, and "missing interval"
  // uses the text as it stands.
  const std::string four_keys = "hosts = [\"a\", \"b\"]\nusername = \"u\"\npassword = \"p\"\n";
  // The interval is 3 because the default is 5: a record that was read can then not be mistaken
  // for the fallback.
  const Config parsed{{"a", "b"}, "u", "p", 3, ""};
  // Reading is all or nothing. `lang = 1` after four good keys loses the hosts and the account as
  // well, and the result is `Config{}` rather than a record with one field reset. Zero is the
  // lowest interval accepted: 0 is kept and -1 refuses the document.
  const ReadCase cases[] = {
      {"lang absent reads as empty", four_keys + "interval = 3\n", parsed},
      {"lang present",
       four_keys + "interval = 3\nlang = \"fr\"\n",
       {{"a", "b"}, "u", "p", 3, "fr"}},
      {"unknown keys ignored", four_keys + "interval = 3\ncolour = \"red\"\n[extra]\nx = 1\n",
       parsed},
      {"interval zero is kept", four_keys + "interval = 0\n", {{"a", "b"}, "u", "p", 0, ""}},
      {"negative interval", four_keys + "interval = -1\n", Config{}},
      {"fractional interval", four_keys + "interval = 5.5\n", Config{}},
      {"quoted interval", four_keys + "interval = \"5\"\n", Config{}},
      {"missing interval", four_keys, Config{}},
      {"missing hosts", "username = \"u\"\npassword = \"p\"\ninterval = 3\n", Config{}},
      {"missing username", "hosts = []\npassword = \"p\"\ninterval = 3\n", Config{}},
      {"missing password", "hosts = []\nusername = \"u\"\ninterval = 3\n", Config{}},
      {"host that is not text", "hosts = [1]\nusername = \"u\"\npassword = \"p\"\ninterval = 3\n",
       Config{}},
      {"lang that is not text", four_keys + "interval = 3\nlang = 1\n", Config{}},
      {"address family chosen",
       four_keys + "interval = 3\naddress_family = \"both\"\n",
       {{"a", "b"}, "u", "p", 3, "", AddressFamily::Both}},
      {"address family unknown", four_keys + "interval = 3\naddress_family = \"ipv5\"\n", Config{}},
      {"address family in capitals", four_keys + "interval = 3\naddress_family = \"IPv6\"\n",
       Config{}},
      {"not TOML", "hosts = [\nthis is not toml", Config{}},
      {"not UTF-8", four_keys + "interval = 3\nlang = \"\xff\xfe\"\n", Config{}},
      {"empty file", "", Config{}},
  };
  for (const ReadCase& c : cases) {
    TempHome home;
    write_file(home.settings_file(), c.text);
    EXPECT_EQ(load_config(), c.expected) << c.name;
    // Falling back to defaults must not save them: a user who made a typing error would otherwise
    // lose the hosts and password still standing in the file.
    EXPECT_EQ(read_file(home.settings_file()), c.text) << c.name << ": file must stay untouched";
  }
}

TEST(SettingsFile, UnreadableFileReadsAsDefaults) {
  TempHome home;
  // The path exists and yet has no text to read, which is a different failure from the missing
  // file tested above.
  fs::create_directories(home.settings_file());  // a folder where the file should be
  EXPECT_EQ(load_config(), Config{});
}

// The read-only path of a program that uses a file it must never write (velmora-update): the
// record, or the defaults with a reason that names the file; nothing is created or changed.
TEST(SettingsFile, ReadingAGivenFileSaysWhyItCannotBeUsedAndChangesNothing) {
  TempHome home;
  const fs::path folder = home.path() / "elsewhere";
  const fs::path good = folder / "good.toml";
  const fs::path damaged = folder / "damaged.toml";
  write_file(good, "hosts = [\"a.example\"]\nusername = \"u\"\npassword = \"p\"\ninterval = 3\n");
  write_file(damaged, "hosts = [\"a.example\"]\nusername = 7\n");
  ::chmod(good.c_str(), 0400);
  // Taken once both files are in place and compared at the end, so a temporary or a newly made
  // `missing.toml` would show.
  const auto entries = folder_entries(folder);

  const SettingsFile read = read_config_file(good);
  // The extra parentheses keep the preprocessor from splitting the braced record at its commas
  // into several macro arguments.
  EXPECT_EQ(read.config, (Config{{"a.example"}, "u", "p", 3, ""}));
  EXPECT_EQ(read.problem, std::nullopt);
  // The owner had no write permission before the read and must have none after it: this path does
  // not adjust modes as a save does.
  EXPECT_EQ(mode_of(good), 0400u);

  const SettingsFile broken = read_config_file(damaged);
  EXPECT_EQ(broken.config, Config{});
  // The next lines dereference `problem`, so the test has to stop here if there is none.
  ASSERT_TRUE(broken.problem.has_value());
  EXPECT_NE(broken.problem->find(damaged.string() + " is damaged"), std::string::npos)
      << *broken.problem;
  // `username = ` takes 11 characters, so the 7 stands in column 12. The document also lacks
  // `password` and `interval`, but a single reason is given: that of the first key at fault.
  EXPECT_EQ(*broken.problem, "the settings file " + damaged.string() +
                                 " is damaged (`username` at line 2, column 12 must be a text); "
                                 "it reads as the defaults");
  EXPECT_EQ(broken.warnings, std::vector<std::string>{});

  // A file that cannot be opened gets a message of its own with the system's text, not the "is
  // damaged" one, so the reader can tell a wrong path from a wrong content.
  const SettingsFile missing = read_config_file(folder / "missing.toml");
  EXPECT_EQ(missing.config, Config{});
  ASSERT_TRUE(missing.problem.has_value());
  EXPECT_EQ(*missing.problem, "cannot read the settings file " +
                                  (folder / "missing.toml").string() +
                                  ": No such file or directory");

  EXPECT_EQ(folder_entries(folder), entries);
  EXPECT_FALSE(fs::exists(home.path() / ".config")) << "the desktop's file is not touched";
}

// What an administrator reads when the file is refused: the place, and for a document that
// is TOML the key at fault and what it must be.
TEST(SettingsFile, DamagedDocumentSaysWhereAndWhy) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view reason;
    bool from_parser = false;  // the reason starts so and goes on with the TOML parser's words
  };
  // Lines and columns count from 1 and point at the value, not at the key: `hosts = ` is 8
  // characters, so its value is at column 9, and in `hosts = ["a", 2]` the second element is at
  // column 15. A table has no such value, so `[hosts]` is reported at its header. Elements of a
  // list are counted from 1 too.
  static constexpr std::array cases = {
      Case{.name = "text after a value",
           .text = "hosts = []\nusername = \"u\" x\n",
           .reason = "line 2, column 16: ",
           .from_parser = true},
      Case{.name = "key given twice",
           .text = "hosts = []\nusername = \"u\"\nusername = \"v\"\n",
           .reason = "line 3, column ",
           .from_parser = true},
      Case{.name = "empty file", .text = "", .reason = "no key `hosts`"},
      Case{.name = "missing hosts",
           .text = "username = \"u\"\npassword = \"p\"\ninterval = 3\n",
           .reason = "no key `hosts`"},
      Case{.name = "missing username",
           .text = "hosts = []\npassword = \"p\"\ninterval = 3\n",
           .reason = "no key `username`"},
      Case{.name = "missing password",
           .text = "hosts = []\nusername = \"u\"\ninterval = 3\n",
           .reason = "no key `password`"},
      Case{.name = "missing interval",
           .text = "hosts = []\nusername = \"u\"\npassword = \"p\"\n",
           .reason = "no key `interval`"},
      Case{.name = "hosts as one text",
           .text = "hosts = \"a.example\"\nusername = \"u\"\npassword = \"p\"\ninterval = 3\n",
           .reason = "`hosts` at line 1, column 9 must be a list of texts"},
      Case{.name = "hosts as a table",
           .text = "username = \"u\"\npassword = \"p\"\ninterval = 3\n[hosts]\nname = \"a\"\n",
           .reason = "`hosts` at line 4, column 1 must be a list of texts"},
      Case{.name = "host that is a number",
           .text = "hosts = [\"a\", 2]\nusername = \"u\"\npassword = \"p\"\ninterval = 3\n",
           .reason = "element 2 of `hosts` at line 1, column 15 must be a text"},
      Case{.name = "host that is a list",
           .text = "hosts = [\n  [\"a\"],\n]\nusername = \"u\"\npassword = \"p\"\ninterval = 3\n",
           .reason = "element 1 of `hosts` at line 2, column 3 must be a text"},
      Case{.name = "username that is a number",
           .text = "hosts = []\nusername = 7\npassword = \"p\"\ninterval = 3\n",
           .reason = "`username` at line 2, column 12 must be a text"},
      Case{.name = "password that is a truth value",
           .text = "hosts = []\nusername = \"u\"\npassword = true\ninterval = 3\n",
           .reason = "`password` at line 3, column 12 must be a text"},
      Case{
          .name = "fractional interval",
          .text = "hosts = []\nusername = \"u\"\npassword = \"p\"\ninterval = 5.5\n",
          .reason = "`interval` at line 4, column 12 must be a whole number of minutes, 0 or more"},
      Case{
          .name = "negative interval",
          .text = "hosts = []\nusername = \"u\"\npassword = \"p\"\n\ninterval  = -1\n",
          .reason = "`interval` at line 5, column 13 must be a whole number of minutes, 0 or more"},
      Case{
          .name = "quoted interval",
          .text = "hosts = []\nusername = \"u\"\npassword = \"p\"\ninterval = \"5\"\n",
          .reason = "`interval` at line 4, column 12 must be a whole number of minutes, 0 or more"},
      Case{.name = "unknown address family",
           .text = "hosts = []\nusername = \"u\"\npassword = \"p\"\ninterval = 3\n"
                   "address_family = \"dual\"\n",
           .reason = "`address_family` at line 5, column 18 must be one of \"auto\", \"ipv4\", "
                     "\"ipv6\", \"both\""},
      Case{.name = "address family that is a list",
           .text = "hosts = []\nusername = \"u\"\npassword = \"p\"\ninterval = 3\n"
                   "address_family = [\"ipv4\", \"ipv6\"]\n",
           .reason = "`address_family` at line 5, column 18 must be one of \"auto\", \"ipv4\", "
                     "\"ipv6\", \"both\""},
      Case{.name = "lang that is a number",
           .text = "hosts = []\nusername = \"u\"\npassword = \"p\"\ninterval = 3\nlang = 1\n",
           .reason = "`lang` at line 5, column 8 must be a text"},
      Case{.name = "invalid byte after a two-byte character",
           .text = "hosts = [\"a\"]\nusername = \"\xc3\xa9\xff\"\n",
           .reason = "line 2, column 14: not valid UTF-8 (byte offset 28)"},
      Case{.name = "invalid first byte",
           .text = "\xfe",
           .reason = "line 1, column 1: not valid UTF-8 (byte offset 0)"},
      Case{.name = "character cut short at the end",
           .text = "x = \"\xe2\x82",
           .reason = "line 1, column 6: not valid UTF-8 (byte offset 5)"},
      Case{.name = "encoded surrogate",
           .text = "a = 1\n\n# \xed\xa0\x80\n",
           .reason = "line 3, column 3: not valid UTF-8 (byte offset 9)"},
  };
  for (const Case& c : cases) {
    const Expected<Config> parsed = parse_config_toml(c.text);
    // `error()` is read next, which is valid only if the parse failed.
    ASSERT_FALSE(parsed.has_value()) << c.name;
    const std::string& reason = parsed.error();
    if (c.from_parser) {
      // The parser's own wording is left open, but the size check demands that some explanation
      // follows the position.
      EXPECT_TRUE(reason.starts_with(c.reason) && reason.size() > c.reason.size())
          << c.name << ": " << reason;
    } else {
      EXPECT_EQ(reason, c.reason) << c.name;
    }
  }
}

// A key the program does not know never costs the record; each one is named with its line, in
// the order the document has them.
TEST(SettingsFile, UnknownKeysAreNamedAndTheRestStillReads) {
  struct Case {
    const char* name;
    std::string text;
    Config expected;
    // Expected in full and in this order, both from reading the file and from parsing the text
    // directly.
    std::vector<std::string> warnings;
    // True when the document is refused as a whole. This is separate from the warnings: a misspelt
    // required key gives both, one warning for the key found and a problem for the key missed.
    bool damaged = false;
  };
  const std::string complete =
      "hosts = [\"a\"]\nusername = \"u\"\npassword = \"p\"\ninterval = 3\nlang = \"de\"\n";
  const Config record{{"a"}, "u", "p", 3, "de"};
  const std::vector<Case> cases = {
      {.name = "only known keys", .text = complete, .expected = record, .warnings = {}},
      {.name = "misspelt optional key",
       .text = "hosts = [\"a\"]\nusername = \"u\"\npassword = \"p\"\ninterval = 3\nlnag = \"de\"\n",
       .expected = {{"a"}, "u", "p", 3, ""},
       .warnings = {"unknown key `lnag` at line 5 is ignored"}},
      {.name = "several, named in document order",
       .text = "zone = 1\n" + complete + "alpha.beta = 2\n\"two\\nlines\" = 3\n[extra]\nx = 1\n",
       .expected = record,
       .warnings = {"unknown key `zone` at line 1 is ignored",
                    "unknown key `alpha` at line 7 is ignored",
                    "unknown key `\"two\\nlines\"` at line 8 is ignored",
                    "unknown key `extra` at line 9 is ignored"}},
      {.name = "empty and spaced keys are quoted",
       .text = complete + "\"\" = 1\n\"a b\" = 2\n",
       .expected = record,
       .warnings = {"unknown key `\"\"` at line 6 is ignored",
                    "unknown key `\"a b\"` at line 7 is ignored"}},
      {.name = "array of tables",
       .text = complete + "[[servers]]\nname = \"x\"\n[[servers]]\n",
       .expected = record,
       .warnings = {"unknown key `servers` at line 6 is ignored"}},
      {.name = "misspelt required key",
       .text = "hosts = [\"a\"]\nusername = \"u\"\npassword = \"p\"\nintervall = 3\n",
       .expected = Config{},
       .warnings = {"unknown key `intervall` at line 4 is ignored"},
       .damaged = true},
      {.name = "not TOML",
       .text = "colour = \"red\"\nhosts = [\n",
       .expected = Config{},
       .warnings = {},
       .damaged = true},
  };
  TempHome home;
  const fs::path file = home.path() / "service.toml";
  // The cases share one file; this works because `write_file` truncates it each time.
  for (const Case& c : cases) {
    write_file(file, c.text);
    const SettingsFile read = read_config_file(file);
    EXPECT_EQ(read.config, c.expected) << c.name;
    EXPECT_EQ(read.warnings, c.warnings) << c.name;
    EXPECT_EQ(read.problem.has_value(), c.damaged) << c.name << ": " << read.problem.value_or("");

    // The list starts with an entry so that the test sees it being replaced: a parse that
    // appended, or that left the list alone on failure, would still hold this text.
    std::vector<std::string> unknown_keys{"left over from before"};
    const Expected<Config> parsed = parse_config_toml(c.text, &unknown_keys);
    EXPECT_EQ(parsed.has_value(), !c.damaged) << c.name;
    EXPECT_EQ(unknown_keys, c.warnings) << c.name;
  }
}

TEST(SettingsFile, UnknownKeysDisappearOnTheNextWrite) {
  TempHome home;
  write_file(home.settings_file(),
             "hosts = []\nusername = \"u\"\npassword = \"p\"\ninterval = 3\nold_key = true\n");
  // The record has no place for keys it does not know, so writing back what was loaded drops them.
  // This is the cost of a save, whereas reading alone leaves the file as it is.
  ASSERT_TRUE(succeeded(write_config(load_config())));
  EXPECT_EQ(read_file(home.settings_file()).find("old_key"), std::string::npos);
  EXPECT_EQ(load_config(), (Config{{}, "u", "p", 3, ""}));
}

TEST(SettingsFile, WriteOverTheFileSizeLimitFailsAndKeepsTheOldFileWhole) {
  TempHome home;
  const Config old{{"old.example"}, "old", "secret", 5, "pl"};
  ASSERT_TRUE(succeeded(write_config(old)));
  // Kept by the parent, because the failing save runs in a child whose limit and signal setting
  // vanish with it. The limit there is 16 bytes, and the `hosts` line of the new record is already
  // longer, so the write cannot complete. Only the soft limit is lowered, which is why the child
  // can restore it before it reports.
  const std::string before = read_file(home.settings_file());

  // A file-size limit makes the write itself fail, even for root. The signal it raises keeps
  // its default action, which ends a process that does not deal with it.
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit tiny = saved;
        tiny.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &tiny);
        const Expected<> written = write_config(Config{{"new.example"}, "new", "other", 9, "de"});
        const std::string error = written ? "none" : written.error();
        ::setrlimit(RLIMIT_FSIZE, &saved);  // the report below is a write too
        std::fprintf(stderr, "error: %s\n", error.c_str());
        std::_Exit(error == "File too large (" + home.settings_file().string() + ")" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "error: File too large");

  // Unchanged bytes show that the new text was not written over the old file in place; a failure
  // after 16 bytes would have destroyed the record.
  EXPECT_EQ(read_file(home.settings_file()), before);
  EXPECT_EQ(load_config(), old);
  EXPECT_EQ(folder_entries(home.settings_file().parent_path()),
            std::vector<std::string>{"config.toml"})
      << "no temporary file may be left behind";
}

TEST(SettingsFile, FolderThatCannotBeCreatedYieldsTheSystemText) {
  TempHome home;
  // The settings folder lies inside `.config`, so with a regular file of that name it can be
  // neither found nor made.
  write_file(home.path() / ".config", "a file where the folder should be");
  const Expected<> written = write_config(Config{});
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find("Not a directory"), std::string::npos) << written.error();
}

TEST(SettingsFile, RecordsThatCannotBeWrittenOrReadBackAreRefusedAndFileUntouched) {
  struct Case {
    const char* name;
    Config record;
    // A part of the message to look for, not the whole text.
    const char* error;
  };
  Config huge_interval;
  // 2^64 - 1 fits the field but is above 2^63 - 1, the largest integer the file format has to
  // carry.
  huge_interval.interval = std::numeric_limits<std::uint64_t>::max();
  Config many_names;
  // The names alone add up to the limit, rounded down to a multiple of 64. Each also needs two
  // quotes, so the finished text is certain to exceed what a later load would accept.
  many_names.hosts.assign(kFileReadLimit / 64, std::string(64, 'h'));
  const Case cases[] = {
      {.name = "interval beyond TOML integers", .record = huge_interval, .error = "out of range"},
      {.name = "file over the reading limit", .record = many_names, .error = "over the limit"},
  };
  for (const Case& c : cases) {
    TempHome home;
    ASSERT_TRUE(succeeded(write_config(Config{})));
    // A valid file is there before the refused save, so "untouched" means that a real record
    // survived, not that no file was made.
    const std::string before = read_file(home.settings_file());
    const Expected<> written = write_config(c.record);
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_NE(written.error().find(c.error), std::string::npos) << written.error();
    EXPECT_EQ(read_file(home.settings_file()), before) << c.name;
  }
}

// Settings text that reads as `settings_record`, padded with a comment to exactly `size` bytes.
std::string settings_text_of_size(std::size_t size) {
  std::string text =
      "hosts = [\"big.example\"]\nusername = \"u\"\npassword = \"p\"\ninterval = 7\n#";
  // One byte is left for the final newline. The fixed part is 68 bytes and ends in `#`, so for a
  // size of 200 the text grows to 199 bytes with 131 x's, all inside the comment. A size below 69
  // would cut into the settings themselves.
  text.resize(size - 1, 'x');
  return text + "\n";
}
// The language is empty because the text above has no `lang` key.
const Config settings_record{{"big.example"}, "u", "p", 7, ""};

TEST(SettingsFile, OnlyARegularFileOfBoundedSizeIsRead) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below may capture nothing; the home is passed for
    // cases that need a second node outside the settings folder.
    void (*make)(const fs::path& file, const fs::path& home);
    Config expected;
  };
  // The limit is inclusive: a file of exactly `kFileReadLimit` bytes is read and one more byte
  // gives the defaults. Links are followed, so what counts is the node at the end: a link to a
  // regular file is accepted, one to a FIFO or a device is not.
  const Case cases[] = {
      {.name = "FIFO at the path",
       .make = [](const fs::path& file, const fs::path&) { ::mkfifo(file.c_str(), 0600); },
       .expected = Config{}},
      {.name = "link to a FIFO",
       .make =
           [](const fs::path& file, const fs::path& home) {
             ::mkfifo((home / "fifo").c_str(), 0600);
             fs::create_symlink(home / "fifo", file);
           },
       .expected = Config{}},
      {.name = "link to an endless device",
       .make = [](const fs::path& file, const fs::path&) { fs::create_symlink("/dev/zero", file); },
       .expected = Config{}},
      {.name = "file one byte over the limit",
       .make = [](const fs::path& file,
                  const fs::path&) { write_file(file, settings_text_of_size(kFileReadLimit + 1)); },
       .expected = Config{}},
      {.name = "file at the limit",
       .make = [](const fs::path& file,
                  const fs::path&) { write_file(file, settings_text_of_size(kFileReadLimit)); },
       .expected = settings_record},
      {.name = "link to a regular file",
       .make =
           [](const fs::path& file, const fs::path& home) {
             write_file(home / "dotfiles" / "velmora.toml", settings_text_of_size(200));
             // A relative link is resolved from its own folder, `.config/velmora-client`, so two
             // steps up lead to the home.
             fs::create_symlink("../../dotfiles/velmora.toml", file);
           },
       .expected = settings_record},
  };
  for (const Case& c : cases) {
    TempHome home;
    // The makers put a node at the settings path directly, and neither `mkfifo` nor
    // `create_symlink` makes parent folders.
    fs::create_directories(home.settings_file().parent_path());
    // The node is made by the parent and read by the child. Opening a FIFO that has no writer
    // would normally block, and /dev/zero has no end; in the child the alarm or the memory limit
    // then ends the process, and anything but exit code 0 fails the case.
    c.make(home.settings_file(), home.path());
    // Read in a child process, so that a read that blocks or never ends is cut short.
    EXPECT_EXIT(
        {
          ::alarm(10);
          limit_memory_of_this_process();
          std::_Exit(load_config() == c.expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

TEST(SettingsFile, SaveThroughASymbolicLinkWritesTheFileItNamesAndKeepsTheLink) {
  struct Case {
    const char* name;
    const char* link;         // as written into config.toml; relative to its folder
    const char* middle_link;  // an optional second link in the chain, relative to the home
    const char* target;       // the regular file in the end, relative to the home
    // If false, the link dangles and the save under test has to create the file it names.
    bool target_exists;
  };
  constexpr Case cases[] = {
      {.name = "relative link",
       .link = "../../dotfiles/velmora.toml",
       .middle_link = nullptr,
       .target = "dotfiles/velmora.toml",
       .target_exists = true},
      {.name = "chain of two links",
       .link = "../../first.toml",
       .middle_link = "first.toml",
       .target = "store/second.toml",
       .target_exists = true},
      {.name = "link to a file not made yet",
       .link = "../../dotfiles/new.toml",
       .middle_link = nullptr,
       .target = "dotfiles/new.toml",
       .target_exists = false},
  };
  const Config old{{"old.example"}, "old", "old secret", 5, ""};
  const Config saved{{"new.example"}, "new", "new secret", 9, "de"};
  for (const Case& c : cases) {
    TempHome home;
    const fs::path target = home.path() / c.target;
    fs::create_directories(target.parent_path());
    fs::create_directories(home.settings_file().parent_path());
    // Made before any save, so the earlier record, where there is one, also reaches its file
    // through the link.
    fs::create_symlink(c.link, home.settings_file());
    // For the chain, `config.toml` names `first.toml` and that names the target by its absolute
    // path, so relative and absolute links are both resolved in one save.
    if (c.middle_link) fs::create_symlink(target, home.path() / c.middle_link);
    if (c.target_exists) {
      ASSERT_TRUE(succeeded(write_config(old))) << c.name;
      ASSERT_EQ(load_config(), old) << c.name;
    }

    ASSERT_TRUE(succeeded(write_config(saved))) << c.name;
    EXPECT_EQ(load_config(), saved) << c.name;
    ASSERT_TRUE(fs::is_symlink(home.settings_file())) << c.name;
    // Compares the text of the link, which would differ if the save had made it anew with a
    // resolved path.
    EXPECT_EQ(fs::read_symlink(home.settings_file()), c.link) << c.name;
    // Reads the target directly; `load_config` alone would not notice a save that put a regular
    // file in the place of the link.
    EXPECT_NE(read_file(target).find("new secret"), std::string::npos) << c.name;
    EXPECT_EQ(mode_of(target), 0600u) << c.name;
    // The folder of the target is the one to look at here, since a temporary left beside the real
    // file would not show in the settings folder.
    EXPECT_EQ(folder_entries(target.parent_path()),
              std::vector<std::string>{target.filename().string()})
        << c.name;
  }
}

// What identifies a node: a save that replaced it, even with another of its kind, shows here.
std::tuple<ino_t, mode_t, dev_t> node_identity(const fs::path& path) {
  struct stat info {};
  // Uses `lstat` so that a link put in the place of a node is seen as the link, not as what it
  // points to. All zeros stand for a path that cannot be examined.
  if (::lstat(path.c_str(), &info) != 0) return {0, 0, 0};
  // The device number is included because two character devices can have the same mode and differ
  // in nothing else but the inode.
  return {info.st_ino, info.st_mode, info.st_rdev};
}

TEST(SettingsFile, SaveRefusesWhatIsNotARegularFileAndChangesNothing) {
  struct Case {
    const char* name;
    // Makes the node under `nodes` and returns it with the text config.toml's link holds, or
    // an empty link text for a node at config.toml itself.
    std::pair<fs::path, std::string> (*make)(const fs::path& nodes, const fs::path& file);
    const char* error;  // the system-like description before the path in parentheses
  };
  // The first case makes a character device, which needs a privilege that ordinary users lack, and
  // it fails rather than being skipped without it. The FIFO is reached by a relative link, through
  // a chain and directly, so the check has to apply to the node in the end and not to
  // `config.toml` as such. A folder gets the system's own wording.
  const Case cases[] = {
      {.name = "link to a device node",
       .make =
           [](const fs::path& nodes, const fs::path&) {
             // A node of its own like /dev/null: an old build would replace /dev/null itself.
             EXPECT_EQ(::mknod((nodes / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
             return std::pair{nodes / "null", (nodes / "null").string()};
           },
       .error = "Not a regular file"},
      {.name = "link to a FIFO",
       .make =
           [](const fs::path& nodes, const fs::path&) {
             ::mkfifo((nodes / "fifo").c_str(), 0600);
             return std::pair{nodes / "fifo", std::string("../../nodes/fifo")};
           },
       .error = "Not a regular file"},
      {.name = "chain of links ending at a FIFO",
       .make =
           [](const fs::path& nodes, const fs::path&) {
             ::mkfifo((nodes / "fifo").c_str(), 0600);
             // The link text is relative to `nodes`, where the link itself lies, not to the
             // settings folder.
             fs::create_symlink("fifo", nodes / "middle");
             return std::pair{nodes / "fifo", (nodes / "middle").string()};
           },
       .error = "Not a regular file"},
      {.name = "FIFO at the path",
       .make =
           [](const fs::path&, const fs::path& file) {
             ::mkfifo(file.c_str(), 0600);
             return std::pair{file, std::string()};
           },
       .error = "Not a regular file"},
      {.name = "link to a folder",
       .make =
           [](const fs::path& nodes, const fs::path&) {
             fs::create_directory(nodes / "folder");
             return std::pair{nodes / "folder", (nodes / "folder").string()};
           },
       .error = "Is a directory"},
  };
  for (const Case& c : cases) {
    TempHome home;
    const fs::path nodes = home.path() / "nodes";
    const fs::path settings_folder = home.settings_file().parent_path();
    fs::create_directories(nodes);
    fs::create_directories(settings_folder);
    // The node must exist before its identity is taken; the link comes after it because its text
    // is what the maker returns.
    const auto [node, link] = c.make(nodes, home.settings_file());
    if (!link.empty()) fs::create_symlink(link, home.settings_file());
    const auto identity = node_identity(node);
    // Without this a maker that failed would give zeros before and after, and the comparisons
    // would pass on a node that does not exist.
    ASSERT_NE(std::get<0>(identity), 0u) << c.name;
    const auto node_folder = folder_entries(nodes);
    // Taken after the link was made, so the link is part of the expected listing and a temporary
    // is not.
    const auto settings_entries = folder_entries(settings_folder);

    const Expected<> written = write_config(Config{{"a.example"}, "user", "secret", 5, ""});
    ASSERT_FALSE(written.has_value()) << c.name;
    // The path in parentheses is the node, as the links spell it.
    const std::string prefix = std::string(c.error) + " (";
    const std::string& error = written.error();
    ASSERT_TRUE(error.starts_with(prefix) && error.ends_with(")")) << c.name << ": " << error;
    // Cuts out what stands between the opening parenthesis and the last character. For "Is a
    // directory (/h/n)" the prefix is 16 characters and the whole 21, which leaves 21 - 16 - 1 = 4
    // for "/h/n".
    const fs::path named = error.substr(prefix.size(), error.size() - prefix.size() - 1);
    // Compared by identity instead of by text, since a path reached through `../..` is spelled
    // differently from `node` but names the same thing.
    EXPECT_EQ(node_identity(named), identity) << c.name << ": " << error;
    EXPECT_EQ(node_identity(node), identity) << c.name << ": the node itself was replaced";
    EXPECT_EQ(folder_entries(nodes), node_folder) << c.name;
    EXPECT_EQ(folder_entries(settings_folder), settings_entries) << c.name;
    if (!link.empty()) {
      EXPECT_EQ(fs::read_symlink(home.settings_file()), link) << c.name;
    }
  }
}

TEST(SettingsFile, SaveTakesGroupAndOtherRightsFromTheSettingsFolderAndGivesNone) {
  struct Case {
    unsigned before;
    unsigned after;
  };
  // The result is `before` with the lowest six bits cleared: 0755 becomes 0700 and 0555 becomes
  // 0500. The owner's rights are not extended, so 0500 does not turn into 0700, and the
  // set-group-id bit of 02775 stays, giving 02700.
  const Case cases[] = {
      {.before = 0755, .after = 0700}, {.before = 0777, .after = 0700},
      {.before = 0750, .after = 0700}, {.before = 0700, .after = 0700},
      {.before = 0500, .after = 0500}, {.before = 0555, .after = 0500},
      {.before = 0300, .after = 0300}, {.before = 02775, .after = 02700},
  };
  for (const Case& c : cases) {
    TempHome home;
    const fs::path folder = home.settings_file().parent_path();
    fs::create_directories(folder);
    ::chmod(home.path().c_str(), 0711);
    ::chmod((home.path() / ".config").c_str(), 0755);
    ::chmod(folder.c_str(), c.before);
    // Whether the save itself succeeds is the system's answer (root writes anyway); the mode
    // is what the program chose.
    (void)write_config(Config{});
    EXPECT_EQ(mode_of(folder), c.after) << std::oct << c.before;
    // `.config` is shared with other programs. It is given 0700 when a save has to create it, but
    // an existing one keeps its mode.
    EXPECT_EQ(mode_of(home.path() / ".config"), 0755u) << "not the settings folder's own";
  }
}

// Saves in a child process that, when this one is root, runs as an unprivileged user, so that
// file permissions apply. Yields "saved" or the error text.
std::string save_without_privileges(const Config& config, uid_t uid) {
  // Carries the result back, because the child's memory is gone when it exits.
  int report[2];
  if (::pipe(report) != 0) return "(no pipe)";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. All three ids are set, real, effective and saved, so that it cannot return to root.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                             ::setresuid(uid, uid, uid) != 0)) {
      std::_Exit(2);
    }
    const Expected<> written = write_config(config);
    const std::string text = written ? "saved" : written.error();
    // A partial write counts as a failure, so that a shortened message is not compared as if it
    // were the whole one.
    const bool sent =
        ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Ends the child without running exit handlers or flushing buffered output copied from the
    // test process, which would appear twice.
    std::_Exit(sent ? 0 : 3);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  // Ends when no write end is open any more, which requires that the parent has closed its own
  // above. Reading before waiting also lets the child finish if its text should fill the pipe.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(report[0]);
  int status = 0;
  // A failed fork is tested first, since `waitpid` with -1 would wait for an unrelated child. The
  // bracketed text equals no expected message, so trouble with the process fails the caller's
  // comparison instead of passing as a save error.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "(the saving process failed, status " + std::to_string(status) + ")";
  }
  return text;
}

TEST(SettingsFile, SaveIntoAFolderItsOwnerMadeReadOnlyFailsAndChangesNothing) {
  constexpr uid_t kNobody = 65534;
  TempHome home;
  const fs::path folder = home.settings_file().parent_path();
  const Config old{{"old.example"}, "old", "old secret", 5, ""};
  ASSERT_TRUE(succeeded(write_config(old)));
  const std::string before = read_file(home.settings_file());
  // Root is not held back by permission bits, so under root the folders are handed to another user
  // and the save runs as that one; otherwise the current user serves as it is.
  const uid_t owner = ::geteuid() == 0 ? kNobody : ::geteuid();
  for (const fs::path& path :
       {home.path(), home.path() / ".config", folder, home.settings_file()}) {
    // The whole chain changes hands, for the child has to reach and own the folder it is refused.
    // Without root this sets the ids the files are expected to have already.
    ASSERT_EQ(::chown(path.c_str(), owner, owner == kNobody ? kNobody : ::getegid()), 0) << path;
  }
  ::chmod(folder.c_str(), 0500);

  // The message names the folder, not `config.toml`: what is denied is making a new file in it,
  // although the file itself is writable for its owner.
  EXPECT_EQ(save_without_privileges(Config{{"new.example"}, "new", "new secret", 9, "de"}, owner),
            "Permission denied (" + folder.string() + ")");
  // The owner could give the right back with chmod; the save must not do that on the user's
  // behalf.
  EXPECT_EQ(mode_of(folder), 0500u);
  EXPECT_EQ(read_file(home.settings_file()), before);
  EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"config.toml"});
}

TEST(SettingsFile, NextSaveRemovesWhatKilledSavesLeftBehind) {
  TempHome home;
  const fs::path folder = home.settings_file().parent_path();
  Config big;
  // 1 << 20 is 1048576 bytes, all of which go through the temporary file.
  big.password = std::string(1 << 20, 's');  // a save long enough to be killed in the middle
  // A finished save leaves one entry in the folder, so a count of two in the loop below means that
  // a temporary exists at that moment.
  ASSERT_TRUE(succeeded(write_config(big)));
  // Each child saves over and over and is killed the moment a temporary shows up.
  for (int attempt = 0; attempt < 20 && folder_entries(folder).size() < 2; ++attempt) {
    const pid_t child = ::fork();
    // Also guards the kill below: a process id of -1 would send the signal to every process this
    // user may reach.
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Left only through SIGKILL, which cannot be caught, so the child has no chance to remove
      // its temporary.
      for (;;) write_config(big);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls without sleeping, as a temporary may exist for a very short time. The save can still
    // finish between the sighting and the kill; the folder is then back to one entry and the outer
    // loop tries again, up to 20 times.
    while (folder_entries(folder).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  // Without a leftover the check of the cleaning would pass without having tested anything.
  ASSERT_GE(folder_entries(folder).size(), 2u) << "no save was cut short";

  const Config saved{{"a.example"}, "user", "new secret", 5, ""};
  ASSERT_TRUE(succeeded(write_config(saved)));
  EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"config.toml"});
  EXPECT_EQ(load_config(), saved);
}

// A process that saves `record` `count` times and reports each failure's text on `report`.
[[noreturn]] void save_repeatedly(const Config& record, int count, int report) {
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    if (const Expected<> written = write_config(record); !written) {
      const std::string line = written.error() + "\n";
      // Only the first five texts are sent. The parent reads the pipe after the writers have
      // ended, so a message for each of many failures could fill the pipe and block the writer for
      // good.
      if (++failures <= 5) (void)!::write(report, line.data(), line.size());
    }
  }
  std::_Exit(failures == 0 ? 0 : 1);
}

TEST(SettingsFile, TwoProgramsSavingAtOnceNeverFailAndTheFileAlwaysReadsWhole) {
  // Two logins of one user: each save sweeps the folder for leftovers while the other saves.
  constexpr int kSaves = 1000;
  TempHome home;
  // The two differ in each field and greatly in length, 4000 characters of password against one,
  // so a mixture of both or a file cut short equals neither.
  const Config records[] = {
      {{"first.example"}, "first", std::string(4000, 'f'), 5, "pl"},
      {{"second.example", "b.example"}, "second", "s", 9, "de"},
  };
  // The file exists before the first read, so a reader that finds none has caught a save removing
  // it.
  ASSERT_TRUE(succeeded(write_config(records[0])));
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  std::vector<pid_t> writers;
  for (const Config& record : records) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      // Does not return, so the child cannot go on to fork writers of its own or run the parent's
      // checks.
      save_repeatedly(record, kSaves, report[1]);
    }
    writers.push_back(child);
  }
  ::close(report[1]);

  // Read while they write, until both are done (bounded, should a writer hang).
  int reads = 0;
  int torn = 0;
  std::string torn_text;
  std::vector<int> statuses;
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (statuses.size() < writers.size() && std::chrono::steady_clock::now() < deadline) {
    // Reads and parses in two steps instead of calling `load_config`, which would hide the text
    // and the reason behind the defaults.
    const auto text = read_whole_file(home.settings_file().c_str());
    const Expected<Config> read = text ? parse_config_toml(*text) : failure("not read");
    ++reads;
    if (!read || (*read != records[0] && *read != records[1])) {
      // Keeps the first bad text for the message, or the system's error if the read itself failed;
      // later ones are just counted.
      if (++torn == 1) torn_text = text ? *text : os_error_text(text.error());
    }
    for (pid_t& writer : writers) {
      int status = 0;
      // With WNOHANG the call gives 0 while the writer still runs, so the reading goes on. A
      // finished writer is marked -1 and skipped from then on, as its process id may be reused and
      // waiting for -1 would mean any child.
      if (writer > 0 && ::waitpid(writer, &status, WNOHANG) == writer) {
        statuses.push_back(status);
        writer = -1;
      }
    }
  }
  // Reaches only writers that outlived the deadline; the others are marked -1 by now.
  for (const pid_t writer : writers) {
    if (writer > 0) {
      ::kill(writer, SIGKILL);
      ::waitpid(writer, nullptr, 0);
    }
  }
  std::string failures;
  char buffer[512];
  // Does not hang, because every writer has ended and the parent closed its own write end before
  // the loop.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) failures.append(buffer, n);
  ::close(report[0]);

  // Placed after the killing and the draining, so that returning from the test here leaves neither
  // a process nor an open pipe behind.
  ASSERT_EQ(statuses.size(), writers.size()) << "the writers did not finish";
  for (const int status : statuses) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed saves:\n" << failures;
  }
  EXPECT_EQ(failures, "");
  EXPECT_EQ(torn, 0) << "of " << reads << " reads; the first read:\n" << torn_text;
  const Config last = load_config();
  // Which program saved last is left to chance; either record is right as long as it is complete.
  EXPECT_TRUE(last == records[0] || last == records[1]);
  EXPECT_EQ(folder_entries(home.settings_file().parent_path()),
            std::vector<std::string>{"config.toml"});
}

TEST(SettingsPath, FollowsTheEnvironment) {
  TempHome home;
  EXPECT_EQ(config_path(), home.path() / ".config/velmora-client/config.toml");

  ::setenv("XDG_CONFIG_HOME", (home.path() / "xdg").c_str(), 1);
  // An absolute XDG_CONFIG_HOME takes the place of `.config`; the program's folder and file name
  // below it stay the same.
  EXPECT_EQ(config_path(), home.path() / "xdg/velmora-client/config.toml");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  // A relative value is treated as if it were not set, so the path does not depend on the folder
  // the program was started in.
  EXPECT_EQ(config_path(), home.path() / ".config/velmora-client/config.toml");
  ::unsetenv("XDG_CONFIG_HOME");

  // Without HOME the user database answers.
  ::setenv("HOME", "", 1);
  const fs::path from_database = config_path();
  // An empty HOME counts as none. The account's home differs between machines, so only the form of
  // the path can be checked.
  EXPECT_TRUE(from_database.is_absolute()) << from_database;
  EXPECT_EQ(from_database.filename(), "config.toml");
}

TEST(SettingsJson, DefaultRecordHasAllMembersInOrder) {
  // Compares the text and not the members, which also fixes their order. Unlike the optional keys
  // when reading, `lang` and `address_family` are written even at their defaults.
  EXPECT_EQ(config_to_json(Config{}).dump(),
            R"({"hosts":[],"username":"","password":"","interval":5,"lang":"",)"
            R"("address_family":"auto"})");
}

struct JsonCase {
  const char* text;
  bool accepted;
  // Looked at only when `accepted` is true; the refused cases leave it at the defaults.
  Config expected;
};

TEST(SettingsJson, AcceptsExactlyWellTypedRecords) {
  // Order and unknown members do not matter, and `lang` and `address_family` may be left out. Left
  // out is not the same as null: a null refuses the record, as does a member given twice or a
  // family in capitals.
  const JsonCase cases[] = {
      {R"({"hosts":["a"],"username":"u","password":"p","interval":0,"lang":"de"})",
       true,
       {{"a"}, "u", "p", 0, "de"}},
      {R"({"hosts":[],"username":"","password":"","interval":5})", true, Config{}},
      {R"({"lang":"x","extra":{"n":1},"hosts":["b"],"username":"u","password":"p","interval":9})",
       true,
       {{"b"}, "u", "p", 9, "x"}},
      {R"({"username":"u","password":"p","interval":5})", false, {}},
      {R"({"hosts":[],"password":"p","interval":5})", false, {}},
      {R"({"hosts":[],"username":"u","interval":5})", false, {}},
      {R"({"hosts":[],"username":"u","password":"p"})", false, {}},
      {R"({"hosts":[],"username":"u","password":"p","interval":-3})", false, {}},
      {R"({"hosts":[],"username":"u","password":"p","interval":1.5})", false, {}},
      {R"({"hosts":[],"username":"u","password":"p","interval":"5"})", false, {}},
      {R"({"hosts":[],"username":null,"password":"p","interval":5})", false, {}},
      {R"({"hosts":[1],"username":"u","password":"p","interval":5})", false, {}},
      {R"({"hosts":"a","username":"u","password":"p","interval":5})", false, {}},
      {R"({"hosts":[],"username":"u","password":"p","interval":5,"lang":null})", false, {}},
      {R"({"hosts":[],"username":"u","username":"v","password":"p","interval":5})", false, {}},
      {R"(["not","an","object"])", false, {}},
      {R"({"hosts":[],"username":"","password":"","interval":5,"address_family":"ipv6"})",
       true,
       {{}, "", "", 5, "", AddressFamily::Ipv6}},
      {R"({"hosts":[],"username":"","password":"","interval":5,"address_family":"IPv6"})",
       false,
       {}},
      {R"({"hosts":[],"username":"","password":"","interval":5,"address_family":6})", false, {}},
      {R"({"hosts":[],"username":"","password":"","interval":5,"address_family":null})", false, {}},
  };
  for (const JsonCase& c : cases) {
    auto parsed = parse_json_strict(c.text);
    // Starts as a failure so that text the JSON parser refuses and a record the conversion refuses
    // end the same way; the cases do not say which of the two steps must object.
    Expected<Config> config = failure("not parsed");
    if (parsed) config = config_from_json(*parsed);
    // Must stop the test on a mismatch: the record is dereferenced below on the strength of
    // `accepted`.
    ASSERT_EQ(config.has_value(), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(*config, c.expected) << c.text;
    }
  }
}

TEST(SettingsJson, RoundTripsThroughTheBridgeForm) {
  // Each field differs from its default, so a member lost on the way out or back would show. The
  // quote and the backslash need escaping in JSON.
  const Config config{{"ä\"b", "c\\d"}, "łódź", "p w", 42, "ro", AddressFamily::Both};
  auto parsed = parse_json_strict(config_to_json(config).dump());
  ASSERT_TRUE(succeeded(parsed));
  const auto back = config_from_json(*parsed);
  // Guards the dereference below and prints the reason if the program refuses its own output.
  ASSERT_TRUE(succeeded(back));
  EXPECT_EQ(*back, config);
}

}  // namespace
}  // namespace velmora
