// The operating system and processor this binary was built for.
#pragma once

#include <string_view>

namespace qt::platform {

// Named as Go names them: "darwin"/"linux", "arm64"/"amd64"; "unknown" otherwise.
constexpr std::string_view buildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

constexpr std::string_view buildArch() {
#if defined(__aarch64__) || defined(__arm64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
  return "unknown";
#endif
}

}  // namespace qt::platform
