/*
 * Answers questions about the host straight from system calls: the host name, the login name
 * looked up by uid in the user database, the numeric uid, and a compile-time platform test.
 */
#include "platform/host.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace qt::platform {

Result<std::string> hostName() {
  // The extra byte that gethostname is never given stays zero, so the string ends even when the
  // name was cut short.
  char buf[256 + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return errnoError("gethostname", errno);
  return std::string(buf);
}

Result<std::string> loginName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return errnoError("look up current user", rc);
  if (found == nullptr) return Error(ErrorKind::kNotFound, "current user not found");
  return std::string(found->pw_name);
}

int userId() { return static_cast<int>(::getuid()); }

bool isMacOS() {
#ifdef __APPLE__
  return true;
#else
  return false;
#endif
}

}  // namespace qt::platform
