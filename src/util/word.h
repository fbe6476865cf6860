// Several bytes read as one machine word, for tests that look at them all at once.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace qt {

inline constexpr uint64_t kEveryByte = 0x0101010101010101u;  // 0x01 in each of eight bytes
inline constexpr uint64_t kByteTops = kEveryByte * 0x80;     // the top bit of each

// The sizeof(Word) bytes at p as a word whose low byte is p[0], whatever the machine's byte
// order.
template <typename Word>
Word loadLittle(const void* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof w == 8) w = __builtin_bswap64(w);
    if constexpr (sizeof w == 4) w = __builtin_bswap32(w);
  }
  return w;
}

}  // namespace qt
