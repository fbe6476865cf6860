// A fresh temporary HOME and state directory for one test, with every variable the tool reads
// cleared; everything is restored and removed afterwards.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace qt::testing {

class IsolatedState {
 public:
  IsolatedState() {
    std::filesystem::create_directories(home());
    env_.set("HOME", home());
    env_.set("QUORLIN_STATE_DIR", stateDir());
    for (const char* name :
         {"QUORLIN_BUFFER_PATH", "QUORLIN_DEBUG", "QUORLIN_TEAMS_TOKEN", "QUORLIN_TEAMS_API_URL",
          "QUORLIN_API_URL", "QUORLIN_TEAMS_INGEST_PATH", "QUORLIN_TEAMS_WATCH_DIR"}) {
      env_.unset(name);
    }
  }
  const std::string& root() const { return dir_.path(); }
  std::string home() const { return root() + "/home"; }
  std::string stateDir() const { return root() + "/state"; }
  std::string path(const std::string& name) const { return root() + "/" + name; }
  EnvOverrides& env() { return env_; }

 private:
  TempDir dir_;  // declared first: removed last, after the environment is restored
  EnvOverrides env_;
};

}  // namespace qt::testing
