// Small UTF-8 helpers shared by the JSON reader and writer.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/word.h"

namespace qt::json {

// How many of the eight bytes at p come before the first that is a control character, a byte
// of a multi-byte sequence or one of the given ASCII bytes (8 when none is): the plain stretch
// of a string that reads as it stands.
template <unsigned char... Ascii>
inline int plainBytesOfEight(const char* p) {
  const auto w = loadLittle<uint64_t>(p);
  // Each term sets the top bit of the first byte (from p on) that it looks for: v - 0x0101...
  // borrows into a byte's top bit first at a zero byte, w - 0x2020... at a byte below 0x20, and
  // only bytes after such a one can be marked by a borrow they did not cause.
  uint64_t stop = (w & kByteTops) | ((w - kEveryByte * 0x20) & ~w & kByteTops);
  ((stop |= ((w ^ (kEveryByte * Ascii)) - kEveryByte) & ~(w ^ (kEveryByte * Ascii)) & kByteTops),
   ...);
  return stop == 0 ? 8 : std::countr_zero(stop) / 8;
}

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when the bytes there do
// not form one (stray continuation, overlong form, surrogate, beyond U+10FFFF, truncated).
inline size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 ||
        (b(i + 3) & 0xC0) != 0x80)
      return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

inline void appendCodepoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

}  // namespace qt::json
