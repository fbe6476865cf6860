// What the agents' logs hold against what the processors make of it, activity by activity: on
// small logs of the forms the real samples lack, and on every real sample.
#include "support/capture_tally.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/claude_samples.h"

namespace qt::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(QT_SOURCE_DIR) / "tests/fixtures";

// Every row in full, but the token rows, which must reach the share given.
void expectAllRight(const Tally& t, double tokenShare) {
  for (const auto& [name, row] : t) {
    SCOPED_TRACE(name);
    if (name.find("tokens") != std::string::npos) {
      EXPECT_GE(static_cast<double>(row.correct), tokenShare * static_cast<double>(row.inLogs));
      EXPECT_LE(row.correct, row.inLogs);
    } else {
      EXPECT_EQ(row.correct, row.inLogs);
    }
  }
}

TEST(CaptureTally, FormsOfCurrentAgentVersions) {
  Tally claude = tallyClaudeTranscripts(kFixtures / "claude/forms");
  Tally codex = tallyCodexRollouts(kFixtures / "codex/forms");
  std::printf("[ fixtures ] activity / in the logs / became a correct event\n%s%s",
              formatTally(claude).c_str(), formatTally(codex).c_str());
  // Each form is present in the fixtures, so that each row is really exercised.
  const struct {
    const Tally& tally;
    const char* row;
    int64_t inLogs;
  } kRows[] = {
      {claude, "claude: subagent tool calls", 4},
      {claude, "claude: Agent/Task dispatches", 1},
      {claude, "claude: task-list planning calls", 3},
      {claude, "claude: mcp__server__tool calls", 1},
      {claude, "claude: background Bash starts", 1},
      {claude, "claude: failed results (is_error)", 2},
      {claude, "claude: interrupt markers", 2},
      {claude, "claude: slash commands", 2},
      {claude, "claude: <synthetic> notices", 1},
      {claude, "claude: main output tokens (last lines)", 212 + 61 + 88 + 40 + 140 + 6},
      {codex, "codex: final answers", 3},
      {codex, "codex: output tokens of ended turns",
       131 + 42 + 38 + 27 + 96 + 30 + 35 + 31 + 19 + 22},
      {codex, "codex: apply_patch files", 3},
      {codex, "codex: exec-like calls (exit code right)", 4},
  };
  for (const auto& r : kRows) {
    auto it = r.tally.find(r.row);
    ASSERT_NE(it, r.tally.end()) << r.row;
    EXPECT_EQ(it->second.inLogs, r.inLogs) << r.row;
  }
  expectAllRight(claude, 1.0);
  expectAllRight(codex, 1.0);
}

TEST(CaptureTally, RealSamples) {
  QT_REQUIRE_SAMPLES();
  const fs::path kSamples = samplesRoot();
  Tally claude = tallyClaudeTranscripts(kSamples / "claude/projects");
  Tally codex = tallyCodexRollouts(kSamples / "codex/sessions");
  std::printf("[ samples  ] activity / in the logs / became a correct event\n%s%s",
              formatTally(claude).c_str(), formatTally(codex).c_str());
  EXPECT_GT(claude["claude: subagent tool calls"].inLogs, 40);
  EXPECT_GT(codex["codex: final answers"].inLogs, 3);
  expectAllRight(claude, 0.995);
  expectAllRight(codex, 1.0);
}

}  // namespace
}  // namespace qt::testing
