// Small text helpers shared by every layer: ASCII white space, trimming and letter case.
#pragma once

#include <string_view>

namespace qt {

// Space, tab, line feed, carriage return, vertical tab and form feed.
constexpr bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// An ASCII letter, digit or "_": a byte of a word, as a regular expression's "\w" and "\b" read it.
constexpr bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// c with an ASCII capital letter made small; every other byte as it is.
constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// s without the ASCII white space at its ends.
constexpr std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace qt
