// Where the real agent logs used as fixtures live. They sit outside this repository
// (../shared/samples beside the checkout by default); QT_SAMPLES_DIR in the environment points
// elsewhere. Tests that need them skip, saying how to get them, when they are absent.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qt::testing {

inline std::filesystem::path samplesRoot() {
  const char* env = std::getenv("QT_SAMPLES_DIR");
  if (env != nullptr && *env != '\0') return env;
  return QT_SAMPLES_DIR;
}

inline bool samplesPresent() {
  std::error_code ec;
  return std::filesystem::is_directory(samplesRoot() / "claude" / "projects", ec) &&
         std::filesystem::is_directory(samplesRoot() / "codex" / "sessions", ec);
}

inline std::string samplesMissingMessage() {
  return "real agent samples not found at " + samplesRoot().string() +
         "; put the shared samples folder beside the checkout (../shared/samples) or set "
         "QT_SAMPLES_DIR to it";
}

}  // namespace qt::testing

// Skips the current test when the samples are absent.
#define QT_REQUIRE_SAMPLES()                                  \
  do {                                                        \
    if (!::qt::testing::samplesPresent()) {                   \
      GTEST_SKIP() << ::qt::testing::samplesMissingMessage(); \
    }                                                         \
  } while (0)
