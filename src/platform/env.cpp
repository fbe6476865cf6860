/*
 * Reads and sets process environment variables through the C library. getEnv trims white space
 * from the raw value, so a value made only of spaces reads as empty.
 */
#include "platform/env.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qt::platform {

std::optional<std::string> getEnvRaw(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string getEnv(std::string_view name) {
  auto v = getEnvRaw(name);
  if (!v) return {};
  return std::string(trimSpace(*v));
}

Status setEnv(std::string_view name, std::string_view value) {
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return errnoError("setenv " + std::string(name), errno);
  }
  return ok();
}

std::string homeDir() { return getEnv("HOME"); }

std::string currentDir() {
  // If the path does not fit in PATH_MAX, getcwd fails and the result is "".
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace qt::platform
