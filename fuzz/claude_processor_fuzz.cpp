// Feeds the lines of one input to one transcript processor, state carried from line to line,
// with the clock moved between lines so gathered messages also go stale. The first byte picks
// a main or a subagent transcript.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "claude/normalize_claude_jsonl.h"
#include "pipeline/event.h"

namespace {

void checkEvents(const qt::claude::claudeTranscriptProcessor::Events& events) {
  for (const auto& e : events) {
    if (!qt::pipeline::marshalEvent(e).has_value()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool usageOnly = (data[0] & 1) != 0;
  qt::platform::Time now{1'800'000'000, 0};
  qt::claude::claudeTranscriptProcessor p("dev-fuzz", usageOnly, usageOnly ? "fuzz" : "",
                                          [&now] { return now; });
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    checkEvents(p.process(line));
    now = qt::platform::addSeconds(now, static_cast<double>(line.size() % 16));
    checkEvents(p.flushStale(10));
  }
  checkEvents(p.flushStale(0));
  return 0;
}
