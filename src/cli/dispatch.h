// Routes the first command-line argument to one command handler and owns the exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qt::cli {

// Runs the command named by args[0] (program name excluded) and returns the exit status.
int dispatch(const std::vector<std::string>& args);

// The usage text, ending in a line feed.
std::string_view usageText();

}  // namespace qt::cli
