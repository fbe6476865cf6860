// Throughput of the transcript processor over the real sample transcripts (main and subagent
// files, each through its own processor as the tailing creates them), against reading the same
// lines as JSON alone.
#include <benchmark/benchmark.h>

#include "claude/normalize_claude_jsonl.h"
#include "json/reader.h"
#include "support/claude_samples.h"

namespace {

const std::vector<qt::testing::SampleTranscript>& samples() {
  static const auto* kSamples =
      new std::vector<qt::testing::SampleTranscript>(qt::testing::loadClaudeSamples());
  return *kSamples;
}

void setCounters(benchmark::State& state) {
  int64_t lines = 0, bytes = 0;
  for (const auto& t : samples()) {
    lines += static_cast<int64_t>(t.lines.size());
    bytes += static_cast<int64_t>(t.bytes);
  }
  state.SetItemsProcessed(state.iterations() * lines);  // items/s = lines/s
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_ClaudeProcessorSamples(benchmark::State& state) {
  if (samples().empty()) state.SkipWithError("no samples under QT_SAMPLES_DIR");
  for (auto _ : state) {
    size_t events = 0;
    for (const auto& t : samples()) {
      qt::claude::claudeTranscriptProcessor p("dev-0123456789abcdef", t.sidechain, t.agentID);
      for (const auto& line : t.lines) events += p.process(line).size();
      events += p.flushStale(0).size();
    }
    benchmark::DoNotOptimize(events);
  }
  setCounters(state);
}
BENCHMARK(BM_ClaudeProcessorSamples)->Unit(benchmark::kMillisecond);

// The JSON reading alone, for the ratio.
void BM_ClaudeSamplesParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : samples()) {
      for (const auto& line : t.lines) benchmark::DoNotOptimize(qt::json::parse(line));
    }
  }
  setCounters(state);
}
BENCHMARK(BM_ClaudeSamplesParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
