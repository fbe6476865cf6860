// Redaction throughput on real transcript lines and on text dense with secrets, the scanner's
// creation time, and scrubEvent per event.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "pipeline/redact.h"
#include "sample_lines.h"
#include "scanner/rules.h"
#include "scanner/scanner.h"

namespace {

const std::vector<std::string>& sampleLines() {
  static const std::vector<std::string> lines = qt::bench::sampleLines();
  return lines;
}

// Every positive example of every rule, one per line, as JSON-lines text.
const std::string& secretDenseText() {
  static const std::string text = [] {
    std::string out;
    for (const auto& rule : qt::pipeline::secretScanner()->rules()) {
      for (const auto& example : rule.examples) out += example + "\n";
    }
    return out;
  }();
  return text;
}

// False (the benchmark skipped) when there are no sample lines.
template <typename F>
bool runOverLines(benchmark::State& state, F redact) {
  const auto& lines = sampleLines();
  if (lines.empty()) {
    state.SkipWithError("no sample lines under QT_SAMPLES_DIR");
    return false;
  }
  qt::pipeline::secretScanner();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      benchmark::DoNotOptimize(redact(line));
      bytes += line.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["lines"] = static_cast<double>(lines.size());
  return true;
}

// FNV-1a over the redacted sample lines, each ended by a zero byte.
uint32_t redactedDigest() {
  uint32_t h = 2166136261u;
  for (const std::string& line : sampleLines()) {
    for (unsigned char c : qt::pipeline::redactBytes(line) + '\0') h = (h ^ c) * 16777619u;
  }
  return h;
}

void BM_RedactBytesSampleLines(benchmark::State& state) {
  if (!runOverLines(state, [](const std::string& l) { return qt::pipeline::redactBytes(l); })) {
    return;
  }
  // Speed work must not change what is redacted: the output as recorded for the shared samples
  // (a deliberate change of the rules records the new digest).
  constexpr uint32_t kRecorded = 0x6ccb641d;
  const uint32_t digest = redactedDigest();
  char label[32];
  std::snprintf(label, sizeof label, "digest %08x", static_cast<unsigned>(digest));
  state.SetLabel(label);
  state.counters["as_recorded"] = digest == kRecorded ? 1 : 0;
}
BENCHMARK(BM_RedactBytesSampleLines)->Unit(benchmark::kMillisecond);

void BM_ScannerLayerSampleLines(benchmark::State& state) {
  runOverLines(state, [](const std::string& l) { return qt::pipeline::scannerRedact(l); });
}
BENCHMARK(BM_ScannerLayerSampleLines)->Unit(benchmark::kMillisecond);

void BM_PatternLayerSampleLines(benchmark::State& state) {
  runOverLines(
      state, [](const std::string& l) { return qt::pipeline::detail::applyRedactionPatterns(l); });
}
BENCHMARK(BM_PatternLayerSampleLines)->Unit(benchmark::kMillisecond);

void BM_PatternLayerNoPrefilterSampleLines(benchmark::State& state) {
  runOverLines(state, [](const std::string& l) {
    return qt::pipeline::detail::applyRedactionPatterns(l, false);
  });
}
BENCHMARK(BM_PatternLayerNoPrefilterSampleLines)->Unit(benchmark::kMillisecond);

void BM_RedactBytesSecretDense(benchmark::State& state) {
  const std::string& text = secretDenseText();
  for (auto _ : state) benchmark::DoNotOptimize(qt::pipeline::redactBytes(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactBytesSecretDense)->Unit(benchmark::kMillisecond);

void BM_ScannerLayerSecretDense(benchmark::State& state) {
  const std::string& text = secretDenseText();
  for (auto _ : state) benchmark::DoNotOptimize(qt::pipeline::scannerRedact(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScannerLayerSecretDense)->Unit(benchmark::kMillisecond);

void BM_PatternLayerSecretDense(benchmark::State& state) {
  const std::string& text = secretDenseText();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qt::pipeline::detail::applyRedactionPatterns(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PatternLayerSecretDense)->Unit(benchmark::kMillisecond);

// Every positive example of every rule, each as a transcript line.
const std::vector<std::string>& exampleLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (const auto& rule : qt::pipeline::secretScanner()->rules()) {
      for (const auto& example : rule.examples) {
        std::string line = R"({"type":"user","message":{"content":)";
        qt::json::appendQuoted(line, example);
        out.push_back(line + "}}");
      }
    }
    return out;
  }();
  return lines;
}

void redactEach(benchmark::State& state, const std::vector<std::string>& lines) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      benchmark::DoNotOptimize(qt::pipeline::redactBytes(line));
      bytes += line.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The same secrets one per transcript line, as a backlog full of them arrives.
void BM_RedactBytesSecretDenseLines(benchmark::State& state) { redactEach(state, exampleLines()); }
BENCHMARK(BM_RedactBytesSecretDenseLines)->Unit(benchmark::kMillisecond);

// The sample lines with a line holding one rule example after every 100/n-th of them (n per
// hundred lines; the examples taken in turn): how the cost grows with the secrets in a backlog.
void BM_RedactBytesSecretsPerHundredLines(benchmark::State& state) {
  const auto& samples = sampleLines();
  if (samples.empty()) {
    state.SkipWithError("no sample lines under QT_SAMPLES_DIR");
    return;
  }
  const auto& examples = exampleLines();
  const auto perHundred = static_cast<size_t>(state.range(0));
  std::vector<std::string> lines;
  size_t next = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    lines.push_back(samples[i]);
    if (perHundred > 0 && (i * perHundred) % 100 + perHundred >= 100) {
      lines.push_back(examples[next++ % examples.size()]);
    }
  }
  redactEach(state, lines);
  state.counters["secrets"] = static_cast<double>(next);
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_RedactBytesSecretsPerHundredLines)
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond);

void BM_ScannerCreate(benchmark::State& state) {
  for (auto _ : state) {
    auto rules = qt::scanner::builtinRules();
    auto scanner = qt::scanner::Scanner::create(std::move(*rules));
    benchmark::DoNotOptimize(scanner);
  }
}
BENCHMARK(BM_ScannerCreate)->Unit(benchmark::kMillisecond);

void BM_ScrubEvent(benchmark::State& state) {
  std::vector<qt::pipeline::Event> events;
  for (const std::string& line : sampleLines()) {
    auto parsed = qt::json::parse(line);
    if (!parsed) continue;
    auto e = qt::pipeline::newEvent("tool_use", "dev-0123456789abcdef");
    e.Data = std::move(*parsed);
    e.RawPayload = qt::pipeline::cutPreview(line, 500);
    events.push_back(std::move(e));
  }
  qt::pipeline::secretScanner();
  for (auto _ : state) {
    for (const auto& original : events) {
      auto e = original;
      qt::pipeline::scrubEvent(&e);
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_ScrubEvent)->Unit(benchmark::kMillisecond);

}  // namespace
