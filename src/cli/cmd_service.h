// `service`: the background capture as a user service of the system's service manager (a
// launchd agent on macOS, a systemd user unit elsewhere) that runs `watch --repos-file` from
// login on, restarts it after a crash and keeps its output in a rotating log.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/service_files.h"
#include "util/result.h"

namespace qt::cli {

// Where the service's files go and what it runs. The command fills it from the environment;
// tests point it elsewhere.
struct ServiceSetup {
  bool macOS = false;
  int uid = 0;
  std::string binary;     // the program the service starts
  std::string globalDir;  // holds the repository list, the logs and the capture record
  std::string unitDir;    // systemd user units
  std::string agentsDir;  // launchd agents
  std::string unitName = std::string(kSystemdUnitName);
  std::string label = std::string(kLaunchdLabel);
  std::vector<std::pair<std::string, std::string>> environment;

  std::string reposFile() const;
  std::string logPath() const;
  std::string captureRecordPath() const;
  // The unit file or the agent's plist.
  std::string serviceFile() const;
  ServiceProgram program() const;
};

// The setup for the current user and the running program.
Result<ServiceSetup> defaultServiceSetup();

// The log of a capture started with this repository list: logs/capture.log beside it.
std::string serviceLogPath(const std::string& reposFile);

// Writes the repository list (every repo and root made absolute; "root $HOME" when both are
// empty) and the service file, then has the manager load and (re)start it.
Status installService(const ServiceSetup& setup, const std::vector<std::string>& repos,
                      const std::vector<std::string>& roots);
// Stops and unloads the service and removes its file and the repository list; logs stay.
Status uninstallService(const ServiceSetup& setup);

struct ServiceReport {
  bool installed = false;
  ManagerState manager;
  std::string managerError;  // set when the manager could not be asked
  bool captureRunning = false;
  CaptureRecord capture;
  std::vector<std::string> listed;  // the repository list's entries
};
ServiceReport serviceStatus(const ServiceSetup& setup);

// `service run --repos-file FILE`: runs `watch --repos-file FILE` with its output in the log
// and returns its exit status.
int runServiceCapture(const std::string& reposFile);

// `service <install|uninstall|status|run> ...`; returns the exit status.
int cmdService(const std::vector<std::string>& args);

}  // namespace qt::cli
