#include "platform/random.h"

#include <sodium.h>

#include <cstdlib>

namespace qt::platform {

void randomBytes(unsigned char* out, size_t n) {
  // sodium_init is idempotent and thread-safe; it fails only when no entropy source exists.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(out, n);
}

}  // namespace qt::platform
