// Redaction on arbitrary bytes and on arbitrary JSON: never crashes, the row prefilters never
// change the result (whether they find their literals themselves or take the scanner's), and JSON
// written by our writer still parses after redaction (also when the input is carried inside a JSON
// string, as a transcript line carries text).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"
#include "pipeline/redact.h"

namespace {

void check(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void checkStaysJson(const std::string& json) {
  std::string out = qt::pipeline::redactBytes(json);
  check(qt::json::parse(out).has_value(), "redaction broke JSON", json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qt::pipeline::redactBytes(in);
  check(qt::pipeline::detail::applyRedactionPatterns(in, true) ==
            qt::pipeline::detail::applyRedactionPatterns(in, false),
        "prefilter changed the result", in);
  check(qt::pipeline::redactBytes(in) ==
            qt::pipeline::detail::applyRedactionPatterns(qt::pipeline::scannerRedact(in), false),
        "the scanner's literals changed the result", in);

  std::string line = "{\"type\":\"user\",\"content\":";
  qt::json::appendQuoted(line, in);
  line += "}";
  checkStaysJson(line);

  if (auto parsed = qt::json::parse(in)) {
    if (auto written = qt::json::write(*parsed)) checkStaysJson(*written);
  }
  return 0;
}
