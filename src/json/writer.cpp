/*
 * Serializes a Value to JSON text, either compact or indented two spaces per level. appendValue
 * walks nested containers with an explicit stack of frames and writes scalars through
 * appendScalar. Strings go through appendQuoted, which copies plain runs and escapes the rest.
 * Doubles go through appendDouble, which rejects NaN and infinity. That rejection is the only
 * failure, and write and writeIndented turn it into an Error.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "json/utf8.h"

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

// Example: depth 2 writes a newline followed by four spaces.
void writeIndent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Writes a scalar; false for a number that cannot be written.
bool appendScalar(std::string& out, const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      out += "null";
      return true;
    case Type::kBool:
      out += v.boolValue() ? "true" : "false";
      return true;
    case Type::kInt: {
      // 24 bytes hold the longest int64 text, "-9223372036854775808", which is 20 characters.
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
    default:
      // Arrays and objects are handled by appendValue and never reach this switch.
      return false;
  }
}

// One open container while writing: the container and the index of its next element.
struct Frame {
  const Value* container;
  size_t next;
};

// Iterative, so that deeply nested values cannot overflow a small thread stack.
bool appendValue(std::string& out, const Value& root, bool indented) {
  std::vector<Frame> stack;
  const Value* v = &root;
  for (;;) {
    if (v != nullptr) {
      if (v->isArray() || v->isObject()) {
        out.push_back(v->isArray() ? '[' : '{');
        // The container is opened here; its elements are written on later passes, driven by its
        // frame.
        stack.push_back({v, 0});
      } else if (!appendScalar(out, *v)) {
        return false;
      }
      v = nullptr;
    }
    if (stack.empty()) return true;
    Frame& f = stack.back();
    const bool isArray = f.container->isArray();
    const size_t size =
        isArray ? f.container->arrayValue().size() : f.container->objectValue().size();
    const int depth = static_cast<int>(stack.size());
    // Every element is written. An empty container closes on the same line, so it reads "[]" or
    // "{}" even when indented, while an indented [1] yields "[\n  1\n]".
    if (f.next == size) {
      if (indented && size > 0) writeIndent(out, depth - 1);
      out.push_back(isArray ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    if (indented) writeIndent(out, depth);
    if (isArray) {
      v = &f.container->arrayValue()[f.next];
    } else {
      const auto& member = f.container->objectValue().members()[f.next];
      appendQuoted(out, member.first);
      out.push_back(':');
      if (indented) out.push_back(' ');
      v = &member.second;
    }
    // Advanced before the next pass pushes a frame, because that push can move the vector and
    // leave f dangling.
    ++f.next;
  }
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
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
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
      // Each byte that starts no valid sequence becomes one escaped U+FFFD.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029, the bytes E2 80 A8 and E2 80 A9, are written as escapes; every other
    // valid sequence is copied unchanged.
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
  // Zero and magnitudes from 1e-6 up to below 1e21 use fixed notation with the shortest round-trip
  // digits: 0.5 gives "0.5" and 100.0 gives "100".
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return true;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // to_chars writes at least two exponent digits ("1e-07"); the short form drops the zero.
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = text.find('e');
  // Example: 1e-7 comes out of to_chars as "1e-07" and is written as "1e-7"; 1e21 stays "1e+21".
  out.append(text.substr(0, e + 2));  // mantissa, 'e' and sign
  std::string_view digits = text.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out.append(digits);
  return true;
}

// Appends compact output to an existing buffer and returns false for NaN or infinity; anything
// written before that failure stays in out.
bool appendJson(std::string& out, const Value& value) { return appendValue(out, value, false); }

Result<std::string> write(const Value& value) {
  std::string out;
  if (!appendValue(out, value, false)) {
    return Error(ErrorKind::kInvalidArgument, "json: unsupported value: NaN or infinity");
  }
  return out;
}

Result<std::string> writeIndented(const Value& value) {
  std::string out;
  if (!appendValue(out, value, true)) {
    return Error(ErrorKind::kInvalidArgument, "json: unsupported value: NaN or infinity");
  }
  return out;
}

}  // namespace qt::json
