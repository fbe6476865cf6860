// Feeds the lines of one input to a single rollout processor, so pending calls and token
// totals carry from line to line, and writes every event it returns.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codex/normalize_codex.h"
#include "pipeline/event.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Prompts record their time in the state directory; keep that out of the real one.
  static std::string dir = [] {
    std::string tmpl = "/tmp/qt-codex-fuzz-XXXXXX";
    const char* made = mkdtemp(tmpl.data());
    return std::string(made ? made : "/tmp");
  }();
  setenv("QUORLIN_STATE_DIR", dir.c_str(), 1);
  unsetenv("QUORLIN_BUFFER_PATH");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  qt::codex::codexRolloutProcessor proc("dev-fuzz");
  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    for (const auto& event : proc.process(line)) {
      if (event.RawPayload.size() > 503 || event.Source != "codex") __builtin_trap();
      auto text = qt::pipeline::marshalEvent(event);
      if (!text) __builtin_trap();
    }
  }
  return 0;
}
