// Process liveness test used by the watchers' single-instance check.
#pragma once

namespace qt::watch {

// True when a process with this id exists and may be signalled: runs `kill -0 <pid>` and
// checks for exit status 0. False for ids of 0 or less and for any failure of the command.
bool processExists(int pid);

}  // namespace qt::watch
