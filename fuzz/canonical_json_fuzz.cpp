// Whatever the reader accepts has a canonical form, and the canonical form of that form's
// reading is itself: the service, which reads the line back, hashes the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.h"
#include "pipeline/signing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = qt::json::parse(text);
  if (!v) return 0;
  auto canonical = qt::pipeline::canonicalJSON(*v);
  if (!canonical) std::abort();
  auto again = qt::json::parse(*canonical);
  if (!again) std::abort();
  auto recanonical = qt::pipeline::canonicalJSON(*again);
  if (!recanonical || *recanonical != *canonical) std::abort();
  return 0;
}
