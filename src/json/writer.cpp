#include "json/writer.h"

#include "json/utf8.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace qt::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes copied as they are inside a string.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c)
      plain[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr PlainTable kPlain;

void writeIndent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

bool appendValue(std::string& out, const Value& v, bool indented, int depth) {
  switch (v.type()) {
    case Type::kNull:
      out += "null";
      return true;
    case Type::kBool:
      out += v.boolValue() ? "true" : "false";
      return true;
    case Type::kInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.intValue());
      out.append(buf, r.ptr);
      return true;
    }
    case Type::kDouble:
      return appendDouble(out, v.doubleValue());
    case Type::kString:
      appendQuoted(out, v.stringValue());
      return true;
    case Type::kArray: {
      const Array& a = v.arrayValue();
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        if (indented) writeIndent(out, depth + 1);
        if (!appendValue(out, a[i], indented, depth + 1)) return false;
      }
      if (indented && !a.empty()) writeIndent(out, depth);
      out.push_back(']');
      return true;
    }
    case Type::kObject: {
      const Object& o = v.objectValue();
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : o) {
        if (!first) out.push_back(',');
        first = false;
        if (indented) writeIndent(out, depth + 1);
        appendQuoted(out, key);
        out.push_back(':');
        if (indented) out.push_back(' ');
        if (!appendValue(out, member, indented, depth + 1)) return false;
      }
      if (indented && !o.empty()) writeIndent(out, depth);
      out.push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t start = i;
    while (i < n && kPlain.plain[static_cast<unsigned char>(s[i])]) ++i;
    if (i > start) out.append(s.data() + start, i - start);
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      ++i;
      continue;
    }
    size_t len = utf8SequenceLength(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out.push_back('"');
}

bool appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  double a = std::fabs(d);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return true;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // to_chars writes at least two exponent digits ("1e-07"); the short form drops the zero.
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = text.find('e');
  out.append(text.substr(0, e + 2));  // mantissa, 'e' and sign
  std::string_view digits = text.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out.append(digits);
  return true;
}

bool appendJson(std::string& out, const Value& value) { return appendValue(out, value, false, 0); }

Result<std::string> write(const Value& value) {
  std::string out;
  if (!appendValue(out, value, false, 0)) {
    return Error(ErrorKind::kInvalidArgument, "json: unsupported value: NaN or infinity");
  }
  return out;
}

Result<std::string> writeIndented(const Value& value) {
  std::string out;
  if (!appendValue(out, value, true, 0)) {
    return Error(ErrorKind::kInvalidArgument, "json: unsupported value: NaN or infinity");
  }
  return out;
}

}  // namespace qt::json
