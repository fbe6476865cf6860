// A same-length view of JSON text in which every string escape sequence (\n, \", \\, \uXXXX, ...)
// is blanked to white space, except that its last byte shows the character it stands for when
// that is white space or printable ASCII other than a quote or backslash. Redaction matches on
// the view and replaces in the original text, so a match never starts, ends or leaves a fragment
// inside an escape, and a word after an escaped line feed starts at a word boundary. Text escaped
// twice or more (JSON inside a JSON string, and so on) is read the same way: "\\n" and "\\\\n"
// show a line feed, "\\\"" a blank. The vertical lines that tools draw tables with (│, ┃, ║)
// are read the same way too, as a "|".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qt::pipeline {

class EscapeView {
 public:
  // text must outlive the view.
  explicit EscapeView(std::string_view text);

  // The blanked text; the input itself when it holds no escape.
  std::string_view view() const { return blanked_.empty() ? text_ : std::string_view(blanked_); }
  bool hasEscapes() const { return !escapes_.empty(); }
  // [start, end) widened so that neither end lies strictly inside an escape sequence.
  std::pair<size_t, size_t> widen(size_t start, size_t end) const;

 private:
  // The escape whose interior holds pos, or nullptr.
  const std::pair<size_t, size_t>* escapeAround(size_t pos) const;

  std::string_view text_;
  std::string blanked_;
  std::vector<std::pair<size_t, size_t>> escapes_;  // [start, end), ascending
};

}  // namespace qt::pipeline
