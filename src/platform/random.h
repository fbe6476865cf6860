// Bytes from the cryptographically secure random source.
#pragma once

#include <cstddef>

namespace qt::platform {

void randomBytes(unsigned char* out, size_t n);

}  // namespace qt::platform
