// The Claude Code watcher's two cost goals: one idle poll of a projects directory holding
// 10,000 transcripts (it runs every 3 seconds all day), and the drain of a 100 MB backlog of
// real-shaped transcript lines into the buffer and a loopback ingest service.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "claude/cmd_claude_watch.h"
#include "json/reader.h"
#include "json/writer.h"
#include "pipeline/signing.h"
#include "platform/fs.h"
#include "sample_lines.h"
#include "support/watch_fixture.h"
#include "watch/workspace.h"

namespace qt {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeText;

// A sandbox with the watcher's environment pointing into a temporary directory.
struct BenchSandbox {
  TempDir tmp;
  std::string root = testing::realDir(tmp);
  std::string ws = root + "/ws";
  ScopedEnv home{"HOME", root + "/home"};
  ScopedEnv config{"CLAUDE_CONFIG_DIR", root + "/claude"};
  ScopedEnv stateDir{"QUORLIN_STATE_DIR", root + "/state"};
  ScopedEnv buffer{"QUORLIN_BUFFER_PATH", std::nullopt};
  ScopedEnv debug{"QUORLIN_DEBUG", std::nullopt};
  state::Session session;

  BenchSandbox() {
    fs::create_directories(ws);
    session.SessionID = "dev-0123456789abcdef";
    session.SessionToken = "QLE-TEST-KEYS";
    session.TaskRoot = ws;
    session.StartedAt = platform::now();
  }
  std::string projects() const { return root + "/claude/projects"; }
  platform::Time window() const { return platform::addSeconds(session.StartedAt, -120); }
};

std::string progressLine(const std::string& cwd) {
  json::Object o = json::map({{"type", "progress"},
                              {"cwd", cwd},
                              {"timestamp", platform::formatRFC3339(platform::now())},
                              {"data", std::string(200, 'p')}});
  return *json::write(json::Value(std::move(o))) + "\n";
}

// 10,000 transcripts in 100 project directories, each already decided and read to its end by
// a first poll; what is measured is the next poll, which finds nothing new.
void BM_IdlePoll10kTranscripts(benchmark::State& st) {
  BenchSandbox box;
  const bool ours = st.range(0) == 1;
  std::string line = progressLine(ours ? box.ws : box.root + "/elsewhere");
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 100; ++f) {
      writeText(box.projects() + "/-p" + std::to_string(d) + "/" + std::to_string(f) + ".jsonl",
                line);
    }
  }
  watch::WatchClient client = watch::makeWatchClient();
  claude::ClaudeProcessorTable table;
  auto first =
      claude::pollClaudeTranscripts(box.session, box.ws, table, box.window(), client, false);
  if (first.events != 0) st.SkipWithError("the quiet lines produced events");
  for (auto _ : st) {
    auto n = claude::pollClaudeTranscripts(box.session, box.ws, table, box.window(), client, false);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_IdlePoll10kTranscripts)
    ->ArgName("workspace")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// The idle poll as the running watcher makes it: 10,000 transcripts in 100 project directories,
// 1,000 of them current (the rest last written a day ago), the workspace a git repository,
// nothing new since the last poll. Arg 1: with change notification and worktree roots cached
// until the git metadata changes (what the watcher does); arg 0: the full walk and a
// `git worktree list` every poll. "git" counts the git children per poll, through a wrapper.
void BM_IdlePollNotified(benchmark::State& st) {
  BenchSandbox box;
  const bool notified = st.range(0) == 1;
  std::string bin = box.root + "/bin", calls = box.root + "/git-calls";
  writeText(bin + "/git", "#!/bin/sh\necho x >> '" + calls + "'\nexec /usr/bin/env " +
                              "PATH=/usr/bin:/bin:/usr/local/bin:/opt/homebrew/bin git \"$@\"\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);
  ScopedEnv path("PATH", bin + ":/usr/bin:/bin:/usr/local/bin:/opt/homebrew/bin");
  if (std::system(("git init -q '" + box.ws + "'").c_str()) != 0) st.SkipWithError("git init");
  std::string line = progressLine(box.ws);
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 100; ++f) {
      std::string file =
          box.projects() + "/-p" + std::to_string(d) + "/" + std::to_string(f) + ".jsonl";
      writeText(file, line);
      if (f >= 10) testing::setMtimeFromNow(file, -86400);
    }
  }
  watch::WatchClient client = watch::makeWatchClient();
  claude::ClaudeProcessorTable table;
  watch::RepoRouting routing;
  watch::ChangeSelector selector;
  auto poll = [&] {
    return notified ? claude::pollClaudeTranscripts(box.session, box.ws, table, box.window(),
                                                    client, false, &routing, &selector)
                    : claude::pollClaudeTranscripts(box.session, box.ws, table, box.window(),
                                                    client, false);
  };
  poll();
  poll();
  auto gitRuns = [&] { return static_cast<double>(testing::readText(calls).size() / 2); };
  double before = gitRuns();
  for (auto _ : st) benchmark::DoNotOptimize(poll());
  st.counters["git"] = (gitRuns() - before) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_IdlePollNotified)
    ->ArgName("notified")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// Copies of the samples, each a transcript of its own, until 100 MB lie waiting; one poll
// drains them all through redaction, the processors, the signed buffer and a loopback server.
// With the argument 1 the poll runs degraded: lines are read, redacted and processed, and the
// events discarded, which separates the cost of delivery from the rest.
void BM_DrainBacklog100MB(benchmark::State& st) {
  BenchSandbox box;
  httplib::Server server;
  server.Post(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  ScopedEnv api("QUORLIN_API_URL", "http://127.0.0.1:" + std::to_string(port));
  (void)pipeline::generateSessionKeypair();
  auto samples = bench::sampleTranscripts(box.ws);
  if (samples.empty()) {
    server.stop();
    serving.join();
    return st.SkipWithError("no sample transcripts under QT_SAMPLES_DIR");
  }
  int64_t total = 0;
  for (int copy = 0; total < 100 * 1000 * 1000; ++copy) {
    for (size_t i = 0; i < samples.size(); ++i) {
      writeText(box.projects() + "/-c" + std::to_string(copy) + "/" + std::to_string(i) + ".jsonl",
                samples[i]);
      total += static_cast<int64_t>(samples[i].size());
    }
  }
  watch::WatchClient client = watch::makeWatchClient();
  int64_t events = 0;
  for (auto _ : st) {
    st.PauseTiming();
    (void)platform::removeFile(claude::claudeWatchProgressPath());
    (void)platform::removeFile(box.root + "/state/buffer.jsonl");
    (void)platform::removeFile(box.root + "/state/diff-hashes.json");
    claude::ClaudeProcessorTable table;
    st.ResumeTiming();
    auto n = claude::pollClaudeTranscripts(box.session, box.ws, table, box.window(), client,
                                           st.range(0) == 1);
    if (n.bytes != total) st.SkipWithError("backlog not drained");
    events += n.events;
  }
  st.SetBytesProcessed(total * st.iterations());
  st.counters["events"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  server.stop();
  serving.join();
}
BENCHMARK(BM_DrainBacklog100MB)
    ->ArgName("degraded")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace qt

namespace qt {
namespace {

// The parts of an idle poll over 10,000 decided transcripts, each alone: 0 the directory walk
// with its status calls, 1 loading and 2 saving the progress record, 3 the worktree listing.
void BM_IdlePollParts(benchmark::State& st) {
  BenchSandbox box;
  std::string line = progressLine(box.ws);
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 100; ++f) {
      testing::writeText(
          box.projects() + "/-p" + std::to_string(d) + "/" + std::to_string(f) + ".jsonl", line);
    }
  }
  watch::WatchClient client = watch::makeWatchClient();
  claude::ClaudeProcessorTable table;
  (void)claude::pollClaudeTranscripts(box.session, box.ws, table, box.window(), client, false);
  auto progress = watch::loadProgress(claude::kClaudeWatcherPaths);
  for (auto _ : st) {
    switch (st.range(0)) {
      case 0:
        benchmark::DoNotOptimize(claude::findClaudeTranscripts(box.window()));
        break;
      case 1:
        benchmark::DoNotOptimize(watch::loadProgress(claude::kClaudeWatcherPaths));
        break;
      case 2:
        benchmark::DoNotOptimize(
            watch::saveWatchProgress(claude::claudeWatchProgressPath(), progress));
        break;
      case 3:
        benchmark::DoNotOptimize(watch::workspaceMatchRoots(box.ws));
        break;
    }
  }
}
BENCHMARK(BM_IdlePollParts)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace
}  // namespace qt
