/*
 * Tells whether a process exists by running "kill -0" and checking for exit status 0.
 */
#include "watch/liveness.h"

#include <string>

#include "platform/process.h"

namespace qt::watch {

bool processExists(int pid) {
  if (pid <= 0) return false;
  auto out = platform::runCommand({"kill", "-0", std::to_string(pid)});
  return out.has_value() && out->exitStatus == 0;
}

}  // namespace qt::watch
