// A fresh temporary HOME and state directory for one test, with every variable the tool reads
// cleared; everything is restored and removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace qt::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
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
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class IsolatedState {
 public:
  IsolatedState() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qt-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(home());
    env_.set("HOME", home());
    env_.set("QUORLIN_STATE_DIR", stateDir());
    for (const char* name :
         {"QUORLIN_BUFFER_PATH", "QUORLIN_DEBUG", "QUORLIN_TEAMS_TOKEN", "QUORLIN_TEAMS_API_URL",
          "QUORLIN_API_URL", "QUORLIN_TEAMS_INGEST_PATH", "QUORLIN_TEAMS_WATCH_DIR"}) {
      env_.unset(name);
    }
  }
  ~IsolatedState() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string stateDir() const { return root_ + "/state"; }
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  ScopedEnv& env() { return env_; }

  static void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string root_;
  ScopedEnv env_;
};

}  // namespace qt::testing
