/*
 * Checks how transcript files under a temporary config root are polled. Each test writes JSONL
 * transcripts, calls pollClaudeTranscripts through the fixture, and then inspects several results:
 * the returned event and byte counts, the per-path progress saved under kClaudeWatcherPaths
 * (offsets and match verdicts), the lines appended to state/buffer.jsonl, and the bodies the fake
 * transport received. The fixture's processor table, progress file and buffer persist across polls
 * within one test, so the order of writes and polls is part of what each test asserts. The last
 * test drives ClaudeDegradeTracker through its quiet-byte transitions on its own.
 */
#include "claude/cmd_claude_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "e2e/watch_lines.h"
#include "platform/fs.h"
#include "support/watch_fixture.h"
#include "watch/tail.h"

namespace qt::claude {
namespace {

using qt::testing::claudePrompt;
using qt::testing::claudeSubagentLine;
using qt::testing::eventSummary;
using qt::testing::readText;
using qt::testing::realDir;
using qt::testing::ScopedEnv;
using qt::testing::TempDir;
using qt::testing::writeText;

// Answers every request with a chosen status (0: no answer at all) and records the bodies.
struct FakeTransport : pipeline::HttpTransport {
  // State held through a shared_ptr so the test can change the status and read the bodies after
  // the client has taken ownership of the transport.
  struct Shared {
    std::mutex mu;
    int status = 200;
    std::vector<std::string> bodies;
  };
  explicit FakeTransport(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  // The body is recorded before the outcome is chosen, so bodies lists every attempt, including
  // ones that fail or are refused.
  Result<pipeline::HttpResponse> roundTrip(pipeline::HttpRequest& req) override {
    std::lock_guard lock(shared->mu);
    shared->bodies.push_back(req.Body);
    // Status 0 stands for an unreachable server: the call returns a network error rather than an
    // HTTP response.
    if (shared->status == 0) return Error(ErrorKind::kNetwork, "connection refused");
    return pipeline::HttpResponse{shared->status, "nope"};
  }
  std::shared_ptr<Shared> shared;
};

// Gives each test its own temp root, environment and HTTP client. Members are initialised in
// declaration order, which the constructor relies on.
class ClaudePollTest : public ::testing::Test {
 protected:
  // Points HOME, the config dir, the state dir and the API URL under the temp root, and sets the
  // buffer path and debug variables to nullopt. With no buffer path set, events land in
  // root/state/buffer.jsonl, which bufferLines reads.
  ClaudePollTest()
      : root(realDir(tmp)),
        home("HOME", root + "/home"),
        config("CLAUDE_CONFIG_DIR", root + "/claude"),
        stateDir("QUORLIN_STATE_DIR", root + "/state"),
        api("QUORLIN_API_URL", "http://ingest.invalid"),
        buffer("QUORLIN_BUFFER_PATH", std::nullopt),
        debug("QUORLIN_DEBUG", std::nullopt),
        net(std::make_shared<FakeTransport::Shared>()),
        client(std::chrono::seconds(5), std::make_unique<FakeTransport>(net)) {
    ws = root + "/ws";
    (void)platform::makeDirs(ws, 0755);
    session.SessionID = "dev-0123456789abcdef";
    session.SessionToken = "QLE-TEST-KEYS";
    session.TaskRoot = ws;
    session.StartedAt = platform::now();
    // The capture window opens two minutes before the session starts. For example, a line stamped
    // 180 s ago falls before it and a line stamped 60 s ago falls inside it.
    window = platform::addSeconds(session.StartedAt, -120);
  }

  // The same session, processor table, window and client are reused on every call, so state
  // carries over from one poll to the next.
  ClaudePollCounts poll(bool degraded = false) {
    return pollClaudeTranscripts(session, ws, processors, window, client, degraded);
  }
  // All transcripts of a test sit in one project directory under the config dir's projects folder.
  std::string transcript(const std::string& name) { return root + "/claude/projects/-ws/" + name; }
  // Splits the buffer file at each newline into one entry per buffered event, without the newline.
  // Each entry is compared with a transport body.
  std::vector<std::string> bufferLines() {
    std::vector<std::string> out;
    std::string text = readText(root + "/state/buffer.jsonl");
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      out.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

  // Declared before root because root is initialised from realDir(tmp); net is likewise declared
  // before client, which is built from it.
  TempDir tmp;
  std::string root, ws;
  ScopedEnv home, config, stateDir, api, buffer, debug;
  std::shared_ptr<FakeTransport::Shared> net;
  watch::WatchClient client;
  state::Session session;
  platform::Time window;
  // Filled by the polls (one processor per matched transcript) and also readable and seedable by
  // the tests.
  ClaudeProcessorTable processors;
};

TEST_F(ClaudePollTest, CompleteLinesOnlyEachOnce) {
  std::string path = transcript("a.jsonl");
  std::string second = claudePrompt(ws, "two");
  std::string first = claudePrompt(ws, "one") + "  \t \n";
  // The first line ends in trailing blanks before its newline; only the first 30 bytes of the
  // second line exist yet.
  writeText(path, first + second.substr(0, 30));
  ClaudePollCounts n = poll();
  EXPECT_EQ(n.events, 1);
  // The byte count includes the trailing blanks. Reading stops at the last newline, so the partial
  // second line is left for later.
  EXPECT_EQ(n.bytes, static_cast<int64_t>(first.size()));
  EXPECT_EQ(watch::loadProgress(kClaudeWatcherPaths).Offsets[path],
            static_cast<int64_t>(first.size()));
  EXPECT_EQ(watch::loadProgress(kClaudeWatcherPaths).Match[path], "yes");

  // A poll with no new complete line reads nothing and reports zero bytes.
  n = poll();
  EXPECT_EQ(n.events, 0);
  EXPECT_EQ(n.bytes, 0);
  // Completing the line makes the next poll consume the whole second line, counted from its start,
  // because its head was never consumed.
  writeText(path, second.substr(30), true);
  n = poll();
  EXPECT_EQ(n.events, 1);
  EXPECT_EQ(n.bytes, static_cast<int64_t>(second.size()));
  auto lines = bufferLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(eventSummary(lines[0]), "prompt:one");
  EXPECT_EQ(eventSummary(lines[1]), "prompt:two");
  // Every buffered event was also posted, in the same order.
  EXPECT_EQ(net->bodies, lines);
}

TEST_F(ClaudePollTest, DegradedPollsConsumeAndDiscard) {
  std::string path = transcript("a.jsonl");
  // This file marks that hooks are capturing. Together with a degraded poll, it turns reading into
  // consume-and-discard.
  writeText(claudeHookTakeoverPath(), "");
  writeText(path, claudePrompt(ws, "one") + claudePrompt(ws, "two"));
  // Both lines are counted as events and their bytes are consumed, yet nothing is buffered or
  // posted.
  ClaudePollCounts n = poll(true);
  EXPECT_EQ(n.events, 2);
  EXPECT_GT(n.bytes, 0);
  EXPECT_TRUE(bufferLines().empty());
  EXPECT_TRUE(net->bodies.empty());
  // The offset still moves past the discarded lines, so they are not read again.
  EXPECT_EQ(watch::loadProgress(kClaudeWatcherPaths).Offsets[path], n.bytes);
}

// Without the hooks' marker nobody else captures: a degraded poll still delivers.
TEST_F(ClaudePollTest, DegradedWithoutHookCaptureStillDelivers) {
  std::string path = transcript("a.jsonl");
  writeText(path, claudePrompt(ws, "one") + claudePrompt(ws, "two"));
  ClaudePollCounts n = poll(true);
  EXPECT_EQ(n.events, 2);
  auto lines = bufferLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(net->bodies, lines);
}

TEST_F(ClaudePollTest, SendOutcomes) {
  const struct {
    int status;
    int64_t counted;
  } kCases[] = {{200, 1}, {204, 1}, {400, 1}, {422, 1}, {401, 0}, {500, 0}, {0, 0}};
  std::string path = transcript("a.jsonl");
  size_t buffered = 0;
  // Appends one prompt per case. 200, 204, 400 and 422 count as events; 401, 500 and a refused
  // connection do not.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    net->status = c.status;
    writeText(path, claudePrompt(ws, "status " + std::to_string(c.status)), true);
    EXPECT_EQ(poll().events, c.counted);
    // The buffer grows by exactly one line per case, so an uncounted event is neither buffered
    // twice nor read again on the next poll.
    EXPECT_EQ(bufferLines().size(), ++buffered);
  }
}

// A transcript rewritten shorter, or replaced by another file, is read from its start: what
// it holds now may be new up to the old offset.
TEST_F(ClaudePollTest, ShrunkOrReplacedTranscriptIsReadFromItsStart) {
  std::string path = transcript("a.jsonl");
  std::string line = claudePrompt(ws, "one");
  writeText(path, line + line);
  // Two identical lines are two events: nothing deduplicates by content.
  EXPECT_EQ(poll().events, 2);
  // The rewrite is shorter than the saved offset, so reading starts again at zero.
  writeText(path, claudePrompt(ws, "shorter"));
  EXPECT_EQ(poll().events, 1);
  EXPECT_EQ(eventSummary(bufferLines().back()), "prompt:shorter");

  std::string other = transcript("new.jsonl");
  writeText(other, claudePrompt(ws, "replacement") + claudePrompt(ws, "longer than before"));
  // The renamed file is longer than the old offset, yet it is still read from its start.
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(poll().events, 2);
  EXPECT_EQ(eventSummary(bufferLines().back()), "prompt:longer than before");
  // Once the replacement is read, a further poll finds nothing new.
  EXPECT_EQ(poll().bytes, 0);

  // Without a progress file every offset is lost, and the two-line transcript is read again from
  // zero.
  ASSERT_TRUE(platform::removeFile(claudeWatchProgressPath()).has_value());
  EXPECT_EQ(poll().events, 2);
}

// A conversation running before the watcher started is captured from its new lines on.
TEST_F(ClaudePollTest, RunningConversationIsCapturedFromItsNewLines) {
  // With the window opening 120 s before the session start, the lines at -3600 s and -180 s fall
  // before it. The summary line has no timestamp and is not an event, so only the -60 s prompt is
  // taken.
  std::string path = transcript("a.jsonl");
  std::string before = claudePrompt(ws, "long ago", qt::testing::nowText(-3600)) +
                       R"({"type":"summary"})"
                       "\n" +
                       claudePrompt(ws, "a minute too early", qt::testing::nowText(-180));
  writeText(path, before + claudePrompt(ws, "just now", qt::testing::nowText(-60)));
  // A line appended after that is taken regardless, and the transcript is recorded as matching.
  EXPECT_EQ(poll().events, 1);
  writeText(path, claudePrompt(ws, "later"), true);
  EXPECT_EQ(poll().events, 1);
  auto lines = bufferLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(eventSummary(lines[0]), "prompt:just now");
  EXPECT_EQ(eventSummary(lines[1]), "prompt:later");
  EXPECT_EQ(watch::loadProgress(kClaudeWatcherPaths).Match[path], "yes");
}

// A line over the limit is skipped once, even while it is still being written, and reading
// goes on after it.
TEST_F(ClaudePollTest, OverLongLineIsSkippedOnce) {
  std::string path = transcript("a.jsonl");
  std::string head = claudePrompt(ws, "before");
  // An unterminated line of at least kMaxWatchLine bytes follows one complete prompt.
  writeText(path, head + "{\"x\":\"" + std::string(watch::kMaxWatchLine, 'x'));
  ClaudePollCounts n = poll();
  EXPECT_EQ(n.events, 1);
  int64_t size = static_cast<int64_t>(readText(path).size());
  // The offset jumps to the end of the file even though the long line has no newline yet.
  EXPECT_EQ(watch::loadProgress(kClaudeWatcherPaths).Offsets[path], size);
  // The rest of the long line and its newline arrive. They are skipped, and the prompt after them
  // is read.
  writeText(path, std::string(1000, 'x') + "\"}\n" + claudePrompt(ws, "after"), true);
  n = poll();
  EXPECT_EQ(n.events, 1);
  // The bytes of this poll are exactly what was appended after the saved size.
  EXPECT_EQ(n.bytes, static_cast<int64_t>(readText(path).size()) - size);
  EXPECT_EQ(poll().bytes, 0);
  auto lines = bufferLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(eventSummary(lines[1]), "prompt:after");
}

// A FIFO under a transcript's name is neither opened for blocking nor read.
TEST_F(ClaudePollTest, SpecialFilesAreNotRead) {
  std::string fifo = transcript("a-fifo.jsonl");
  (void)platform::makeDirs(platform::dirName(fifo), 0755);
  // Creates the FIFO next to an ordinary transcript in the same directory.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  writeText(transcript("b.jsonl"), claudePrompt(ws, "plain"));
  EXPECT_EQ(poll().events, 1);
  // The FIFO yields nothing on a later poll either, and the poll returns rather than waiting on
  // it.
  EXPECT_EQ(poll().events, 0);
}

// When the buffer cannot take an event it is not posted around it: it waits, with the offset
// before its line, and goes out once the buffer works again.
TEST_F(ClaudePollTest, EventTheBufferRefusesIsKeptNotPosted) {
  std::string path = transcript("a.jsonl");
  writeText(path, claudePrompt(ws, "one") + claudePrompt(ws, "two"));
  {
    std::string blocked = root + "/blocked";
    (void)platform::makeDirs(blocked, 0755);
    // A directory given as the buffer path makes every buffer write fail while this scope lasts.
    ScopedEnv unwritable("QUORLIN_BUFFER_PATH", blocked);
    ClaudePollCounts n = poll();
    EXPECT_EQ(n.events, 0);
    EXPECT_EQ(n.bytes, 0);
    EXPECT_TRUE(net->bodies.empty());
    // The offset stays before the refused line, so nothing is lost.
    EXPECT_EQ(watch::loadProgress(kClaudeWatcherPaths).Offsets[path], 0);
    EXPECT_EQ(poll().events, 0);
  }
  // The environment is back to the default buffer, and both prompts are buffered and posted in
  // order.
  ClaudePollCounts n = poll();
  EXPECT_EQ(n.events, 2);
  auto lines = bufferLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(eventSummary(lines[0]), "prompt:one");
  EXPECT_EQ(eventSummary(lines[1]), "prompt:two");
  EXPECT_EQ(net->bodies, lines);
  EXPECT_EQ(watch::loadProgress(kClaudeWatcherPaths).Offsets[path],
            static_cast<int64_t>(readText(path).size()));
}

TEST_F(ClaudePollTest, UndecidedTranscriptsAreClassifiedAgainAndOthersSkipped) {
  std::string pending = transcript("pending.jsonl");
  std::string other = transcript("other.jsonl");
  // An empty file cannot be classified yet, so it gets no match verdict and is tried again on the
  // next poll.
  writeText(pending, "");
  // A prompt whose cwd is outside the workspace makes this transcript a "no" match, and it is
  // skipped from then on.
  writeText(other, claudePrompt(root + "/elsewhere", "not ours"));
  EXPECT_EQ(poll().events, 0);
  auto progress = watch::loadProgress(kClaudeWatcherPaths);
  EXPECT_EQ(progress.Match.count(pending), 0u);
  EXPECT_EQ(progress.Match[other], "no");
  writeText(pending, claudePrompt(ws, "now decided"));
  EXPECT_EQ(poll().events, 1);
  // Only the transcript that matched got a processor.
  EXPECT_EQ(processors.size(), 1u);
}

TEST_F(ClaudePollTest, SubagentFilesGetUsageOnlyProcessors) {
  // A file under a session's subagents folder, named agent-<id>.jsonl, gets a usage-only
  // processor.
  std::string path = root + "/claude/projects/-ws/s1/subagents/agent-x7.jsonl";
  writeText(path, claudeSubagentLine(ws, "m1") + claudeSubagentLine(ws, "m2"));
  EXPECT_EQ(poll().events, 1);
  ASSERT_EQ(processors.count(path), 1u);
  EXPECT_TRUE(processors[path]->usageOnly);
  // The agent id is taken from the file name after "agent-".
  EXPECT_EQ(processors[path]->agentID, "x7");
  EXPECT_EQ(eventSummary(bufferLines()[0]), "subagent_usage:x7");
}

TEST_F(ClaudePollTest, StaleAssistantTurnIsFlushedByALaterPoll) {
  std::string path = transcript("a.jsonl");
  platform::Time fakeNow = platform::now();
  // Installs a processor with a hand-moved clock before the first poll, so the poll uses it
  // instead of creating one.
  processors[path] = std::make_unique<claudeTranscriptProcessor>(session.SessionID, false, "",
                                                                 [&] { return fakeNow; });
  writeText(
      path,
      qt::testing::jsonLine(json::map(
          {{"type", "assistant"},
           {"cwd", ws},
           {"timestamp", qt::testing::nowText()},
           {"message", json::map({{"id", "msg1"},
                                  {"content", json::Array{json::map(
                                                  {{"type", "text"}, {"text", "hi"}})}}})}})));
  // The assistant turn is gathered but not yet reported.
  EXPECT_EQ(poll().events, 0);
  fakeNow = platform::addSeconds(fakeNow, 9);
  // At 9 s of age the turn is still held.
  EXPECT_EQ(poll().events, 0);
  fakeNow = platform::addSeconds(fakeNow, 1);
  // At 10 s a poll flushes it, even though no new line arrived.
  EXPECT_EQ(poll().events, 1);
  EXPECT_EQ(eventSummary(bufferLines()[0]), "ai_response:hi");
}

TEST_F(ClaudePollTest, FastForwardSkipsExistingContentOfMatchingTranscripts) {
  std::string known = transcript("known.jsonl"), pending = transcript("pending.jsonl");
  std::string other = transcript("other.jsonl");
  writeText(known, claudePrompt(ws, "old news"));
  writeText(pending, "");
  writeText(other, claudePrompt(root + "/elsewhere", "x"));
  // Saves the current size of each matching transcript as its offset. The empty file and the other
  // workspace's file get no entry at all: one Match entry and one offset in total.
  fastForwardClaudeTranscripts(ws, window);
  auto progress = watch::loadProgress(kClaudeWatcherPaths);
  EXPECT_EQ(progress.Offsets[known], static_cast<int64_t>(readText(known).size()));
  // Neither the empty transcript nor the non-matching one is recorded here, so both are classified
  // on a later poll.
  EXPECT_EQ(progress.Match.size(), 1u);
  EXPECT_EQ(progress.Offsets.size(), 1u);
  writeText(known, claudePrompt(ws, "fresh"), true);
  writeText(pending, claudePrompt(ws, "from the start"));
  // The known file yields only its appended line. The pending one is read from its start.
  EXPECT_EQ(poll().events, 2);
  auto lines = bufferLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(eventSummary(lines[0]), "prompt:fresh");
  EXPECT_EQ(eventSummary(lines[1]), "prompt:from the start");
}

TEST(ClaudeDegradeTracker, Transitions) {
  using Change = ClaudeDegradeTracker::Change;
  const struct {
    int64_t events, bytes;
    Change change;
    bool degraded;
    int64_t quiet;
  } kSteps[] = {
      {0, 100000, Change::kNone, false, 100000},
      {0, 162144, Change::kNone, false, 262144},  // exactly the limit is not above it
      {0, 1, Change::kEntered, true, 262145},
      {0, 50000, Change::kNone, true, 312145},
      {0, 0, Change::kNone, true, 312145},
      {4, 10, Change::kRecovered, false, 0},
      {0, 10, Change::kNone, false, 10},
      {2, 300000, Change::kNone, false, 0},
  };
  // Each update adds bytes to quietBytes while events is zero, and degrades once the sum goes
  // above 262144. For example, 100000 + 162144 = 262144 is not above the limit, but one more byte
  // reaches 262145 and enters. A poll with events resets the sum to zero, and the first such poll
  // while degraded reports kRecovered.
  ClaudeDegradeTracker t;
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    SCOPED_TRACE(i);
    // A poll with events but many bytes only resets the quiet count, as the last step shows.
    EXPECT_EQ(t.update(kSteps[i].events, kSteps[i].bytes), kSteps[i].change);
    EXPECT_EQ(t.degraded, kSteps[i].degraded);
    EXPECT_EQ(t.quietBytes, kSteps[i].quiet);
  }
}

}  // namespace
}  // namespace qt::claude
