// Feeds arbitrary bytes to the JSON reader; whatever it accepts must write and read back stably.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = qt::json::parse(text);
  if (!v) return 0;
  auto written = qt::json::write(*v);
  if (!written) std::abort();  // nothing the reader returns is unwritable
  auto again = qt::json::parse(*written);
  if (!again || !(*again == *v)) std::abort();
  auto rewritten = qt::json::write(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
