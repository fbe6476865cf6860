// `status` and `doctor` run as a user would, with the output compared line for line.
#include <gtest/gtest.h>

#include "e2e/commands_support.h"
#include "support/isolated_state.h"
#include "support/recording_server.h"
#include "support/run_binary.h"
#include "state/device.h"

namespace qt {
namespace {

using testing::expectedBox;
using testing::IsolatedState;
using testing::runBinary;

std::string statusOutput(const std::string& key, const std::string& host, const std::string& dir,
                         const std::string& buffered) {
  return "\n  ▍quorlin-teams · status\n\n" +
         expectedBox({"capture", "", "key      " + key, "ingest   " + host, "watch    " + dir,
                      "device   " + state::deviceID(),
                      "identity anonymous — device hash + team key, no email",
                      "presence heartbeat every 5m0s during watch", "buffered " + buffered}) +
         "\n\n";
}

TEST(StatusE2E, NoKeyMissingDirAndBufferedCount) {
  IsolatedState state;
  state.env().set("QUORLIN_TEAMS_WATCH_DIR", "/does/not/exist");
  std::string buffer = state.stateDir() + "/buffer.jsonl";
  const struct {
    std::optional<std::string> content;
    std::string want;
  } kCases[] = {
      {std::nullopt, "0 events"},
      {"{\"id\":\"1\"}\n", "1 events"},
      {"{\"id\":\"1\"}\n{\"id\":\"2\"}\n{\"id\":\"3\"}\n\n", "3 events"},
      {"a\r\n\r\n\nb", "2 events"},
  };
  for (const auto& c : kCases) {
    std::filesystem::remove(buffer);
    if (c.content) IsolatedState::writeText(buffer, *c.content);
    auto r = runBinary(QT_BINARY, {"status", "ignored", "--flags"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, statusOutput("(not set)", "ingest.quorlin.invalid", "/does/not/exist", c.want));
    EXPECT_EQ(r.err, "");
  }
}

TEST(StatusE2E, KeyFromTheEnvironmentAndWorkingDirectory) {
  IsolatedState state;
  state.env().set("QUORLIN_TEAMS_TOKEN", " QLE-ABCD-EFGH ");
  state.env().set("QUORLIN_TEAMS_API_URL", "http://127.0.0.1:9/base/");
  testing::RunOptions options;
  options.cwd = state.root();
  auto r = runBinary(QT_BINARY, {"status"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, statusOutput("QLE-…EFGH  (QUORLIN_TEAMS_TOKEN env)", "127.0.0.1:9",
                                std::filesystem::canonical(state.root()).string(), "0 events"));
}

}  // namespace
}  // namespace qt
