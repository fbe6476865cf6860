// Running external commands with an argument vector (never through a shell).
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace qt::platform {

struct CommandOutput {
  std::string out;     // standard output
  int exitStatus = 0;  // exit status, or 128 + signal number when killed by a signal
};

// Runs argv[0] (looked up on PATH) with the given arguments, standard input from /dev/null,
// standard error discarded. Fails when the program cannot be started.
Result<CommandOutput> runCommand(const std::vector<std::string>& argv);

// Like runCommand, but standard error goes into the same output as standard output, for
// commands whose failures are explained only there.
Result<CommandOutput> runCommandWithErrors(const std::vector<std::string>& argv);

// The absolute path of the running executable, links resolved.
Result<std::string> executablePath();

// The process id of this process.
int currentPid();

}  // namespace qt::platform
