// Facts about the machine and the user running the tool.
#pragma once

#include <string>

#include "util/result.h"

namespace qt::platform {

// The host name the operating system reports.
Result<std::string> hostName();
// The login name of the current user (from the user database, not the environment).
Result<std::string> loginName();

}  // namespace qt::platform
