// `status` and `doctor` run as a user would, with the output compared line for line.
#include <gtest/gtest.h>

#include "e2e/commands_support.h"
#include "state/device.h"
#include "support/isolated_state.h"
#include "support/recording_server.h"
#include "support/run_binary.h"

namespace qt {
namespace {

using testing::expectedBox;
using testing::IsolatedState;
using testing::runBinary;
using testing::writeText;

// Builds the exact stdout of `status`: the heading, the boxed capture table and a trailing blank
// line. The unsent row repeats the buffered value unless one is given, so statusOutput(k, h, d, "3
// events") expects both "buffered 3 events" and "unsent   3 events".
std::string statusOutput(const std::string& key, const std::string& host, const std::string& dir,
                         const std::string& buffered, const std::string& unsent = "") {
  return "\n  ▍quorlin-teams · status\n\n" +
         expectedBox({"capture", "", "key      " + key, "ingest   " + host, "watch    " + dir,
                      "device   " + state::deviceID(),
                      "identity anonymous — device hash + team key, no email",
                      "presence heartbeat every 5m0s during watch", "buffered " + buffered,
                      "unsent   " + (unsent.empty() ? buffered : unsent)}) +
         "\n\n";
}

// Each case rewrites buffer.jsonl and expects the count of non-blank lines. Blank lines, CRLF ones
// included, are skipped, and a last line without a newline still counts, so "a\r\n\r\nb" style
// input such as "a\r\n\r\n\nb" gives 2. The extra arguments after `status` must be ignored without
// any stderr.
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
    // Removing first lets the nullopt case see no file at all instead of the previous case's
    // content.
    std::filesystem::remove(buffer);
    if (c.content) writeText(buffer, *c.content);
    auto r = runBinary(QT_BINARY, {"status", "ignored", "--flags"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              statusOutput("(not set)", "ingest.quorlin.invalid", "/does/not/exist", c.want));
    EXPECT_EQ(r.err, "");
  }
}

// The padded token is shown trimmed and shortened to its first and last four characters, followed
// by its source. The URL's scheme, path and trailing slash are dropped down to host:port. With no
// watch directory set, the working directory is reported.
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

// The watch directory is read as `watch` reads it: trimmed, and blank counts as unset.
TEST(StatusE2E, WatchDirectoryTrimmed) {
  IsolatedState state;
  // Canonical form resolves symlinks in the sandbox root, so it matches the directory the binary
  // reports when it falls back to its working directory.
  const std::string cwd = std::filesystem::canonical(state.root()).string();
  const struct {
    std::string value, want;
  } kCases[] = {{" \t/ws/padded \n", "/ws/padded"}, {"   ", cwd}, {"/ws/plain", "/ws/plain"}};
  for (const auto& c : kCases) {
    state.env().set("QUORLIN_TEAMS_WATCH_DIR", c.value);
    testing::RunOptions options;
    options.cwd = state.root();
    auto r = runBinary(QT_BINARY, {"status"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, statusOutput("(not set)", "ingest.quorlin.invalid", c.want, "0 events"))
        << "[" << c.value << "]";
  }
}

// Every doctor run ends its checks with this line, whatever the other results.
constexpr std::string_view kHeartbeatLine =
    "  ✓ presence heartbeat every 5m0s while watching — device + tools only, no identity/email\n";

TEST(DoctorE2E, NoKeyIngestDownNoTranscripts) {
  IsolatedState state;
  std::string url = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  state.env().set("QUORLIN_TEAMS_API_URL", url);
  state.env().set("CLAUDE_CONFIG_DIR", state.path("claude"));
  auto r = runBinary(QT_BINARY, {"doctor", "extra"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\n  ▍quorlin-teams · doctor\n\n"
            "  ✗ no developer key — run `quorlin-teams login`\n"
            "  ! ingest not reachable: " +
                url.substr(7) +
                "\n"
                "  ! Claude Code transcript dir not found yet: " +
                state.path("claude/projects") + "\n" + std::string(kHeartbeatLine) +
                "\n  Run quorlin-teams login to get set up.\n\n");
  EXPECT_EQ(r.err, "");
}

// The server answers every request with 500, yet ingest is reported reachable, so any HTTP answer
// counts. A stored key without the QLE- prefix is only a warning. The check must cost exactly one
// GET.
TEST(DoctorE2E, StoredKeyOfTheWrongFormIngestUpTranscriptPathIsAFile) {
  IsolatedState state;
  testing::RecordingServer server([](const auto&, auto& res) { res.status = 500; });
  writeText(state.home() + "/.quorlin-teams/credentials",
            "{\"token\": \"team-key-123456\", \"apiUrl\": \"" + server.baseURL() + "\"}");
  writeText(state.home() + "/.claude/projects", "not a directory");
  auto r = runBinary(QT_BINARY, {"doctor"});
  EXPECT_EQ(r.status, 0);
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(r.out,
            "\n  ▍quorlin-teams · doctor\n\n"
            "  ! key set but not a QLE- developer key (stored credentials): team…3456\n"
            "  ✓ ingest reachable: " +
                host +
                "\n"
                "  ✓ Claude Code transcripts: " +
                state.home() + "/.claude/projects\n" + std::string(kHeartbeatLine) +
                "\n  Ready. Run quorlin-teams watch from a repo.\n\n");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
}

TEST(DoctorE2E, ValidKeyFromTheEnvironment) {
  IsolatedState state;
  testing::RecordingServer server;
  state.env().set("QUORLIN_TEAMS_TOKEN", "QLE-ABCD-EFGH");
  state.env().set("QUORLIN_TEAMS_API_URL", server.baseURL());
  auto r = runBinary(QT_BINARY, {"doctor"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n  ✓ key QLE-…EFGH  (QUORLIN_TEAMS_TOKEN env)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  Ready. Run quorlin-teams watch from a repo.\n\n"), std::string::npos);
}

}  // namespace
}  // namespace qt
