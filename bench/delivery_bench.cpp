// The delivery path's costs: one buffer append with an empty and a 1 GiB buffer (the ratio
// shows whether reading the previous signature depends on the buffer's size), append + post to
// a loopback server over one kept-alive connection, signing one event, and claiming a file diff
// in the de-duplication ledger.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <thread>

#include "pipeline/buffer.h"
#include "pipeline/diff_dedup.h"
#include "pipeline/ingest.h"
#include "pipeline/signing.h"
#include "platform/clock.h"
#include "state/state_dir.h"
#include "support/isolated_state.h"

namespace qt::pipeline {
namespace {

using qt::testing::IsolatedState;

// A typical file-diff event of about 2 kB.
Event diffEvent() {
  Event e = newEvent("file_diff", "dev-0123456789abcdef");
  std::string diff;
  for (int i = 0; i < 40; ++i) diff += "-  old line " + std::to_string(i) + " <tag> & text\n";
  e.Data = json::map({{"path", "src/pipeline/buffer.cpp"},
                      {"diff", diff},
                      {"linesAdded", 12},
                      {"linesRemoved", 3.0},
                      {"tool", "Edit"},
                      {"meta", json::map({{"model", "m-1"}, {"ratio", 0.25}})}});
  e.Actor = aiAssistant();
  e.Provenance = aiProvenance({"tool_use"});
  return e;
}

void appendBench(benchmark::State& state, int64_t prefillBytes) {
  IsolatedState st;
  if (!generateSessionKeypair()) state.SkipWithError("no key");
  std::string path = state::hookBufferPath();
  if (prefillBytes > 0) {
    // A sparse stretch stands in for the old lines; the real last lines follow it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, prefillBytes) != 0) state.SkipWithError("prefill failed");
    ::pwrite(fd, "\n", 1, prefillBytes - 1);
    ::close(fd);
  }
  for (int i = 0; i < 100; ++i) {
    Event e = diffEvent();
    (void)appendEventToLocalBuffer(e);
  }
  for (auto _ : state) {
    Event e = diffEvent();
    if (!appendEventToLocalBuffer(e)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AppendEmptyBuffer(benchmark::State& state) { appendBench(state, 0); }
void BM_Append1GiBBuffer(benchmark::State& state) { appendBench(state, int64_t{1} << 30); }
BENCHMARK(BM_AppendEmptyBuffer)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Append1GiBBuffer)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AppendAndPostKeepAlive(benchmark::State& state) {
  IsolatedState st;
  if (!generateSessionKeypair()) state.SkipWithError("no key");
  httplib::Server server;
  server.set_keep_alive_max_count(1000000);
  server.Post(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  st.env().set("QUORLIN_API_URL", "http://127.0.0.1:" + std::to_string(port));
  HttpClient client = newWatcherIngestClient();
  for (auto _ : state) {
    Event e = diffEvent();
    if (!appendEventToLocalBuffer(e)) state.SkipWithError("append failed");
    if (!ingestEventWithClient(client, "QLE-ABCD-2345", e)) state.SkipWithError("post failed");
  }
  state.SetItemsProcessed(state.iterations());
  server.stop();
  thread.join();
}
BENCHMARK(BM_AppendAndPostKeepAlive)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One new file diff claimed while the window already holds claims for range(0) other paths (a
// backlog of edits across a large repository is drained within the window): every claim
// rewrites the ledger.
void BM_ClaimFileDiff(benchmark::State& state) {
  IsolatedState st;
  const int64_t paths = state.range(0);
  const int64_t now = platform::now().unixMillis();
  const std::string hash(64, 'a');
  auto path = [](int64_t i) {
    return "src/module" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".cpp";
  };
  for (int64_t i = 0; i < paths; ++i) claimFileDiffAt(path(i), hash, now);
  int64_t n = 0;
  for (auto _ : state) {
    // A new content for a path already claimed, so every claim is taken and saved.
    if (!claimFileDiffAt(path(n % paths), hash + std::to_string(n), now)) {
      state.SkipWithError("a new content was taken for a repeat");
    }
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClaimFileDiff)->Arg(10)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);

void BM_CanonicalJSON(benchmark::State& state) {
  Event e = diffEvent();
  for (auto _ : state) benchmark::DoNotOptimize(canonicalJSON(e.Data));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CanonicalJSON)->Unit(benchmark::kMicrosecond);

// signEvent includes the canonical form of the payload and its hash.
void BM_SignEvent(benchmark::State& state) {
  Event e = diffEvent();
  PrivateKey key = platform::ed25519FromSeed(platform::ed25519RandomSeed());
  std::string prev(128, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(signEvent(prev, key, e));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qt::pipeline
