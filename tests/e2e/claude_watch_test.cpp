// The claude-watch command run as a black box in an isolated sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "e2e/watch_lines.h"
#include "pipeline/signing.h"
#include "platform/fs.h"
#include "support/run_binary.h"
#include "support/watch_e2e.h"
#include "support/watch_fixture.h"

namespace qt::testing {
namespace {

// Sorting makes the comparison independent of the order in which the watcher reached the different
// transcript files.
std::vector<std::string> summaries(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(eventSummary(l));
  std::sort(out.begin(), out.end());
  return out;
}

// Each event must name the previous event's signature as PrevSig, starting from an empty one, and
// its own signature must verify against the device public key. The key is read with
// QUORLIN_STATE_DIR set to the sandbox state directory.
void expectChainVerifies(const WatchSandbox& box, const std::vector<std::string>& lines) {
  ScopedEnv env("QUORLIN_STATE_DIR", box.stateDir);
  std::string pub = pipeline::devicePubKeyB64();
  ASSERT_FALSE(pub.empty());
  std::string prev;
  for (const auto& line : lines) {
    auto ev = pipeline::unmarshalEvent(line);
    ASSERT_TRUE(ev.has_value()) << line;
    EXPECT_EQ(ev->PrevSig, prev);
    EXPECT_TRUE(pipeline::verifyEventSignature(pub, *ev).has_value()) << line;
    prev = ev->Sig;
  }
}

TEST(ClaudeWatchE2E, CapturesTheWorkspaceConversationsOnly) {
  WatchSandbox box;
  box.createSigningKey();
  std::string worktree = box.root + "/repo-wt", outside = box.root + "/outside";
  box.addWorktree(worktree);
  ASSERT_TRUE(platform::makeDirs(outside, 0755).has_value());
  IngestRecorder ingest;
  // This prompt is written before the watcher starts and is stamped an hour ago; it must not
  // appear among the events reported at the end.
  writeText(box.projects + "/-repo/early.jsonl",
            claudePrompt(box.repo, "too early", nowText(-3600)));
  auto watcher = box.start("claude-watch", ingest.url());
  // The startup line names the directory being polled, the three-second interval and the workspace
  // root.
  ASSERT_TRUE(watcher.waitForErr("claude-watcher: started, polling " + box.projects +
                                 " every 3s (workspace=" + box.repo + ")\n"));

  std::string second = claudePrompt(box.repo, "second prompt");
  // The first 40 bytes of the second prompt are an incomplete line, and no event is expected for
  // it until the rest is appended.
  writeText(box.projects + "/-repo/main.jsonl",
            claudePrompt(box.repo, "first prompt") + second.substr(0, 40));
  // A worktree of the repo counts as the workspace; the outside directory does not, and its prompt
  // must never be sent.
  writeText(box.projects + "/-repo-wt/wt.jsonl", claudePrompt(worktree, "worktree prompt"));
  writeText(box.projects + "/-outside/out.jsonl", claudePrompt(outside, "outside prompt"));
  // Both subagent lines carry the agent id abc, and each of them produces a subagent_usage event
  // by the end of the test.
  writeText(box.projects + "/-repo/main/subagents/agent-abc.jsonl",
            claudeSubagentLine(box.repo, "s1") + claudeSubagentLine(box.repo, "s2"));
  // The first three events are the first prompt, the worktree prompt and the first subagent usage.
  // The extra poll then confirms that the half-written prompt and the outside prompt added
  // nothing.
  ASSERT_TRUE(waitUntil([&] { return box.bufferLines().size() >= 3; }));
  waitForPoll(box);
  EXPECT_EQ(box.bufferLines().size(), 3u);
  // Appending the rest of the line completes the second prompt, which is the fourth event.
  writeText(box.projects + "/-repo/main.jsonl", second.substr(40), true);
  ASSERT_TRUE(waitUntil([&] { return box.bufferLines().size() >= 4; }));
  // The subagent's last message is held for its final usage and reported once it has been
  // quiet for 10 seconds.
  ASSERT_TRUE(waitUntil([&] { return box.bufferLines().size() >= 5; }, std::chrono::seconds(30)));
  waitForPoll(box);

  // An interrupt ends the watcher cleanly with exit status 0, and it reports the count of events
  // it sent.
  watcher.interrupt();
  EXPECT_EQ(watcher.wait(), 0);
  EXPECT_NE(watcher.err().find("claude-watcher: shutting down (sent 5 events)\n"),
            std::string::npos);
  // On a clean shutdown the instance state file is removed.
  EXPECT_FALSE(platform::pathExists(box.statePath("claude-watcher.json")));
  // Progress outlives the run: the next one reads on from here.
  EXPECT_TRUE(platform::pathExists(box.statePath("claude-watcher-progress.json")));

  auto lines = box.bufferLines();
  EXPECT_EQ(summaries(lines),
            (std::vector<std::string>{"prompt:first prompt", "prompt:second prompt",
                                      "prompt:worktree prompt", "subagent_usage:abc",
                                      "subagent_usage:abc"}));
  auto requests = ingest.requests();
  // There is one ingest request per buffered line, in the same order. Each body equals the
  // buffered line and carries the API key and the device public key.
  ASSERT_EQ(requests.size(), lines.size());
  ScopedEnv env("QUORLIN_STATE_DIR", box.stateDir);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(requests[i].body, lines[i]);
    EXPECT_EQ(requests[i].path, "/v1/teams/ingest");
    EXPECT_EQ(requests[i].header("X-API-Key"), "QLE-TEST-KEYS");
    EXPECT_EQ(requests[i].header("X-Quorlin-Device-Pubkey"), pipeline::devicePubKeyB64());
  }
  expectChainVerifies(box, lines);
}

TEST(ClaudeWatchE2E, SingleInstanceAndStaleStateRemoval) {
  WatchSandbox box;
  IngestRecorder ingest;
  std::string transcript = box.projects + "/-repo/t.jsonl";
  std::string done = claudePrompt(box.repo, "read before");
  writeText(transcript, done + claudePrompt(box.repo, "read now"));
  // A state file of a process that is gone (killed), with the progress it left: the state
  // file is stale, the progress is resumed.
  writeText(box.statePath("claude-watcher.json"), R"({"pid":999999999,"startedAt":"x"})");
  // The progress says the first prompt's bytes were already read and the file already matched, so
  // only the second prompt remains to be reported.
  writeText(box.statePath("claude-watcher-progress.json"),
            R"({"offsets":{")" + transcript + "\":" + std::to_string(done.size()) +
                R"(},"match":{")" + transcript + R"(":"yes"}})");
  auto watcher = box.start("claude-watch", ingest.url());
  ASSERT_TRUE(watcher.waitForErr("claude-watcher: started"));
  ASSERT_TRUE(waitUntil([&] { return box.bufferLines().size() == 1; }));
  EXPECT_EQ(eventSummary(box.bufferLines()[0]), "prompt:read now");

  RunOptions options;
  options.env = box.env(ingest.url());
  // A second instance fails with status 1 and exactly the already-running message, which names the
  // live watcher's pid.
  auto twin = runBinary(QT_BINARY, {"claude-watch", "extra"}, options);
  EXPECT_EQ(twin.status, 1);
  EXPECT_EQ(twin.err, "claude watcher error: claude watcher already running (pid " +
                          std::to_string(watcher.pid()) + ")\n");
  // The refused twin leaves the running watcher's state file and progress file untouched.
  EXPECT_TRUE(platform::pathExists(box.statePath("claude-watcher.json")));
  EXPECT_TRUE(platform::pathExists(box.statePath("claude-watcher-progress.json")));

  watcher.interrupt();
  EXPECT_EQ(watcher.wait(), 0);
  EXPECT_NE(watcher.err().find("claude-watcher: shutting down (sent 1 events)\n"),
            std::string::npos);
  EXPECT_FALSE(platform::pathExists(box.statePath("claude-watcher.json")));
  EXPECT_TRUE(platform::pathExists(box.statePath("claude-watcher-progress.json")));
  EXPECT_EQ(box.bufferLines().size(), 1u);
}

TEST(ClaudeWatchE2E, StartUpErrors) {
  WatchSandbox box;
  auto env = box.env("http://127.0.0.1:9");
  // The token is removed from the environment, so there is no developer key to start a session
  // with.
  env["QUORLIN_TEAMS_TOKEN"] = std::nullopt;
  RunOptions options;
  options.env = env;
  auto r = runBinary(QT_BINARY, {"claude-watch"}, options);
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 checks that the error output begins with this text.
  EXPECT_EQ(r.err.rfind("claude watcher error: no active session: no developer key", 0), 0u)
      << r.err;
  // Failing at startup leaves no instance state file behind.
  EXPECT_FALSE(platform::pathExists(box.statePath("claude-watcher.json")));
}

TEST(ClaudeWatchE2E, DegradedModeAndRecovery) {
  WatchSandbox box;
  IngestRecorder ingest;
  auto watcher = box.start("claude-watch", ingest.url());
  ASSERT_TRUE(watcher.waitForErr("claude-watcher: started"));
  std::string transcript = box.projects + "/-repo/quiet.jsonl";
  std::string quiet;
  while (quiet.size() <= 300 * 1024) quiet += claudeQuietLine(box.repo, 1000);
  writeText(transcript, quiet);
  ASSERT_TRUE(watcher.waitForErr("; hooks take over\n"));
  EXPECT_NE(watcher.err().find("claude-watcher: degraded — " + std::to_string(quiet.size()) +
                               " bytes consumed since last parsed event; hooks take over\n"),
            std::string::npos);
  EXPECT_NE(readText(box.statePath("claude-watcher.json")).find("\"degraded\":true"),
            std::string::npos);

  // With the takeover marker present, the four prompts are treated as already covered by hooks.
  // They are dropped, the marker is removed and nothing is buffered or posted.
  writeText(box.statePath("claude-hook-takeover"), "");
  std::string four;
  for (int i = 0; i < 4; ++i) four += claudePrompt(box.repo, "covered " + std::to_string(i));
  writeText(transcript, four, true);
  ASSERT_TRUE(watcher.waitForErr(
      "claude-watcher: parser recovered — resuming event ownership (discarded 4 hook-covered "
      "event(s))\n"));
  EXPECT_FALSE(platform::pathExists(box.statePath("claude-hook-takeover")));
  EXPECT_TRUE(box.bufferLines().empty());
  EXPECT_TRUE(ingest.requests().empty());

  // After recovery the watcher owns events again. The state file counts this one as sent and drops
  // the degraded flag.
  writeText(transcript, claudePrompt(box.repo, "mine again"), true);
  ASSERT_TRUE(waitUntil([&] { return box.bufferLines().size() == 1; }));
  waitForPoll(box);
  std::string state = readText(box.statePath("claude-watcher.json"));
  EXPECT_NE(state.find("\"eventsSent\":1,"), std::string::npos) << state;
  EXPECT_EQ(state.find("degraded"), std::string::npos) << state;
  watcher.interrupt();
  EXPECT_EQ(watcher.wait(), 0);
  EXPECT_NE(watcher.err().find("shutting down (sent 1 events)"), std::string::npos);
  // One degraded line only, however many quiet polls followed.
  std::string err = watcher.err();
  // The degraded message was found earlier, so matching first and last positions mean it was
  // logged exactly once.
  EXPECT_EQ(err.find("hooks take over"), err.rfind("hooks take over"));
}

TEST(ClaudeWatchE2E, TakeoverMarkerFastForwardsExistingContent) {
  WatchSandbox box;
  IngestRecorder ingest;
  std::string known = box.projects + "/-repo/known.jsonl";
  std::string pending = box.projects + "/-repo/pending.jsonl";
  writeText(known, claudePrompt(box.repo, "covered by hooks"));
  writeText(pending, "");
  // The marker exists before startup, so existing content in both files is skipped, including the
  // prompt in known.jsonl.
  writeText(box.statePath("claude-hook-takeover"), "");
  auto watcher = box.start("claude-watch", ingest.url());
  ASSERT_TRUE(watcher.waitForErr(
      "claude-watcher: hooks covered an outage window — fast-forwarded past existing "
      "transcript content\n"));
  EXPECT_FALSE(platform::pathExists(box.statePath("claude-hook-takeover")));
  writeText(known, claudePrompt(box.repo, "after the outage"), true);
  // pending.jsonl starts empty, and the prompt appended to it later is still reported.
  writeText(pending, claudePrompt(box.repo, "classified later"), true);
  ASSERT_TRUE(waitUntil([&] { return box.bufferLines().size() >= 2; }));
  waitForPoll(box);
  watcher.interrupt();
  EXPECT_EQ(watcher.wait(), 0);
  EXPECT_EQ(summaries(box.bufferLines()),
            (std::vector<std::string>{"prompt:after the outage", "prompt:classified later"}));
}

// A watcher stopped in the middle of a turn - after the assistant announced a tool call and
// before its result - whether interrupted or killed between polls, and started again: the
// call's result and the assistant's message are still captured, once each.
TEST(ClaudeWatchE2E, AStopInsideATurnLosesNothingOfIt) {
  // A clean stop on SIGINT and an abrupt stop on SIGKILL must both resume at the same point in the
  // turn.
  for (int signal : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(signal == SIGINT ? "interrupted" : "killed");
    WatchSandbox box;
    IngestRecorder ingest;
    std::string transcript = box.projects + "/-repo/turn.jsonl";
    json::Object toolUse = json::map({{"type", "tool_use"},
                                      {"id", "toolu_1"},
                                      {"name", "Bash"},
                                      {"input", json::map({{"command", "ls"}})}});
    json::Array content;
    content.emplace_back(std::move(toolUse));
    std::string assistant = jsonLine(json::map(
        {{"type", "assistant"},
         {"cwd", box.repo},
         {"sessionId", "cc-1"},
         {"timestamp", nowText()},
         {"message",
          json::map({{"id", "msg_1"},
                     {"role", "assistant"},
                     {"model", "m"},
                     {"content", std::move(content)},
                     {"usage", json::map({{"input_tokens", 7}, {"output_tokens", 3}})}})}}));
    json::Array results;
    results.emplace_back(
        json::map({{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "a.txt"}}));
    std::string result = jsonLine(
        json::map({{"type", "user"},
                   {"cwd", box.repo},
                   {"sessionId", "cc-1"},
                   {"timestamp", nowText()},
                   {"message", json::map({{"role", "user"}, {"content", std::move(results)}})}}));
    {
      auto watcher = box.start("claude-watch", ingest.url());
      ASSERT_TRUE(watcher.waitForErr("claude-watcher: started"));
      writeText(transcript, claudePrompt(box.repo, "list the files") + assistant);
      // Only the prompt is expected before the stop. The assistant's tool call waits for its
      // result, which is written only after the restart.
      ASSERT_TRUE(waitUntil([&] { return box.bufferLines().size() >= 1; }));
      waitForPoll(box);
      stopWatcher(watcher, signal);
    }
    // The tool result and a second prompt are appended while no watcher runs.
    writeText(transcript, result + claudePrompt(box.repo, "thanks"), true);
    // A separate stderr file keeps the wait for "started" from matching the first run's output.
    auto watcher = box.start("claude-watch", ingest.url(), "restarted.err");
    ASSERT_TRUE(watcher.waitForErr("claude-watcher: started")) << watcher.err();
    ASSERT_TRUE(waitUntil([&] { return box.bufferLines().size() >= 4; })) << watcher.err();
    waitForPoll(box);
    watcher.interrupt();
    EXPECT_EQ(watcher.wait(), 0);
    std::vector<std::string> kinds;
    for (const auto& line : box.bufferLines()) {
      auto ev = pipeline::unmarshalEvent(line);
      ASSERT_TRUE(ev.has_value());
      kinds.push_back(ev->Kind);
    }
    std::sort(kinds.begin(), kinds.end());
    // The four expected kinds are the two prompts, the command and the assistant's response, each
    // exactly once across both runs.
    EXPECT_EQ(kinds, (std::vector<std::string>{"ai_response", "command", "prompt", "prompt"}));
  }
}

TEST(ClaudeWatchE2E, FailedSendsAreRetriedAndRejectionsCountAsSent) {
  WatchSandbox box;
  IngestRecorder ingest;
  // Status 500 makes every send fail, and the watcher keeps the event to retry it.
  ingest.setStatus(500);
  auto watcher = box.start("claude-watch", ingest.url());
  ASSERT_TRUE(watcher.waitForErr("claude-watcher: started"));
  std::string transcript = box.projects + "/-repo/t.jsonl";
  writeText(transcript, claudePrompt(box.repo, "kept for a retry"));
  ASSERT_TRUE(watcher.waitForErr("claude-watcher: send error (prompt): "));
  EXPECT_NE(watcher.err().find("HTTP 500"), std::string::npos);
  // After the switch to 400, sends are refused for good and count as sent.
  ingest.setStatus(400);
  writeText(transcript, claudePrompt(box.repo, "refused for good"), true);
  // The wait ends when both events are buffered and each has been posted at least once.
  ASSERT_TRUE(waitUntil([&] {
    std::set<std::string> posted;
    for (const auto& r : ingest.requests()) posted.insert(r.body);
    auto lines = box.bufferLines();
    return lines.size() == 2 && posted == std::set<std::string>(lines.begin(), lines.end());
  })) << watcher.err();
  ASSERT_TRUE(watcher.waitForErr("claude-watcher: sent "));
  watcher.interrupt();
  EXPECT_EQ(watcher.wait(), 0);
  EXPECT_NE(watcher.err().find("shutting down (sent 2 events)"), std::string::npos)
      << watcher.err();
  // The first event was posted again after the failure, and nothing after its rejection.
  auto requests = ingest.requests();
  // Failed attempts at 500 add to the two final posts, so at least three requests reach the
  // server. The last two are the first event's rejected retry and then the second event, with no
  // repeat after either rejection.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests.back().body, box.bufferLines()[1]);
  EXPECT_EQ(requests[requests.size() - 2].body, box.bufferLines()[0]);
}

}  // namespace
}  // namespace qt::testing
