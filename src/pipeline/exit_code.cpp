#include "pipeline/exit_code.h"

#include <re2/re2.h>

#include <charconv>

namespace qt::pipeline {

namespace {

// Compiled once and only read afterwards, so every processor may share it. Never destroyed:
// the process may end while a watcher thread still runs.
const re2::RE2& exitCodePattern() {
  static const re2::RE2* const kPattern =
      new re2::RE2(R"((?i)(?:exited with code|exit code:?)\s*(\d+))");
  return *kPattern;
}

}  // namespace

std::optional<int64_t> exitCodeInText(std::string_view text) {
  re2::StringPiece digits;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), exitCodePattern(),
                              &digits)) {
    return std::nullopt;
  }
  int64_t code = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, code);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return code;
}

}  // namespace qt::pipeline
