// Runs a program with arguments and an environment, capturing standard output and error.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qt::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables set (value) or removed (nullopt) on top of the current environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;  // working directory; empty keeps the current one
  std::string stdinData;
  // When set, standard input is this file (e.g. "/dev/null") instead of a pipe.
  std::string stdinPath;
};

RunResult runBinary(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options = {});

// The argument and environment lists of an execve, null-ended, pointing into the texts given
// (which must outlive them). Built before a fork: a child of a threaded process may not
// allocate (another thread may have held the allocator's lock at the fork).
std::vector<char*> execArgs(const std::string& program, const std::vector<std::string>& args);
std::vector<char*> execEnv(std::vector<std::string>& vars);

}  // namespace qt::testing
