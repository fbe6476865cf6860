#include "reporters/presence.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "support/isolated_state.h"

namespace qt::reporters {
namespace {

TEST(Presence, DataKeyOrderAndEmptyList) {
  PresenceData d{"dev-0123456789abcdef", "0.3.0", "darwin", "arm64", {}};
  EXPECT_EQ(*json::write(presenceDataToValue(d)),
            R"({"device":"dev-0123456789abcdef","cliVersion":"0.3.0","os":"darwin",)"
            R"("arch":"arm64","watching":[]})");
  d.Watching = {"claude-code", "codex"};
  EXPECT_EQ(*json::write(presenceDataToValue(d)),
            R"({"device":"dev-0123456789abcdef","cliVersion":"0.3.0","os":"darwin",)"
            R"("arch":"arm64","watching":["claude-code","codex"]})");
}

TEST(Presence, BuildPlatformNames) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(buildOS(), "linux");
  EXPECT_EQ(buildArch(), "amd64");
#elif defined(__APPLE__) && defined(__aarch64__)
  EXPECT_EQ(buildOS(), "darwin");
  EXPECT_EQ(buildArch(), "arm64");
#endif
  EXPECT_NE(buildOS(), "unknown");
  EXPECT_NE(buildArch(), "unknown");
}

TEST(Presence, WatchedToolsFollowTheDirectories) {
  qt::testing::IsolatedState dirs;
  std::string projects = dirs.path("claude/projects"), sessions = dirs.path("codex/sessions");
  const struct {
    bool projectsDir, sessionsDir, sessionsFile;
    std::vector<std::string> want;
  } kCases[] = {
      {false, false, false, {}},
      {false, true, false, {"codex"}},
      {true, false, false, {"claude-code"}},
      {true, true, false, {"claude-code", "codex"}},
      {true, false, true, {"claude-code"}},  // a regular file is not an agent directory
  };
  for (const auto& c : kCases) {
    std::filesystem::remove_all(dirs.path("claude"));
    std::filesystem::remove_all(dirs.path("codex"));
    if (c.projectsDir) std::filesystem::create_directories(projects);
    if (c.sessionsDir) std::filesystem::create_directories(sessions);
    if (c.sessionsFile) qt::testing::IsolatedState::writeText(sessions, "x");
    EXPECT_EQ(watchedToolsIn(projects, sessions), c.want);
  }
  std::filesystem::create_directories(dirs.path("real"));
  std::filesystem::create_directory_symlink(dirs.path("real"), dirs.path("link"));
  EXPECT_TRUE(dirExists(dirs.path("link")));
}

}  // namespace
}  // namespace qt::reporters
