/*
 * Gets the executable's path from dyld, then resolves links and relative parts with realpath.
 */
#include <mach-o/dyld.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/process.h"

namespace qt::platform {

Result<std::string> executablePath() {
  uint32_t size = 0;
  // The first call, given no buffer, only reports the size needed in size.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> raw(size + 1, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) {
    return Error(ErrorKind::kIo, "executable path: buffer too small");
  }
  char resolved[PATH_MAX];
  if (::realpath(raw.data(), resolved) == nullptr)
    return errnoError("resolve executable path", errno);
  return std::string(resolved);
}

}  // namespace qt::platform
