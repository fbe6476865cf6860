// Black-box harness for the watcher commands: an isolated sandbox (HOME, agent directories,
// state directory, a git repository as workspace), a loopback HTTP server that records every
// request and answers with a chosen status, and the binary run in the background.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_server.h"
#include "support/temp_dir.h"

namespace qt::testing {

// The recording server answering every request with a status the test chooses (200 at first).
class IngestRecorder {
 public:
  IngestRecorder()
      : server_([this](const httplib::Request&, httplib::Response& res) {
          res.status = status_;
          res.set_content(status_ < 300 ? "{}" : " refused \n", "text/plain");
        }) {}
  std::string url() const { return server_.baseURL(); }
  void setStatus(int status) { status_ = status; }
  std::vector<RecordedRequest> requests() { return server_.requests(); }

 private:
  std::atomic<int> status_{200};
  RecordingServer server_;
};

// The binary running in the background, its standard error collected in a file.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env,
                    const std::string& errPath);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  void interrupt();
  // The exit status (128 + signal when killed), or -1 when it did not end in time.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string err() const;
  bool waitForErr(const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  pid_t pid_ = -1;
  std::string errPath_;
  int status_ = -1;
};

// Polls the condition every 50 ms until it holds or the time is up.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Stops a watcher as a machine does: SIGINT (interrupted, exit 0) or SIGKILL (killed).
void stopWatcher(BackgroundProcess& watcher, int signal);

struct WatchSandbox {
  WatchSandbox();

  TempDir tmp;
  std::string root;  // the temporary directory, links resolved
  std::string home;
  std::string claudeDir;  // CLAUDE_CONFIG_DIR
  std::string projects;   // its projects directory
  std::string codexDir;   // CODEX_HOME
  std::string sessions;   // its sessions directory
  std::string stateDir;   // QUORLIN_STATE_DIR
  std::string repo;       // the workspace: a git repository with one commit

  // The environment of a watcher run against the given ingest base URL.
  std::map<std::string, std::optional<std::string>> env(const std::string& apiURL) const;
  // Adds a linked worktree of the repository at the given path.
  void addWorktree(const std::string& path) const;
  // Creates the signing key in the state directory.
  void createSigningKey() const;
  std::string statePath(const std::string& name) const { return stateDir + "/" + name; }
  // The lines of the event buffer.
  std::vector<std::string> bufferLines() const;
  BackgroundProcess start(const std::string& command, const std::string& apiURL,
                          const std::string& errName = "watcher.err") const;
};

// Waits until the watcher whose state record this is has finished a poll that began after
// this call.
void waitForPoll(const WatchSandbox& box, const std::string& state = "claude-watcher.json");

}  // namespace qt::testing
