// The files of the background capture service, built as text so that both systems' forms can be
// checked anywhere: the repository list, the launchd agent, the systemd user unit; and readers
// for what the capture and the service managers report back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace qt::cli {

inline constexpr std::string_view kSystemdUnitName = "quorlin-teams.service";
inline constexpr std::string_view kLaunchdLabel = "example.quorlin.teams";

// What the service runs: the program with `service run --repos-file <list>`, and any
// environment it gets on top of the manager's.
struct ServiceProgram {
  std::string binary;     // absolute path of the installed program
  std::string reposFile;  // absolute path of the repository list
  std::vector<std::pair<std::string, std::string>> environment;
  std::string label;  // launchd label (unused by the systemd unit)
};

// The argument vector the service manager starts.
std::vector<std::string> serviceArguments(const ServiceProgram& program);

// Text for XML character data and attribute values.
std::string xmlEscape(std::string_view text);
// One argument of a systemd command line: double-quoted, with backslash, quote, "%" (specifiers)
// and "$" (variable expansion) escaped so the program receives the text unchanged.
std::string systemdExecWord(std::string_view text);
// A systemd command line. The program's path gets no variable expansion, and systemd refuses
// one holding a backslash or a quote, so such a path is an error here.
Result<std::string> systemdExecLine(const std::vector<std::string>& argv);
// One Environment= assignment, quoted; "$" needs no escape there.
std::string systemdEnvironmentWord(std::string_view name, std::string_view value);

// The launchd agent: started at load, started again when it exits unsuccessfully.
Result<std::string> launchAgentPlist(const ServiceProgram& program);
// The systemd user unit: wanted by default.target, restarted on failure; stopping it sends
// SIGTERM to the main process only, which stops the capture cleanly.
Result<std::string> systemdUserUnit(const ServiceProgram& program);

// The repository list: a comment header, then "repo PATH" and "root DIR" lines.
Result<std::string> reposFileText(const std::vector<std::string>& repos,
                                  const std::vector<std::string>& roots);

// What a running multi-repository capture records about itself.
struct CaptureRecord {
  int64_t pid = 0;
  std::string startedAt;
  std::vector<std::string> repos;
};
Result<CaptureRecord> parseCaptureRecord(std::string_view json);

// What the service manager says about the service.
struct ManagerState {
  bool loaded = false;   // the manager knows the service
  bool running = false;  // its process is up
  int64_t pid = 0;
  std::string state;  // the manager's own words, e.g. "active (running)"
  std::string since;  // when it entered that state, as the manager prints it
};
// Reads `systemctl --user show` output (Key=Value lines).
ManagerState parseSystemdShow(std::string_view text);
// Reads `launchctl print gui/<uid>/<label>` output; a non-zero exit means not loaded.
ManagerState parseLaunchctlPrint(std::string_view text, int exitStatus);

}  // namespace qt::cli
