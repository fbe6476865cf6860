// Reader and writer throughput on the real agent log lines.
#include <benchmark/benchmark.h>

#include "json/reader.h"
#include "json/writer.h"
#include "sample_lines.h"

namespace {

// Each iteration parses every sample line. The byte and item totals are iterations times the
// summed line sizes and the line count.
void BM_JsonParseSamples(benchmark::State& state) {
  auto lines = qt::bench::sampleLines();
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto v = qt::json::parse(l);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * qt::bench::totalBytes(lines)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_JsonParseSamples)->Unit(benchmark::kMillisecond);

// Lines that fail to parse are dropped. bytes is the size of write's output, not of the input
// line.
void BM_JsonWriteSamples(benchmark::State& state) {
  auto lines = qt::bench::sampleLines();
  std::vector<qt::json::Value> values;
  size_t bytes = 0;
  for (const auto& l : lines) {
    auto v = qt::json::parse(l);
    if (!v) continue;
    bytes += qt::json::write(*v)->size();
    values.push_back(std::move(*v));
  }
  // Clearing out instead of recreating it keeps its capacity, so the loop mostly times appendJson
  // rather than buffer growth.
  std::string out;
  for (auto _ : state) {
    for (const auto& v : values) {
      out.clear();
      qt::json::appendJson(out, v);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonWriteSamples)->Unit(benchmark::kMillisecond);

}  // namespace
