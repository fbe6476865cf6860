// Helpers shared by the black-box tests of the interactive commands: an expected box drawn
// independently of the code under test, a port nobody listens on, and a pseudo-terminal run.
#pragma once

#include <string>
#include <vector>

#include "support/run_binary.h"

namespace qt::testing {

// The rounded box the panels draw, for lines whose characters are all one column wide, indented
// by two spaces; no line feed after the last line.
std::string expectedBox(const std::vector<std::string>& lines);
// A loopback port that refuses connections.
int closedPort();

// Runs the program on a pseudo-terminal: waits for `waitFor` in its output, then types `input`;
// returns everything it printed (terminal line endings as \r\n) and its status.
RunResult runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                        const std::string& waitFor, const std::string& input);

}  // namespace qt::testing
