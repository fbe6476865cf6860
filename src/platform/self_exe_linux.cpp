/*
 * Gets the running executable's path by reading the /proc/self/exe link; the n bytes read form the
 * result.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/process.h"

namespace qt::platform {

Result<std::string> executablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return errnoError("read /proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace qt::platform
