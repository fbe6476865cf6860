#include "pipeline/escape_view.h"

#include <algorithm>
#include <cstring>

namespace qt::pipeline {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of the escape sequence starting at the backslash at pos, or 0 when there is none.
size_t escapeLength(std::string_view text, size_t pos) {
  if (pos + 1 >= text.size()) return 0;
  switch (text[pos + 1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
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

}  // namespace

EscapeView::EscapeView(std::string_view text) : text_(text) {
  size_t pos = text.find('\\');
  if (pos == std::string_view::npos) return;
  for (; pos < text.size(); ++pos) {
    if (text[pos] != '\\') continue;
    size_t len = escapeLength(text, pos);
    if (len == 0) continue;
    if (blanked_.empty()) blanked_.assign(text);
    // An escaped line break stays a line break, so line-anchored rules see a line start.
    char last = text[pos + 1] == 'n' ? '\n' : text[pos + 1] == 'r' ? '\r' : ' ';
    std::memset(&blanked_[pos], ' ', len - 1);
    blanked_[pos + len - 1] = last;
    escapes_.emplace_back(pos, pos + len);
    pos += len - 1;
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
