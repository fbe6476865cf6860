// The codex-watch command run as a black box in an isolated sandbox.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "e2e/watch_lines.h"
#include "pipeline/event.h"
#include "platform/fs.h"
#include "support/watch_e2e.h"
#include "support/watch_fixture.h"

namespace qt::testing {
namespace {

TEST(CodexWatchE2E, CapturesRolloutsOfTheWorkspaceOnly) {
  WatchSandbox box;
  box.createSigningKey();
  std::string worktree = box.root + "/repo-wt";
  box.addWorktree(worktree);
  IngestRecorder ingest;
  std::string day = box.sessions + "/2026/12/16";
  std::string old = day + "/rollout-old.jsonl";
  writeText(old, codexMeta(box.repo, nowText(-3600)) + codexPrompt("finished", nowText(-3590)));
  setMtimeFromNow(old, -3600);
  auto watcher = box.start("codex-watch", ingest.url());
  ASSERT_TRUE(watcher.waitForErr("codex-watcher: started, polling " + box.sessions +
                                 " every 3s (workspace=" + box.repo + ")\n"));

  std::string empty = day + "/rollout-empty.jsonl";
  writeText(empty, "");
  writeText(day + "/rollout-main.jsonl", codexMeta(box.repo + "/sub") + codexPrompt("hello"));
  writeText(day + "/rollout-wt.jsonl", codexMeta(worktree) + codexPrompt("in worktree"));
  writeText(day + "/rollout-2025.jsonl.bak", codexMeta(box.repo) + codexPrompt("backup"));
  writeText(day + "/sessions.jsonl", codexMeta(box.repo) + codexPrompt("not a rollout"));
  writeText(day + "/rollout-early.jsonl",
            codexMeta(box.repo, nowText(-3600)) + codexPrompt("began before", nowText(-3590)));
  ASSERT_TRUE(watcher.waitForErr("codex-watcher: sent 2 event(s) from rollout-main.jsonl\n"));
  // A rollout created empty is read once its first line arrives (it was left undecided);
  // an old session that goes on is captured from its new lines on.
  writeText(empty, codexMeta(box.repo) + codexPrompt("late first line"), true);
  writeText(old, codexPrompt("appended to old"), true);
  std::string state = box.statePath("codex-watcher.json");
  std::string before = readText(state);
  ASSERT_TRUE(waitUntil([&] { return readText(state) != before; }));
  before = readText(state);
  ASSERT_TRUE(waitUntil([&] { return readText(state) != before; }));
  EXPECT_NE(readText(state).find("\"eventsSent\":5}"), std::string::npos);

  watcher.interrupt();
  EXPECT_EQ(watcher.wait(), 0);
  EXPECT_NE(watcher.err().find("codex-watcher: shutting down (sent 5 events)\n"),
            std::string::npos);
  EXPECT_FALSE(platform::pathExists(state));
  // Progress outlives the run: the next one reads on from here.
  EXPECT_TRUE(platform::pathExists(box.statePath("codex-watcher-progress.json")));
  auto lines = box.bufferLines();
  std::vector<std::string> kinds;
  for (const auto& l : lines) kinds.push_back(eventSummary(l));
  EXPECT_EQ(kinds, (std::vector<std::string>{"session_start:", "prompt:hello", "session_start:",
                                             "prompt:late first line", "prompt:appended to old"}));
  auto requests = ingest.requests();
  ASSERT_EQ(requests.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(requests[i].body, lines[i]);
}

std::string codexEvent(const json::Object& payload) {
  return jsonLine(
      json::map({{"type", "event_msg"}, {"timestamp", nowText()}, {"payload", payload}}));
}

std::string codexTotals(int input, int output) {
  return codexEvent(json::map(
      {{"type", "token_count"},
       {"info", json::map({{"total_token_usage",
                            json::map({{"input_tokens", input}, {"output_tokens", output}})}})}}));
}

std::string codexAnswer(const std::string& text) {
  return codexEvent(
      json::map({{"type", "agent_message"}, {"phase", "final_answer"}, {"message", text}}));
}

// A watcher stopped while it holds a turn's final answer for the token count written after it -
// interrupted or killed between polls - and started again when the count arrives: the answer is
// captured once, with the turn's own usage rather than the session's total.
TEST(CodexWatchE2E, AStopWhileAnAnswerWaitsForItsTokenCountLosesNothing) {
  for (int signal : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(signal == SIGINT ? "interrupted" : "killed");
    WatchSandbox box;
    IngestRecorder ingest;
    std::string rollout = box.sessions + "/2026/12/16/rollout-turns.jsonl";
    const std::string done = codexEvent(json::map({{"type", "task_complete"}}));
    {
      auto watcher = box.start("codex-watch", ingest.url());
      ASSERT_TRUE(watcher.waitForErr("codex-watcher: started"));
      writeText(rollout, codexMeta(box.repo) + codexPrompt("one") + codexTotals(1000, 100) +
                             codexAnswer("first") + codexTotals(1000, 100) + done +
                             codexPrompt("two") + codexTotals(1500, 150) + codexAnswer("second"));
      // Stopped as soon as a poll has recorded that it holds the second answer, well within the
      // quiet spell after which it would let it go without its count.
      ASSERT_TRUE(waitUntil([&] {
        return readText(box.statePath("codex-watcher-progress.json")).find("\"holding\":true") !=
               std::string::npos;
      })) << watcher.err();
      stopWatcher(watcher, signal);
    }
    writeText(rollout, codexTotals(1500, 150) + done, true);
    auto watcher = box.start("codex-watch", ingest.url(), "restarted.err");
    ASSERT_TRUE(watcher.waitForErr("codex-watcher: started")) << watcher.err();
    ASSERT_TRUE(waitUntil([&] { return box.bufferLines().size() >= 5; })) << watcher.err();
    waitForPoll(box, "codex-watcher.json");
    watcher.interrupt();
    EXPECT_EQ(watcher.wait(), 0);
    std::vector<std::string> answers;
    for (const auto& line : box.bufferLines()) {
      auto ev = pipeline::unmarshalEvent(line);
      ASSERT_TRUE(ev.has_value());
      if (ev->Kind != "ai_response") continue;
      answers.push_back(std::string(ev->Data["lastAssistantMessage"].asString()) + " " +
                        std::to_string(ev->Data["inputTokens"].asInt()) + "/" +
                        std::to_string(ev->Data["outputTokens"].asInt()));
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"first 1000/100", "second 500/50"}));
    EXPECT_EQ(box.bufferLines().size(), 5u);
  }
}

TEST(CodexWatchE2E, SecondInstanceFailsAndStaleStateIsRemoved) {
  WatchSandbox box;
  IngestRecorder ingest;
  writeText(box.statePath("codex-watcher.json"), R"({"pid":999999999,"startedAt":"x"})");
  writeText(box.statePath("codex-watcher-progress.json"), "{}");
  auto watcher = box.start("codex-watch", ingest.url());
  ASSERT_TRUE(watcher.waitForErr("codex-watcher: started"));
  ASSERT_TRUE(waitUntil([&] {
    return readText(box.statePath("codex-watcher.json"))
               .find("\"pid\":" + std::to_string(watcher.pid())) != std::string::npos;
  }));
  auto twin = box.start("codex-watch", ingest.url(), "twin.err");
  EXPECT_EQ(twin.wait(), 1);
  EXPECT_EQ(twin.err(), "codex watcher error: codex watcher already running (pid " +
                            std::to_string(watcher.pid()) + ")\n");
  watcher.interrupt();
  EXPECT_EQ(watcher.wait(), 0);
  EXPECT_FALSE(platform::pathExists(box.statePath("codex-watcher.json")));
}

}  // namespace
}  // namespace qt::testing
