#include "pipeline/escape_view.h"

#include <algorithm>
#include <cstring>

namespace qt::pipeline {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of the one-level escape sequence starting at the backslash at pos, or 0 when there is
// none.
size_t simpleEscapeLength(std::string_view text, size_t pos) {
  if (pos + 1 >= text.size()) return 0;
  switch (text[pos + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'u':
      if (pos + 6 > text.size()) return 0;
      for (size_t i = pos + 2; i < pos + 6; ++i) {
        if (!isHex(text[i])) return 0;
      }
      return 6;
    default:
      return 0;
  }
}

// Length of the escape sequence starting at the backslash at pos, or 0 when there is none. Text
// that was itself JSON (a JSON file read by the agent, a JSON string inside it) arrives escaped
// once more for each level: every level doubles the backslashes before an escape letter ("\n",
// "\\\\n", "\\u0026"), so a run of backslashes and the letter after it are one character of
// the innermost text, whatever the depth. A quote after an even run is not escaped: the run is
// literal backslashes and the quote ends its string, so it stays apart.
size_t escapeLength(std::string_view text, size_t pos) {
  size_t run = 0;
  while (pos + run < text.size() && text[pos + run] == '\\') ++run;
  if (run == 1) return simpleEscapeLength(text, pos);
  if (pos + run >= text.size()) return run;
  switch (text[pos + run]) {
    case '"':
      return run % 2 == 1 ? run + 1 : run;
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case '/':
      return run + 1;
    case 'u': {
      const size_t len = simpleEscapeLength(text, pos + run - 1);
      return len == 6 ? run + 5 : run;
    }
    default:
      return run;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// What the last byte of an escape shows in the view: the character it stands for when that is
// white space or printable ASCII other than a quote or backslash (so "\u0026" still reads as
// "&" and an escaped line feed as a line break), else a space. Quotes and backslashes stay blank,
// so a match never ends a JSON string early.
char shownAs(std::string_view escape) {
  size_t run = 0;
  while (run < escape.size() && escape[run] == '\\') ++run;
  if (run == escape.size()) return ' ';  // literal backslashes
  switch (escape[run]) {
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'f':
      return '\f';
    case '/':
      return '/';
    case 'u':
      break;
    default:
      return ' ';
  }
  const std::string_view hex = escape.substr(run + 1, 4);
  if (hex == "2502" || hex == "2503" || hex == "2551") return '|';  // a table's column rule
  if (hex[0] != '0' || hex[1] != '0') return ' ';
  int v = hexValue(hex[2]) * 16 + hexValue(hex[3]);
  if (v == '"' || v == '\\') return ' ';
  if (v >= 0x20 && v < 0x7f) return static_cast<char>(v);
  return (v == '\n' || v == '\r' || v == '\t' || v == '\f') ? static_cast<char>(v) : ' ';
}

// The length of a box-drawing vertical line at pos (│, ┃ or ║: command-line tools draw their
// tables' columns with them), or 0.
size_t columnRuleLength(std::string_view text, size_t pos) {
  if (pos + 3 > text.size() || text[pos] != '\xE2') return 0;
  const auto b1 = static_cast<unsigned char>(text[pos + 1]);
  const auto b2 = static_cast<unsigned char>(text[pos + 2]);
  return (b1 == 0x94 && (b2 == 0x82 || b2 == 0x83)) || (b1 == 0x95 && b2 == 0x91) ? 3 : 0;
}

}  // namespace

EscapeView::EscapeView(std::string_view text) : text_(text) {
  for (size_t pos = text.find('\\'); pos != std::string_view::npos; pos = text.find('\\', pos)) {
    size_t len = escapeLength(text, pos);
    if (len == 0) {
      ++pos;
      continue;
    }
    if (blanked_.empty()) {
      blanked_.assign(text);
      escapes_.reserve(64);
    }
    std::memset(&blanked_[pos], ' ', len - 1);
    blanked_[pos + len - 1] = shownAs(text.substr(pos, len));
    escapes_.emplace_back(pos, pos + len);
    pos += len;
  }
  // A table's column rule reads as the "|" of a Markdown table, so a value in a column beside
  // its name reads as given to it. Like an escape, it is one character of the text.
  const size_t escapes = escapes_.size();
  for (size_t pos = text.find('\xE2'); pos != std::string_view::npos;
       pos = text.find('\xE2', pos + 1)) {
    const size_t len = columnRuleLength(text, pos);
    if (len == 0) continue;
    if (blanked_.empty()) blanked_.assign(text);
    blanked_[pos] = ' ';
    blanked_[pos + 1] = ' ';
    blanked_[pos + 2] = '|';
    escapes_.emplace_back(pos, pos + len);
  }
  if (escapes_.size() > escapes && escapes > 0) {
    std::inplace_merge(escapes_.begin(), escapes_.begin() + static_cast<std::ptrdiff_t>(escapes),
                       escapes_.end());
  }
}

const std::pair<size_t, size_t>* EscapeView::escapeAround(size_t pos) const {
  auto it = std::upper_bound(escapes_.begin(), escapes_.end(), pos,
                             [](size_t p, const auto& e) { return p < e.first; });
  if (it == escapes_.begin()) return nullptr;
  --it;
  return (it->first < pos && pos < it->second) ? &*it : nullptr;
}

std::pair<size_t, size_t> EscapeView::widen(size_t start, size_t end) const {
  if (escapes_.empty()) return {start, end};
  if (const auto* e = escapeAround(start)) start = e->first;
  if (const auto* e = escapeAround(end)) end = e->second;
  return {start, end};
}

}  // namespace qt::pipeline
