#include "platform/terminal.h"

#include <sys/stat.h>
#include <unistd.h>

namespace qt::platform {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

bool isCharDevice(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

}  // namespace qt::platform
