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
// that was itself JSON (a JSON file read by the agent) arrives escaped twice: an escaped
// backslash followed by an escape letter ("\\n", "\\u0026") or by a whole escape ("\\\"")
// is one character of the inner text, so it is taken as one sequence.
size_t escapeLength(std::string_view text, size_t pos) {
  size_t len = simpleEscapeLength(text, pos);
  if (len != 2 || text[pos + 1] != '\\' || pos + 2 >= text.size()) return len;
  if (text[pos + 2] == '\\') {
    size_t inner = simpleEscapeLength(text, pos + 2);
    return inner == 2 && (text[pos + 3] == '"' || text[pos + 3] == '\\') ? 4 : 2;
  }
  if (text[pos + 2] == '"') return 2;  // a backslash that ends its string: the quote stays apart
  std::string_view rest = text.substr(pos + 1);
  size_t inner = simpleEscapeLength(rest, 0);
  return inner > 0 ? inner + 1 : 2;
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
  if (escape.size() > 2 && escape[1] == '\\') {
    escape.remove_prefix(1);  // twice escaped: the inner escape decides
    if (escape[1] == '\\') return ' ';
  }
  char c = escape[1];
  switch (c) {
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
  if (escape[2] != '0' || escape[3] != '0') return ' ';
  int v = hexValue(escape[4]) * 16 + hexValue(escape[5]);
  if (v == '"' || v == '\\') return ' ';
  if (v >= 0x20 && v < 0x7f) return static_cast<char>(v);
  return (v == '\n' || v == '\r' || v == '\t' || v == '\f') ? static_cast<char>(v) : ' ';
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
