// The developer's capture commands: `watch` runs both watchers with the presence heartbeat and
// the configuration census; `status` and `doctor` show and check the setup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace qt::cli {

// `watch` with the arguments after the command word. Returns at the first watcher result; the
// other tasks are left running, so the caller must end the process without joining them.
Status runTeamsWatch(const std::vector<std::string>& args);
// Runs `watch`, prints "watch error: ..." on failure, and ends the process at once with status
// 0 or 1 (no thread is joined and no static destructor runs while tasks may still be active).
[[noreturn]] void runWatchCommand(const std::vector<std::string>& args);

// `status`: the capture panel. Changes nothing.
void cmdTeamsStatus();
// `doctor`: one marked line per check, then a hint. Changes nothing.
void cmdTeamsDoctor();

// "(not set)" for an empty key, else the masked key, two spaces and the source in parentheses.
std::string keyDisplay(std::string_view key, std::string_view source);
// Non-empty lines in the local buffer file, read without its lock; 0 when it cannot be opened.
int64_t countBufferedEvents();
// A whole number of seconds in compact duration form: "5m0s", "1h0m0s", "45s".
std::string compactDuration(int64_t seconds);

}  // namespace qt::cli
