/*
 * Reports what a descriptor is connected to, using isatty and fstat. EchoOff clears the ECHO local
 * flag of a terminal while it lives and puts the saved flags back when destroyed.
 */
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

#include <termios.h>

namespace qt::platform {

EchoOff::EchoOff(int fd) : fd_(fd) {
  struct termios t {};
  if (::tcgetattr(fd_, &t) != 0) return;
  savedLflag_ = t.c_lflag;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // restore_ becomes true only when the change took effect, so the destructor leaves a
  // non-terminal descriptor alone.
  restore_ = ::tcsetattr(fd_, TCSANOW, &t) == 0;
}

EchoOff::~EchoOff() {
  if (!restore_) return;
  struct termios t {};
  // The current attributes are read again so that only the local flags are put back.
  if (::tcgetattr(fd_, &t) != 0) return;
  t.c_lflag = static_cast<tcflag_t>(savedLflag_);
  (void)::tcsetattr(fd_, TCSANOW, &t);
}

}  // namespace qt::platform
