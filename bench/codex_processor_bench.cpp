// Throughput of the rollout processor over the real sample rollouts (lines/s and bytes/s),
// and over one large tool output line.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "codex/normalize_codex.h"
#include "support/codex_samples.h"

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

const std::vector<std::vector<std::string>>& sampleRollouts() {
  static const auto rollouts = [] {
    std::vector<std::vector<std::string>> all;
    for (const auto& file : qt::testsupport::codexRolloutFiles()) {
      all.push_back(qt::testsupport::readTrimmedLines(file));
    }
    return all;
  }();
  return rollouts;
}

void BM_CodexProcessSamples(benchmark::State& state) {
  useScratchStateDir();
  const auto& rollouts = sampleRollouts();
  int64_t lines = 0;
  int64_t bytes = 0;
  for (const auto& rollout : rollouts) {
    lines += static_cast<int64_t>(rollout.size());
    for (const auto& line : rollout) bytes += static_cast<int64_t>(line.size());
  }
  for (auto _ : state) {
    for (const auto& rollout : rollouts) {
      qt::codex::codexRolloutProcessor proc("dev-0123456789abcdef");
      for (const auto& line : rollout) benchmark::DoNotOptimize(proc.process(line));
    }
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetBytesProcessed(state.iterations() * bytes);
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

}  // namespace
