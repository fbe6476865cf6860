// Writing text to a standard stream at once: one write call, then a flush, so that lines of
// concurrent tasks never mix and prompts appear in order across both streams.
#pragma once

#include <cstdio>
#include <string_view>

namespace qt::platform {

inline void writeStream(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

inline void writeOut(std::string_view text) { writeStream(stdout, text); }
inline void writeErr(std::string_view text) { writeStream(stderr, text); }

}  // namespace qt::platform
