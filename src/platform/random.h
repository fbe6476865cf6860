// Bytes from the cryptographically secure random source.
#pragma once

#include <cstddef>

namespace qt::platform {

void randomBytes(unsigned char* out, size_t n);

// The same source for identifiers, served from a small per-thread pool: one system call per
// few hundred identifiers instead of one each. Not for keys (the pool sits in memory until it
// is handed out). A forked child drops the pool it inherited, so parent and child never hand
// out the same bytes.
void identifierBytes(unsigned char* out, size_t n);

}  // namespace qt::platform
