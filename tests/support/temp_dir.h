// The tests' one family of scratch fixtures: a temporary directory removed afterwards,
// environment overrides restored afterwards, and whole-file text helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace qt::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qt-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    // When mkdtemp fails the path stays empty, and the destructor then removes nothing.
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets or unsets environment variables and restores each to what it was on destruction.
class EnvOverrides {
 public:
  EnvOverrides() = default;
  EnvOverrides(const EnvOverrides&) = delete;
  EnvOverrides& operator=(const EnvOverrides&) = delete;
  ~EnvOverrides() {
    // Each variable touched through set or unset is put back as it was before the first override.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    // Only the first value seen is saved. For example, with HOME=/h, set("HOME","a") and then
    // set("HOME","b") still restore /h.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    // nullopt records that the variable was absent, and the destructor then unsets it.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// One variable set (or with nullopt unset) for a scope.
class ScopedEnv {
 public:
  // The override lasts as long as this object, because env_ restores the variable when it is
  // destroyed.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      env_.set(name, *value);
    } else {
      env_.unset(name);
    }
  }

 private:
  EnvOverrides env_;
};

inline void writeText(const std::string& path, const std::string& text, bool append = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Binary mode writes the text byte for byte; append adds to the end instead of truncating.
  std::ofstream out(path, append ? std::ios::binary | std::ios::app : std::ios::binary);
  out << text;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file; a file that cannot be opened yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qt::testing
