#include "platform/env.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace qt::platform {

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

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
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace qt::platform
