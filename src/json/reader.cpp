/*
 * Parses JSON text into a Value with an explicit stack of open containers instead of recursion.
 * Parser::run alternates between reading one value and handing finished values up to the frame on
 * top of the stack. A container that closes becomes a value and is handed up in turn. The string,
 * number, literal and key helpers advance pos_ and report failure through error_, which run wraps
 * with the current offset into an Error. Strings take a fast path eight bytes at a time before
 * falling back to a per-byte table.
 */
#include "json/reader.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json/utf8.h"

namespace qt::json {

namespace {

// Bytes that end a plain run inside a string: the quote, the backslash, control characters
// and the start of any multi-byte sequence.
struct StringStops {
  // stop[c] is true when byte c must end the plain run: '"' (0x22) and 0x1F are stops, while 'a'
  // (0x61) is not.
  bool stop[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 256; ++c) stop[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
  }
};
constexpr StringStops kStops;

// One open container: array collects elements, members collects key/value pairs, and key holds the
// key read for the member whose value is being parsed.
struct Frame {
  bool isObject = false;
  Array array;
  std::vector<Object::Member> members;
  std::string key;
};

class Parser {
 public:
  // Only views the text, so the text must outlive the parser; parse() builds and runs it in a
  // single call.
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> run();

 private:
  // Uses pos_ at the moment of failure, so the offset points at where the failing helper stopped.
  Error fail(std::string_view what) const {
    return Error(ErrorKind::kParse,
                 "json: " + std::string(what) + " at offset " + std::to_string(pos_));
  }
  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      // Only the four JSON whitespace bytes count; any other byte, a form feed included, ends the
      // skip.
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }
  bool parseString(std::string& out);
  bool parseHex4(uint32_t& out);
  bool parseNumber(Value& out);
  bool parseLiteral(std::string_view word);
  bool parseKey(Frame& frame);

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

bool Parser::parseHex4(uint32_t& out) {
  // pos_ never exceeds s_.size(), so the subtraction cannot wrap; with fewer than four bytes left
  // it fails without moving pos_.
  if (s_.size() - pos_ < 4) return false;
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = s_[pos_ + k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<uint32_t>(c - 'A' + 10);
    else
      return false;
  }
  // pos_ advances only after all four digits check out, so a failed escape leaves pos_ on its
  // first digit. Example: "00e9" gives 0xE9.
  pos_ += 4;
  out = v;
  return true;
}

// Called with pos_ on the opening quote.
bool Parser::parseString(std::string& out) {
  ++pos_;
  const size_t n = s_.size();
  for (;;) {
    size_t start = pos_;
    // Each eight-byte word adds its plain prefix; a prefix shorter than 8 means a quote,
    // backslash, control or high byte lies inside it. The byte loop below covers the final bytes
    // when fewer than eight remain.
    while (n - pos_ >= 8) {
      int plain = plainBytesOfEight<'"', '\\'>(s_.data() + pos_);
      pos_ += static_cast<size_t>(plain);
      if (plain < 8) break;
    }
    while (pos_ < n && !kStops.stop[static_cast<unsigned char>(s_[pos_])]) ++pos_;
    // The run is appended before the stop byte is examined, even when the run is empty.
    out.append(s_.data() + start, pos_ - start);
    if (pos_ >= n) {
      error_ = "unterminated string";
      return false;
    }
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      error_ = "control character in string";
      return false;
    }
    if (c >= 0x80) {
      size_t len = utf8SequenceLength(s_, pos_);
      // A byte that starts no valid sequence becomes one U+FFFD and only that byte is skipped, so
      // the byte after it is examined afresh.
      if (len == 0) {
        out.append(kReplacementChar);
        ++pos_;
      } else {
        out.append(s_.data() + pos_, len);
        pos_ += len;
      }
      continue;
    }
    // Escape sequence.
    ++pos_;
    if (pos_ >= n) {
      error_ = "unterminated string";
      return false;
    }
    char e = s_[pos_++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t cp;
        if (!parseHex4(cp)) {
          error_ = "invalid \\u escape";
          return false;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate counts only when a low surrogate escape follows at once.
          uint32_t low = 0;
          size_t save = pos_;
          if (pos_ + 1 < n && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            pos_ += 2;
            if (parseHex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
              appendCodepoint(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
              break;
            }
          }
          // Rewinding leaves a following escape that is not a low surrogate to be decoded on its
          // own on the next pass.
          pos_ = save;
          out.append(kReplacementChar);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          // A low surrogate with no high surrogate before it also becomes U+FFFD.
          out.append(kReplacementChar);
        } else {
          appendCodepoint(out, cp);
        }
        break;
      }
      default:
        error_ = "invalid escape";
        return false;
    }
  }
}

bool Parser::parseNumber(Value& out) {
  const size_t start = pos_;
  const size_t n = s_.size();
  auto digits = [&] {
    size_t d = pos_;
    while (pos_ < n && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ - d;
  };
  // Grammar: optional minus, then a single 0 or one or more digits. "01" stops after the 0 and
  // leaves "1" for run to reject as an unexpected next byte.
  if (pos_ < n && s_[pos_] == '-') ++pos_;
  if (pos_ < n && s_[pos_] == '0') {
    ++pos_;
  } else if (digits() == 0) {
    error_ = "invalid number";
    return false;
  }
  if (pos_ < n && s_[pos_] == '.') {
    ++pos_;
    if (digits() == 0) {
      error_ = "invalid number";
      return false;
    }
  }
  if (pos_ < n && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (digits() == 0) {
      error_ = "invalid number";
      return false;
    }
  }
  // The token is copied so strtod sees a terminator at its end; the view itself runs on into the
  // rest of the text.
  std::string token(s_.substr(start, pos_ - start));
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(token.c_str(), &end);
  // Only overflow to infinity is rejected; a tiny value that underflows is kept. Every number
  // becomes a double, so "3" yields 3.0.
  if (std::isinf(d)) {
    error_ = "number out of range";
    return false;
  }
  out = Value(d);
  return true;
}

bool Parser::parseLiteral(std::string_view word) {
  // substr clamps at the end of the text, so a truncated "tru" compares unequal. Only the prefix
  // is checked: "trueX" passes here and run catches the X.
  if (s_.substr(pos_, word.size()) != word) {
    error_ = "invalid literal";
    return false;
  }
  pos_ += word.size();
  return true;
}

bool Parser::parseKey(Frame& frame) {
  skipSpace();
  if (pos_ >= s_.size() || s_[pos_] != '"') {
    error_ = "expected object key";
    return false;
  }
  // The previous key was moved into members, so it is cleared to a known empty state before reuse.
  frame.key.clear();
  if (!parseString(frame.key)) return false;
  skipSpace();
  if (pos_ >= s_.size() || s_[pos_] != ':') {
    error_ = "expected ':'";
    return false;
  }
  ++pos_;
  return true;
}

Result<Value> Parser::run() {
  std::vector<Frame> stack;
  stack.reserve(16);  // agents' lines nest a handful deep; deeper ones grow it
  for (;;) {
    // Expect a value.
    skipSpace();
    if (pos_ >= s_.size()) return fail("unexpected end of input");
    char c = s_[pos_];
    Value v;
    if (c == '{' || c == '[') {
      // The check comes before the push, so at most kMaxDepth containers are open at once.
      if (static_cast<int>(stack.size()) >= kMaxDepth) return fail("nesting too deep");
      ++pos_;
      stack.emplace_back();
      Frame& f = stack.back();
      f.isObject = (c == '{');
      skipSpace();
      // An empty container closes at once and falls through as a finished value. Otherwise the
      // loop goes back to read the first element, after reading the first key for an object.
      if (pos_ < s_.size() && s_[pos_] == (f.isObject ? '}' : ']')) {
        ++pos_;
        v = f.isObject ? Value(Object::map()) : Value(Array{});
        stack.pop_back();
      } else {
        if (f.isObject && !parseKey(f)) return fail(error_);
        continue;
      }
    } else if (c == '"') {
      std::string str;
      if (!parseString(str)) return fail(error_);
      v = Value(std::move(str));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!parseNumber(v)) return fail(error_);
    } else if (c == 't') {
      if (!parseLiteral("true")) return fail(error_);
      v = Value(true);
    } else if (c == 'f') {
      if (!parseLiteral("false")) return fail(error_);
      v = Value(false);
    } else if (c == 'n') {
      // v is already a default Value, which is null.
      if (!parseLiteral("null")) return fail(error_);
    } else {
      return fail("unexpected character");
    }
    // Hand the finished value to its container, closing containers as they end.
    for (;;) {
      // With no open container, v is the top-level value and only whitespace may follow it.
      if (stack.empty()) {
        skipSpace();
        if (pos_ != s_.size()) return fail("unexpected data after top-level value");
        return v;
      }
      // Taken again on each pass because the pop_back below invalidates the previous reference.
      Frame& f = stack.back();
      if (f.isObject)
        f.members.emplace_back(std::move(f.key), std::move(v));
      else
        f.array.push_back(std::move(v));
      skipSpace();
      if (pos_ >= s_.size()) return fail("unexpected end of input");
      char d = s_[pos_++];
      if (d == ',') {
        // After a comma an object needs its next key before the value; break returns to the outer
        // loop to read that value.
        if (f.isObject && !parseKey(f)) return fail(error_);
        break;
      }
      if (f.isObject && d == '}') {
        // Members are sorted by key with the last duplicate kept. The closed container becomes v
        // and is handed to its parent on the next pass.
        v = Value(Object::fromUnsorted(std::move(f.members)));
      } else if (!f.isObject && d == ']') {
        v = Value(std::move(f.array));
      } else {
        // Steps back so the error offset names the unexpected byte itself.
        --pos_;
        return fail(f.isObject ? "expected ',' or '}'" : "expected ',' or ']'");
      }
      stack.pop_back();
    }
  }
}

}  // namespace

// Each call builds a fresh parser, so no state carries over between calls.
Result<Value> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace qt::json
