#include "platform/random.h"

#include <pthread.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qt::platform {

void randomBytes(unsigned char* out, size_t n) {
  // sodium_init is idempotent and thread-safe; it fails only when no entropy source exists.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(out, n);
}

namespace {

// Bumped in a forked child: a pool filled under an older count came from the parent.
std::atomic<unsigned> gForks{0};

struct Pool {
  unsigned char bytes[4096];
  size_t used = sizeof bytes;
  unsigned forks = 0;
};

}  // namespace

void identifierBytes(unsigned char* out, size_t n) {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1); }); });
  thread_local Pool pool;
  unsigned forks = gForks.load(std::memory_order_relaxed);
  if (pool.forks != forks) {
    pool.used = sizeof pool.bytes;
    pool.forks = forks;
  }
  if (n > sizeof pool.bytes) return randomBytes(out, n);
  if (sizeof pool.bytes - pool.used < n) {
    randomBytes(pool.bytes, sizeof pool.bytes);
    pool.used = 0;
  }
  std::memcpy(out, pool.bytes + pool.used, n);
  // Handed out once: the copy left in the pool is cleared.
  sodium_memzero(pool.bytes + pool.used, n);
  pool.used += n;
}

}  // namespace qt::platform
