// Writing the interactive commands' text to standard output or error at once.
#pragma once

#include <cstdio>
#include <string_view>

namespace qt::cli {

// Writes and flushes, so that prompts and lines appear in order across both streams.
inline void writeStream(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

inline void out(std::string_view text) { writeStream(stdout, text); }
inline void err(std::string_view text) { writeStream(stderr, text); }

}  // namespace qt::cli
