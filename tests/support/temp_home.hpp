/*
 * Gives a test a home folder of its own. The constructor makes a new directory, saves two
 * environment variables and redirects them; the destructor deletes the directory and puts the
 * saved values back. The environment belongs to the whole process, so overlapping objects must be
 * destroyed in reverse order of creation.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::testing {

// Points HOME at a fresh folder for the lifetime of the object, with no XDG overrides.
class TempHome {
 public:
  TempHome() {
    // mkdtemp writes the final name over the six X characters, so it needs a mutable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-home-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    // Both variables are saved before either is changed.
    remember("HOME");
    remember("XDG_CONFIG_HOME");
    ::setenv("HOME", path_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~TempHome() {
    std::error_code ignored;
    // The root comes first: the walk below visits only what lies inside it and could not open it
    // without rights.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    restore_writable(path_);
    std::filesystem::remove_all(path_, ignored);
    for (const auto& [name, value] : saved_) {
      // An unset variable is removed again, not left as an empty string.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path settings_file() const {
    return path_ / ".config" / "velmora-client" / "config.toml";
  }

 private:
  void remember(const char* name) {
    // The text is copied because a later setenv may invalidate the pointer.
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  // Tests take write rights away to provoke failures; give them back so cleanup works.
  static void restore_writable(const std::filesystem::path& root) {
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      // Rights return before the next increment tries to enter this directory.
      if (it->is_directory(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
      }
    }
  }

  std::filesystem::path path_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velmora::testing
