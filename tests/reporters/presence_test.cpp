#include "reporters/presence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "e2e/commands_support.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/fake_schedule_clock.h"
#include "support/isolated_state.h"
#include "support/recording_server.h"

namespace qt::reporters {
namespace {

using qt::testing::readText;
using qt::testing::writeText;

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
    if (c.sessionsFile) writeText(sessions, "x");
    EXPECT_EQ(watchedToolsIn(projects, sessions), c.want);
  }
  std::filesystem::create_directories(dirs.path("real"));
  std::filesystem::create_directory_symlink(dirs.path("real"), dirs.path("link"));
  EXPECT_TRUE(dirExists(dirs.path("link")));
}

}  // namespace
}  // namespace qt::reporters

namespace qt::reporters {
namespace {

using qt::testing::IsolatedState;

// Kinds of the events in the buffer, in order.
std::vector<std::string> bufferedKinds(const IsolatedState& state) {
  std::vector<std::string> kinds;
  std::istringstream lines(readText(state.stateDir() + "/buffer.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    kinds.emplace_back((*json::parse(line))["kind"].asString());
  }
  return kinds;
}

state::Session testSession(const IsolatedState& state) {
  state::Session s;
  s.SessionID = "dev-0123456789abcdef";
  s.SessionToken = "QLE-ABCD-EFGH";
  s.TaskRoot = state.root();
  s.CaptureMode = "transcript";
  return s;
}

TEST(PresenceHeartbeat, EventShape) {
  IsolatedState state;
  state.env().set("CLAUDE_CONFIG_DIR", state.path("claude"));
  state.env().set("CODEX_HOME", state.path("codex"));
  std::filesystem::create_directories(state.path("codex/sessions"));
  pipeline::Event e = buildPresenceEvent(testSession(state));
  EXPECT_EQ(e.Kind, "presence");
  EXPECT_EQ(e.Source, "quorlin-teams");
  EXPECT_EQ(e.SessionID, "dev-0123456789abcdef");
  EXPECT_EQ(e.V, 1);
  EXPECT_FALSE(e.Actor.has_value());
  EXPECT_FALSE(e.Provenance.has_value());
  EXPECT_EQ(e.RawPayload, "");
  EXPECT_EQ(*json::write(e.Data),
            "{\"device\":\"dev-0123456789abcdef\",\"cliVersion\":\"0.3.0\",\"os\":\"" +
                std::string(buildOS()) + "\",\"arch\":\"" + std::string(buildArch()) +
                "\",\"watching\":[\"codex\"]}");
}

TEST(PresenceHeartbeat, BeatsAtStartThenEveryFiveMinutesQuietlyWhenIngestIsDown) {
  IsolatedState state;
  state.env().set("QUORLIN_API_URL",
                  "http://127.0.0.1:" + std::to_string(qt::testing::closedPort()));
  qt::testing::FakeScheduleClock clock(platform::now(), 1000);
  StopSignal stop;
  ::testing::internal::CaptureStderr();
  runPresenceHeartbeat(testSession(state), stop, clock);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(bufferedKinds(state),
            (std::vector<std::string>{"presence", "presence", "presence", "presence"}));
}

TEST(PresenceHeartbeat, FailuresShowOnlyInTheDebugOutput) {
  IsolatedState state;
  state.env().set("QUORLIN_API_URL",
                  "http://127.0.0.1:" + std::to_string(qt::testing::closedPort()));
  state.env().set("QUORLIN_DEBUG", "1");
  ::testing::internal::CaptureStderr();
  emitPresenceEvent(testSession(state));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("quorlin-teams: presence send error: ", 0), 0u) << err;
  EXPECT_EQ(err.find("QLE-ABCD-EFGH"), std::string::npos);
  EXPECT_EQ(bufferedKinds(state), std::vector<std::string>{"presence"});
}

TEST(PresenceHeartbeat, StartSendsOneAtOnceWithTheSessionKey) {
  IsolatedState state;
  // The shared client keeps its connection; closing it lets the server stop at once.
  qt::testing::RecordingServer server([](const auto&, auto& res) {
    res.status = 201;
    res.set_header("Connection", "close");
  });
  state.env().set("QUORLIN_API_URL", server.baseURL());
  auto stop = startPresenceHeartbeat(testSession(state));
  for (int i = 0; i < 500 && server.requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/teams/ingest");
  EXPECT_EQ(requests[0].header("X-API-Key"), "QLE-ABCD-EFGH");
  EXPECT_EQ((*json::parse(requests[0].body))["kind"].asString(), "presence");
}

}  // namespace
}  // namespace qt::reporters
