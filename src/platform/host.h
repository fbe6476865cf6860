// Facts about the machine and the user running the tool.
#pragma once

#include <string>

#include "util/result.h"

namespace qt::platform {

// The host name the operating system reports.
Result<std::string> hostName();
// The login name of the current user (from the user database, not the environment).
Result<std::string> loginName();
// The numeric id of the user running the tool.
int userId();
// True when built for macOS (the user service is a launchd agent there, a systemd unit elsewhere).
bool isMacOS();

}  // namespace qt::platform
