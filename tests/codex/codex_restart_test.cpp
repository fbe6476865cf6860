// The Codex watcher's tailing over the real rollouts, stopped anywhere and started again: its
// processor's events depend on every earlier line of a rollout (the session's token totals, its
// working directory, calls answered later, a final answer held for its token count), so a
// restarted watcher must know those lines without offering their events again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "codex/cmd_codex_watch.h"
#include "codex/normalize_codex.h"
#include "json/writer.h"
#include "support/codex_samples.h"
#include "support/collecting_tail.h"
#include "support/temp_dir.h"
#include "support/watch_fixture.h"
#include "watch/delivery.h"
#include "watch/tail.h"

namespace qt::codex {
namespace {

// Where an uninterrupted run has a quiet spell (the watcher lets a held answer go): after these
// lines, so that the stopped runs meet spells before and after their stop.
bool quietAfter(size_t line) { return line % 5 == 3; }

// The tail of one rollout through a processor, collecting what it offers.
struct RolloutTail {
  std::string path;
  std::string journal;  // the progress record whose journal records the reading; "" for none
  codexRolloutProcessor processor{"s"};
  std::vector<pipeline::Event> offered = {};

  void read(watch::claudeWatchProgress& progress) {
    watch::TailHandlers handlers = testing::collectingHandlers(
        [this](const std::string& line) { return processor.process(line); }, offered, journal);
    handlers.catchUp = codexCatchUp(processor);
    watch::tailFile("test", path, progress, platform::Time{}, handlers);
  }
  // A quiet spell: what the processor lets go, recorded as the watcher records it.
  void quiet(watch::claudeWatchProgress& progress) {
    std::vector<pipeline::Event> let = processor.flushStale(0);
    offered.insert(offered.end(), let.begin(), let.end());
    watch::recordQuietFlush(journal, progress, path, let);
  }
  void finish() {
    for (auto& e : processor.flushStale(0)) offered.push_back(std::move(e));
  }
};

// A state directory, buffer and progress record of a test's own, and the rollout it reads.
class CodexRestart : public ::testing::Test {
 protected:
  testing::TempDir dir;
  const std::string root = testing::realDir(dir);
  testing::ScopedEnv state{"QUORLIN_STATE_DIR", root + "/state"};
  testing::ScopedEnv buffer{"QUORLIN_BUFFER_PATH", root + "/buffer.jsonl"};
  const std::string progressPath = root + "/progress.json";
  const std::string path = root + "/r.jsonl";
};

// A record that reads the file from its start, saved where a stopped run leaves its own.
watch::claudeWatchProgress freshRecord(const std::string& file, const std::string& progressPath) {
  watch::claudeWatchProgress progress;
  progress.Offsets[file] = 0;
  EXPECT_TRUE(watch::saveWatchProgress(progressPath, progress).has_value());
  return progress;
}

// Events compared by what the service stores of them (ids are drawn anew each time), without
// the turn's duration, which is measured by the clock.
std::multiset<std::string> eventSet(const std::vector<pipeline::Event>& events) {
  std::multiset<std::string> out;
  for (const auto& e : events) {
    json::Value data = e.Data;
    if (auto* o = data.asObject()) o->erase("turnDurationMs");
    out.insert(e.Kind + " " + e.Ts + " " + json::write(data).value_or("?"));
  }
  return out;
}

std::string linesText(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) text += lines[i] + "\n";
  return text;
}

std::string rolloutLine(std::string_view type, std::string_view payload) {
  return R"({"timestamp":"2025-01-02T03:04:05.120Z","type":")" + std::string(type) +
         R"(","payload":)" + std::string(payload) + "}";
}
std::string eventLine(std::string_view payload) { return rolloutLine("event_msg", payload); }
std::string totals(int input, int output) {
  return eventLine(R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
                   std::to_string(input) + R"(,"output_tokens":)" + std::to_string(output) + "}}}");
}
std::string finalAnswer(std::string_view text) {
  return eventLine(R"({"type":"agent_message","phase":"final_answer","message":")" +
                   std::string(text) + "\"}");
}

// "<answer> <input tokens>/<output tokens>" of each ai_response.
std::vector<std::string> answers(const std::vector<pipeline::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.Kind != "ai_response") continue;
    out.push_back(std::string(e.Data["lastAssistantMessage"].asString()) + " " +
                  std::to_string(e.Data["inputTokens"].asInt()) + "/" +
                  std::to_string(e.Data["outputTokens"].asInt()));
  }
  return out;
}

// A watcher stopped while it held a final answer (waiting for its token count) lets it go after
// a restart even when the rollout never grows again, with the turn's own usage; one stopped after
// a quiet spell had let an answer go does not make it again, and reports the next turn's usage as
// the uninterrupted run does, though the late token count of the first turn came in between.
TEST_F(CodexRestart, HeldAnswersAndQuietSpellsSurviveARestart) {
  const std::vector<std::string> turn1 = {rolloutLine("session_meta", R"({"id":"x","cwd":"/w"})"),
                                          eventLine(R"({"type":"user_message","message":"first"})"),
                                          totals(100, 10), totals(300, 40), finalAnswer("done")};

  for (bool midPoll : {false, true}) {
    SCOPED_TRACE(midPoll ? "killed inside a poll" : "stopped after a poll");
    // Stopped holding the answer; the rollout does not grow again.
    {
      testing::writeText(path, linesText(turn1, 0, turn1.size()));
      RolloutTail first{path, midPoll ? progressPath : ""};
      watch::claudeWatchProgress progress = freshRecord(path, progressPath);
      first.read(progress);
      EXPECT_TRUE(answers(first.offered).empty());
      if (!midPoll) {
        ASSERT_TRUE(watch::saveWatchProgress(progressPath, progress).has_value());
      }
      watch::claudeWatchProgress left = watch::loadWatchProgress(progressPath);
      RolloutTail second{path, ""};
      second.read(left);
      EXPECT_TRUE(second.offered.empty());
      second.finish();
      EXPECT_EQ(answers(second.offered), (std::vector<std::string>{"done 300/40"}));
    }
    // A quiet spell let the answer go and its token count came late: the uninterrupted run
    // reports that count with an empty answer when the next turn starts.
    {
      testing::writeText(path, linesText(turn1, 0, turn1.size()));
      RolloutTail first{path, midPoll ? progressPath : ""};
      watch::claudeWatchProgress progress = freshRecord(path, progressPath);
      first.read(progress);
      first.quiet(progress);
      testing::writeText(
          path, totals(350, 45) + "\n" + eventLine(R"({"type":"task_complete"})") + "\n", true);
      first.read(progress);
      if (!midPoll) {
        ASSERT_TRUE(watch::saveWatchProgress(progressPath, progress).has_value());
      }
      watch::claudeWatchProgress left = watch::loadWatchProgress(progressPath);
      testing::writeText(
          path,
          linesText({eventLine(R"({"type":"user_message","message":"again"})"), totals(400, 50),
                     finalAnswer("ok"), eventLine(R"({"type":"task_complete"})")},
                    0, 4),
          true);
      RolloutTail second{path, ""};
      second.read(left);
      EXPECT_EQ(answers(first.offered), (std::vector<std::string>{"done 300/40"}));
      EXPECT_EQ(answers(second.offered), (std::vector<std::string>{" 50/5", "ok 50/5"}));
    }
  }
}

// A line of two events (a prompt that ends a turn which spent tokens and answered nothing) whose
// first event reached the buffer when the watcher was killed: a restart offers the second only,
// and the next turn's usage is its own.
TEST_F(CodexRestart, ALineKilledHalfwayIsFinishedAfterCatchingUp) {
  const std::vector<std::string> before = {
      rolloutLine("session_meta", R"({"id":"x","cwd":"/w"})"),
      eventLine(R"({"type":"user_message","message":"first"})"), totals(100, 10)};
  const std::string halfway = eventLine(R"({"type":"user_message","message":"second"})");
  const std::vector<std::string> after = {totals(300, 30), finalAnswer("b"),
                                          eventLine(R"({"type":"task_complete"})")};
  for (bool midPoll : {false, true}) {
    SCOPED_TRACE(midPoll ? "killed inside a poll" : "settled record");
    testing::writeText(path, linesText(before, 0, before.size()));
    RolloutTail first{path, midPoll ? progressPath : ""};
    watch::claudeWatchProgress progress = freshRecord(path, progressPath);
    first.read(progress);
    codexRolloutProcessor stopped = first.processor;
    std::vector<pipeline::Event> made = stopped.process(watch::prepareWatchLine(halfway));
    ASSERT_EQ(made.size(), 2u);
    ASSERT_EQ(made[0].Kind, "ai_response");
    const auto lineEnd =
        static_cast<int64_t>(linesText(before, 0, before.size()).size() + halfway.size() + 1);
    if (midPoll) {
      ASSERT_TRUE(watch::journalWatchIntent(progressPath, path, lineEnd, {made[0].ID, made[1].ID})
                      .has_value());
      testing::writeText(root + "/buffer.jsonl",
                         R"({"id":")" + made[0].ID + R"(","kind":"ai_response"})" + "\n");
    } else {
      progress.Files[path].ReplayEnd = lineEnd;
      progress.Files[path].ReplayDone = {made[0].Kind};
      ASSERT_TRUE(watch::saveWatchProgress(progressPath, progress).has_value());
    }
    testing::writeText(path, halfway + "\n" + linesText(after, 0, after.size()), true);
    watch::claudeWatchProgress left = watch::loadWatchProgress(progressPath);
    RolloutTail second{path, ""};
    second.read(left);
    std::vector<std::string> kinds;
    for (const auto& e : second.offered) kinds.push_back(e.Kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"prompt", "ai_response"}));
    EXPECT_EQ(answers(second.offered), (std::vector<std::string>{"b 200/20"}));
  }
}

// A watcher stopped after any line of a real rollout, between polls or inside one, and started
// again with a fresh processor and the record (and journal) it left, captures what one
// uninterrupted run does: nothing lost, nothing doubled, no event made differently.
TEST_F(CodexRestart, AStopAnywhereCapturesWhatAnUninterruptedRunDoes) {
  QT_REQUIRE_SAMPLES();
  const std::string partial = root + "/partial.jsonl";
  size_t stops = 0, all = 0, lost = 0, extra = 0;
  for (const auto& file : testsupport::codexRolloutFiles()) {
    const std::vector<std::string> lines = testsupport::readTrimmedLines(file);
    all += lines.size();
    testing::writeText(path, linesText(lines, 0, lines.size()));
    testing::writeText(partial, "");
    // The uninterrupted run, with the same quiet spells.
    std::multiset<std::string> want;
    {
      RolloutTail whole{partial, ""};
      watch::claudeWatchProgress progress;
      progress.Offsets[partial] = 0;
      for (size_t i = 0; i < lines.size(); ++i) {
        testing::writeText(partial, lines[i] + "\n", true);
        whole.read(progress);
        if (quietAfter(i + 1)) whole.quiet(progress);
      }
      whole.finish();
      want = eventSet(whole.offered);
    }
    for (bool midPoll : {false, true}) {
      RolloutTail first{partial, midPoll ? progressPath : ""};
      testing::writeText(partial, "");
      watch::claudeWatchProgress progress = freshRecord(partial, progressPath);
      for (size_t stopAt = 1; stopAt < lines.size(); ++stopAt) {
        testing::writeText(partial, lines[stopAt - 1] + "\n", true);
        first.read(progress);
        if (quietAfter(stopAt)) first.quiet(progress);
        // One point in four is tested, each with one of the two kinds of stop, in turn.
        if (stopAt % 8 != (midPoll ? 5u : 1u)) continue;
        if (!midPoll) {
          ASSERT_TRUE(watch::saveWatchProgress(progressPath, progress).has_value());
        }
        SCOPED_TRACE(file.filename().string() + " stopped after line " + std::to_string(stopAt) +
                     (midPoll ? ", inside a poll" : ""));
        watch::claudeWatchProgress left = watch::loadWatchProgress(progressPath);
        watch::claudeWatchProgress moved;
        moved.Offsets[path] = left.Offsets[partial];
        moved.Files[path] = left.Files[partial];
        moved.Files[path].ID.clear();
        RolloutTail second{path, ""};
        // The rest of the rollout arrives in runs of lines, with the uninterrupted run's spells
        // in between.
        testing::writeText(path, linesText(lines, 0, stopAt));
        for (size_t from = stopAt; from < lines.size();) {
          size_t to = from + 1;
          while (to < lines.size() && !quietAfter(to)) ++to;
          testing::writeText(path, linesText(lines, from, to), true);
          second.read(moved);
          if (quietAfter(to)) second.quiet(moved);
          from = to;
        }
        second.finish();
        std::vector<pipeline::Event> got = first.offered;
        got.insert(got.end(), second.offered.begin(), second.offered.end());
        std::multiset<std::string> have = eventSet(got);
        EXPECT_EQ(have, want);
        for (const auto& e : std::set<std::string>(want.begin(), want.end())) {
          lost += want.count(e) - std::min(want.count(e), have.count(e));
        }
        for (const auto& e : std::set<std::string>(have.begin(), have.end())) {
          extra += have.count(e) - std::min(want.count(e), have.count(e));
        }
        ++stops;
      }
    }
  }
  EXPECT_GT(all, 1600u);
  EXPECT_GT(stops, all / 4 - 10);
  std::printf("stops: %zu, events lost or altered: %zu, extra: %zu\n", stops, lost, extra);
}

}  // namespace
}  // namespace qt::codex
