// Throughput of the rollout processor over the real sample rollouts (lines/s and bytes/s),
// and over one large tool output line.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "codex/normalize_codex.h"
#include "sample_lines.h"

namespace {

// Prompts record their time in the state directory; keep that out of the real one.
void useScratchStateDir() {
  static const bool done = [] {
    std::string tmpl = "/tmp/qt-codex-bench-XXXXXX";
    if (const char* dir = mkdtemp(tmpl.data())) setenv("QUORLIN_STATE_DIR", dir, 1);
    unsetenv("QUORLIN_BUFFER_PATH");
    return true;
  }();
  (void)done;
}

void BM_CodexProcessSamples(benchmark::State& state) {
  useScratchStateDir();
  // One processor over every rollout, as one watcher would see them; call ids do not collide.
  static const std::vector<std::string> lines = qt::bench::sampleLines("codex");
  for (auto _ : state) {
    qt::codex::codexRolloutProcessor proc("dev-0123456789abcdef");
    for (const auto& line : lines) benchmark::DoNotOptimize(proc.process(line));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(qt::bench::totalBytes(lines)));
}
BENCHMARK(BM_CodexProcessSamples)->Unit(benchmark::kMillisecond);

void BM_CodexProcessLargeOutput(benchmark::State& state) {
  useScratchStateDir();
  const std::string call =
      R"({"timestamp":"2026-02-23T12:40:23.000Z","type":"response_item","payload":{"type":"function_call","name":"exec_command","call_id":"c","arguments":"{\"cmd\":\"cat log\"}"}})";
  const std::string output =
      R"({"timestamp":"2026-02-23T12:40:24.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":"Exit code: 0\nOutput:\n)" +
      std::string(static_cast<size_t>(state.range(0)), 'x') + "\"}}";
  qt::codex::codexRolloutProcessor proc("dev-0123456789abcdef");
  for (auto _ : state) {
    proc.process(call);
    benchmark::DoNotOptimize(proc.process(output));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(call.size() + output.size()));
}
BENCHMARK(BM_CodexProcessLargeOutput)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The file write each prompt costs (a .tmp sibling and a rename).
void BM_CodexSaveLastPromptTs(benchmark::State& state) {
  useScratchStateDir();
  for (auto _ : state) qt::codex::saveLastPromptTs();
}
BENCHMARK(BM_CodexSaveLastPromptTs);

}  // namespace
