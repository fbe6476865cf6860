/*
 * Checks how classifyCodexRollout sorts a rollout file into yes, no or undecided for a workspace,
 * going by its first line, and that codexRolloutMatchesWorkspace is true exactly when that answer
 * is kYes. Each case overwrites the same file in a fresh temporary directory before both calls
 * read it. A file that cannot be opened must come out as kNo, not kUndecided.
 */
#include "codex/rollout_discovery.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/clock.h"
#include "support/temp_dir.h"

namespace qt::codex {
namespace {

TEST(CodexRolloutMatch, FirstLineStillBeingWrittenStaysUndecided) {
  testing::TempDir dir;
  const std::string ws = dir.path();
  // The session's cwd is a subdirectory of the workspace, and the cases expect kYes for it, so a
  // subdirectory counts as the workspace.
  const std::string meta = R"({"timestamp":"2030-01-01T00:00:00.000Z","type":"session_meta",)"
                           R"("payload":{"cwd":")" +
                           ws + R"(/sub"}})";
  const std::string other = R"({"timestamp":"2030-01-01T00:00:00.000Z","type":"session_meta",)"
                            R"("payload":{"cwd":"/elsewhere"}})";
  const std::string old = R"({"timestamp":"2001-01-01T00:00:00.000Z","type":"session_meta",)"
                          R"("payload":{"cwd":")" +
                          ws + R"("}})";
  const struct {
    const char* name;
    std::string content;
    RolloutMatch want;
  } kCases[] = {
      {"empty file", "", RolloutMatch::kUndecided},
      {"half-written first line", meta.substr(0, 40), RolloutMatch::kUndecided},
      {"complete first line", meta + "\n", RolloutMatch::kYes},
      {"first line complete but unterminated", meta, RolloutMatch::kYes},
      {"broken first line", "not json\n{}\n", RolloutMatch::kNo},
      {"other workspace", other + "\n", RolloutMatch::kNo},
      // The window applies to its lines, not to the whole session.
      {"begun before the window", old + "\n", RolloutMatch::kYes},
      {"not a session record", "{\"type\":\"response_item\"}\n", RolloutMatch::kNo},
  };
  // The window is the current time, so the 2001 record begins well before it and the 2030 record
  // after it.
  const platform::Time window = platform::now();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("rollout.jsonl");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is classified; truncation keeps earlier cases' bytes out.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(classifyCodexRollout(path, ws, window), c.want);
    EXPECT_EQ(codexRolloutMatchesWorkspace(path, ws, window), c.want == RolloutMatch::kYes);
  }
  // A file that does not exist is rejected outright instead of being left to decide later.
  EXPECT_EQ(classifyCodexRollout(dir.file("missing.jsonl"), ws, window), RolloutMatch::kNo);
}

}  // namespace
}  // namespace qt::codex
