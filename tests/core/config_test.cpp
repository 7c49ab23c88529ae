#include "core/config.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <limits>

#include "temp_home.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(SettingsFile, MissingFileReadsAsDefaultsAndCreatesNothing) {
  TempHome home;
  EXPECT_EQ(load_config(), Config{});
  EXPECT_EQ(Config{}.interval, 5u);
  EXPECT_FALSE(fs::exists(home.path() / ".config"));
}

TEST(SettingsFile, RoundTripsAwkwardRecordsWithPrivatePermissions) {
  const Config cases[] = {
      {{}, "", "", 0, ""},
      {{"a.velmora.example", " spaced ", "", "a.velmora.example"}, "user", "pa ss", 5, "de"},
      {{"quote\"d", "back\\slash"}, "łódź \"żółw\"", "\\\"'\t\n", 1440, "pt-BR"},
      {{"дом.example", "日本"}, "Ünïcödé", "パスワード", 9223372036854775807ull, "uk"},
  };
  for (const Config& config : cases) {
    TempHome home;
    ASSERT_EQ(write_config(config), std::nullopt);
    EXPECT_EQ(load_config(), config) << read_file(home.settings_file());
    EXPECT_EQ(mode_of(home.settings_file()), 0600u);
    EXPECT_EQ(mode_of(home.settings_file().parent_path()), 0700u);
    EXPECT_EQ(mode_of(home.path() / ".config"), 0700u);
  }
}

TEST(SettingsFile, WritesKeysInRecordOrderWithLangAlwaysPresent) {
  TempHome home;
  ASSERT_EQ(write_config(Config{{}, "u", "p", 7, ""}), std::nullopt);
  const std::string text = read_file(home.settings_file());
  const auto at = [&](const char* key) { return text.find(std::string(key) + " = "); };
  ASSERT_NE(at("lang"), std::string::npos) << text;
  EXPECT_LT(at("hosts"), at("username"));
  EXPECT_LT(at("username"), at("password"));
  EXPECT_LT(at("password"), at("interval"));
  EXPECT_LT(at("interval"), at("lang"));
  EXPECT_NE(text.find("hosts = []"), std::string::npos) << text;
}

struct ReadCase {
  const char* name;
  std::string text;
  Config expected;
};

TEST(SettingsFile, ReadsValidDocumentsAndFallsBackOnInvalidOnes) {
  const std::string four_keys = "hosts = [\"a\", \"b\"]\nusername = \"u\"\npassword = \"p\"\n";
  const Config parsed{{"a", "b"}, "u", "p", 3, ""};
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
      {"not TOML", "hosts = [\nthis is not toml", Config{}},
      {"not UTF-8", four_keys + "interval = 3\nlang = \"\xff\xfe\"\n", Config{}},
      {"empty file", "", Config{}},
  };
  for (const ReadCase& c : cases) {
    TempHome home;
    write_file(home.settings_file(), c.text);
    EXPECT_EQ(load_config(), c.expected) << c.name;
    EXPECT_EQ(read_file(home.settings_file()), c.text) << c.name << ": file must stay untouched";
  }
}

TEST(SettingsFile, UnreadableFileReadsAsDefaults) {
  TempHome home;
  fs::create_directories(home.settings_file());  // a folder where the file should be
  EXPECT_EQ(load_config(), Config{});
}

TEST(SettingsFile, UnknownKeysDisappearOnTheNextWrite) {
  TempHome home;
  write_file(home.settings_file(),
             "hosts = []\nusername = \"u\"\npassword = \"p\"\ninterval = 3\nold_key = true\n");
  ASSERT_EQ(write_config(load_config()), std::nullopt);
  EXPECT_EQ(read_file(home.settings_file()).find("old_key"), std::string::npos);
  EXPECT_EQ(load_config(), (Config{{}, "u", "p", 3, ""}));
}

TEST(SettingsFile, FailedWriteKeepsTheOldFileWhole) {
  TempHome home;
  const Config old{{"old.example"}, "old", "secret", 5, "pl"};
  ASSERT_EQ(write_config(old), std::nullopt);
  const std::string before = read_file(home.settings_file());

  // A file-size limit makes the write itself fail, even for root.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  tiny.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  const MaybeError error = write_config(Config{{"new.example"}, "new", "other", 9, "de"});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("File too large"), std::string::npos) << *error;
  EXPECT_EQ(read_file(home.settings_file()), before);
  EXPECT_EQ(load_config(), old);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator(home.settings_file().parent_path())) {
    ++files;
  }
  EXPECT_EQ(files, 1u) << "no temporary file may be left behind";
}

TEST(SettingsFile, FolderThatCannotBeCreatedYieldsTheSystemText) {
  TempHome home;
  write_file(home.path() / ".config", "a file where the folder should be");
  const MaybeError error = write_config(Config{});
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("Not a directory"), std::string::npos) << *error;
}

TEST(SettingsFile, IntervalBeyondTomlIntegersIsRefusedAndFileUntouched) {
  TempHome home;
  ASSERT_EQ(write_config(Config{}), std::nullopt);
  const std::string before = read_file(home.settings_file());
  Config huge;
  huge.interval = std::numeric_limits<std::uint64_t>::max();
  const MaybeError error = write_config(huge);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("out of range"), std::string::npos) << *error;
  EXPECT_EQ(read_file(home.settings_file()), before);
}

TEST(SettingsPath, FollowsTheEnvironment) {
  TempHome home;
  EXPECT_EQ(config_path(), home.path() / ".config/velmora-client/config.toml");

  ::setenv("XDG_CONFIG_HOME", (home.path() / "xdg").c_str(), 1);
  EXPECT_EQ(config_path(), home.path() / "xdg/velmora-client/config.toml");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  EXPECT_EQ(config_path(), home.path() / ".config/velmora-client/config.toml");
  ::unsetenv("XDG_CONFIG_HOME");

  // Without HOME the user database answers.
  ::setenv("HOME", "", 1);
  const fs::path from_database = config_path();
  EXPECT_TRUE(from_database.is_absolute()) << from_database;
  EXPECT_EQ(from_database.filename(), "config.toml");
}

TEST(SettingsJson, DefaultRecordHasAllMembersInOrder) {
  EXPECT_EQ(config_to_json(Config{}).dump(),
            R"({"hosts":[],"username":"","password":"","interval":5,"lang":""})");
}

struct JsonCase {
  const char* text;
  bool accepted;
  Config expected;
};

TEST(SettingsJson, AcceptsExactlyWellTypedRecords) {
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
  };
  for (const JsonCase& c : cases) {
    auto parsed = parse_json_strict(c.text);
    std::variant<Config, std::string> config = std::string("not parsed");
    if (auto* value = std::get_if<nlohmann::json>(&parsed)) config = config_from_json(*value);
    ASSERT_EQ(std::holds_alternative<Config>(config), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(std::get<Config>(config), c.expected) << c.text;
    }
  }
}

TEST(SettingsJson, RoundTripsThroughTheBridgeForm) {
  const Config config{{"ä\"b", "c\\d"}, "łódź", "p w", 42, "ro"};
  auto parsed = parse_json_strict(config_to_json(config).dump());
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(parsed));
  const auto back = config_from_json(std::get<nlohmann::json>(parsed));
  ASSERT_TRUE(std::holds_alternative<Config>(back));
  EXPECT_EQ(std::get<Config>(back), config);
}

}  // namespace
}  // namespace velmora
