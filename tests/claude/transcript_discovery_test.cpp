/*
 * Checks the Claude transcript helpers. It covers which paths count as sidechains and their agent
 * IDs, where the config and projects directories come from in the environment, which `.jsonl`
 * files are candidates for a modification window, and how a transcript is judged against workspace
 * roots from its first `cwd`. Each test builds its own temp directories, environment and files, so
 * no test depends on another.
 */
#include "claude/transcript_discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/watch_fixture.h"

namespace qt::claude {
namespace {

using qt::testing::realDir;
using qt::testing::ScopedEnv;
using qt::testing::setMtimeFromNow;
using qt::testing::TempDir;
using qt::testing::writeText;

// One newline-terminated JSONL line of type `user`. The `cwd` and timestamp are pasted in without
// JSON escaping, so callers pass plain paths.
std::string cwdLine(const std::string& cwd, const std::string& ts) {
  return R"({"type":"user","cwd":")" + cwd + R"(","timestamp":")" + ts + "\"}\n";
}

// A file is a sidechain when its name starts with `agent-` or it sits in a directory named exactly
// `subagents`; `subagents-x` does not count. The agent ID is the name without `.jsonl` and without
// a leading `agent-`, so a bare `agent-` gives an empty ID.
TEST(Sidechain, NamesAndAgentIDs) {
  const struct {
    std::string path;
    bool sidechain;
    std::string agentID;
  } kCases[] = {
      {"/p/proj/agent-x7.jsonl", true, "x7"},
      {"/p/proj/s1/subagents/helper.jsonl", true, "helper"},
      {"/p/proj/s1/subagents/agent-acompact-9.jsonl", true, "acompact-9"},
      {"/p/proj/main.jsonl", false, "main"},
      {"/p/subagents-x/main.jsonl", false, "main"},
      {"/p/proj/agent-", true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isClaudeSidechainFile(c.path), c.sidechain);
    EXPECT_EQ(claudeAgentIDFromPath(c.path), c.agentID);
  }
}

// The inner block restores `CLAUDE_CONFIG_DIR` before the fallback part runs.
TEST(Locations, FollowEnvironment) {
  {
    ScopedEnv env("CLAUDE_CONFIG_DIR", "/cfg/claude");
    EXPECT_EQ(claudeConfigDir(), "/cfg/claude");
    EXPECT_EQ(claudeProjectsDir(), "/cfg/claude/projects");
  }
  // An empty value behaves like an unset one, so the projects directory falls back to
  // `$HOME/.claude/projects`.
  ScopedEnv empty("CLAUDE_CONFIG_DIR", "");
  ScopedEnv home("HOME", "/home/dev");
  EXPECT_EQ(claudeProjectsDir(), "/home/dev/.claude/projects");
}

// The search is recursive and keeps only regular files ending in lowercase `.jsonl` that were
// modified inside the window. It drops `notes.JSONL`, `x.jsonl.bak`, the directory `dir.jsonl` and
// the hour-old file, and it keeps the bare `.jsonl`. Results come back in byte order, so `.jsonl`
// sorts before `a`.
TEST(Candidates, SuffixAndModificationWindow) {
  TempDir tmpDir;
  const std::string tmp = realDir(tmpDir);
  ScopedEnv env("CLAUDE_CONFIG_DIR", tmp);
  std::string proj = (tmp + "/" + "projects/-repo");
  writeText(proj + "/b.jsonl", "");
  writeText(proj + "/a.jsonl", "");
  writeText(proj + "/.jsonl", "");
  writeText(proj + "/old.jsonl", "");
  writeText(proj + "/notes.JSONL", "");
  writeText(proj + "/x.jsonl.bak", "");
  writeText(proj + "/s/subagents/agent-1.jsonl", "");
  // One hour back puts `old.jsonl` far outside the 120-second window.
  setMtimeFromNow(proj + "/old.jsonl", -3600);
  ::mkdir((proj + "/dir.jsonl").c_str(), 0755);

  auto window = platform::addSeconds(platform::now(), -120);
  std::vector<std::string> want = {proj + "/.jsonl", proj + "/a.jsonl", proj + "/b.jsonl",
                                   proj + "/s/subagents/agent-1.jsonl"};
  EXPECT_EQ(candidateClaudeTranscripts(window), want);
}

// The first `cwd` found decides the result: the root itself or a path below it gives `kYes`,
// anything else gives `kNo`, and `ws-2` fails as a sibling prefix. No `cwd` at all, unparsable
// lines or a missing file give `kUndecided`. Timestamps do not gate the match, and CRLF endings
// are accepted.
TEST(Classify, Cases) {
  TempDir tmpDir;
  const std::string tmp = realDir(tmpDir);
  std::string ws = (tmp + "/" + "ws");
  writeText(ws + "/sub/.keep", "");
  std::vector<std::string> roots = {ws};
  auto start = platform::now();
  auto window = platform::addSeconds(start, -120);
  std::string recent = platform::formatRFC3339(start);
  // 121 seconds back is one second outside the window, yet the case still matches.
  std::string old = platform::formatRFC3339(platform::addSeconds(start, -121));
  std::string filler;
  for (int i = 0; i < 50; ++i)
    filler += R"({"type":"progress"})"
              "\n";

  const struct {
    std::string name, text;
    ClaudeMatch want;
  } kCases[] = {
      {"empty", "", ClaudeMatch::kUndecided},
      {"no-cwd-yet", "{\"type\":\"summary\"}\nnot json\n", ClaudeMatch::kUndecided},
      {"inside", cwdLine(ws + "/sub", recent), ClaudeMatch::kYes},
      {"inside-no-newline", cwdLine(ws, recent).substr(0, cwdLine(ws, recent).size() - 1),
       ClaudeMatch::kYes},
      {"outside", cwdLine((tmp + "/" + "other"), recent), ClaudeMatch::kNo},
      {"sibling-prefix", cwdLine(ws + "-2", recent), ClaudeMatch::kNo},
      // The window applies to its lines, not to the whole conversation.
      {"begun-before-the-window", cwdLine(ws, old), ClaudeMatch::kYes},
      {"bad-timestamp", cwdLine(ws, "yesterday"), ClaudeMatch::kYes},
      {"first-cwd-decides", cwdLine((tmp + "/" + "other"), recent) + cwdLine(ws, recent),
       ClaudeMatch::kNo},
      {"cwd-on-line-50", filler.substr(0, filler.size() - 20) + cwdLine(ws, recent),
       ClaudeMatch::kYes},
      {"cwd-on-line-51", filler + cwdLine(ws, recent), ClaudeMatch::kNo},
      {"crlf", "{\"type\":\"x\"}\r\n" + cwdLine(ws, recent), ClaudeMatch::kYes},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = (tmp + "/" + "t/" + c.name + ".jsonl");
    writeText(path, c.text);
    EXPECT_EQ(classifyClaudeTranscript(path, roots, window), c.want);
  }
  // A file that cannot be opened stays undecided rather than counting as a mismatch.
  EXPECT_EQ(classifyClaudeTranscript((tmp + "/" + "missing.jsonl"), roots, window),
            ClaudeMatch::kUndecided);
}

TEST(Classify, LineBeyondEightMiBLeavesTranscriptUndecided) {
  TempDir tmpDir;
  const std::string tmp = realDir(tmpDir);
  std::string path = (tmp + "/" + "huge.jsonl");
  // A 9 MiB first line, followed by a line whose `cwd` is the root itself. Undecided means reading
  // stopped at the oversized line instead of skipping on to the match.
  writeText(path, std::string(9 * 1024 * 1024, 'x') + "\n" + cwdLine(tmp, ""));
  EXPECT_EQ(classifyClaudeTranscript(path, {tmp}, platform::Time{}), ClaudeMatch::kUndecided);
}

}  // namespace
}  // namespace qt::claude
