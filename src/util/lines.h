// Splitting text into lines.
#pragma once

#include <string_view>
#include <vector>

namespace qt {

// The pieces of text between line feeds: "a\nb" gives {"a", "b"}, "a\n" gives {"a", ""}, ""
// gives {""}. Carriage returns are kept.
inline std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace qt
