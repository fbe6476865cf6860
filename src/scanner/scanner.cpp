#include "scanner/scanner.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include "scanner/keyword_index.h"
#include "util/text.h"

namespace qt::scanner {

namespace {

// The bytes a name and its tail take in a name-assignment rule: letters, digits, "_", "." and
// "-", and the bytes of the non-ASCII letters that "s" and "k" match ignoring case. Quotes,
// blanks and the operator's first bytes are none of them.
bool nameByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || std::isalnum(b) || b == '_' || b == '.' || b == '-';
}
// The bytes of "[\s\"'`]" in "{assign}", and the "]" that may close a subscript before the
// operator (env["NAME"] = "v").
bool blankOrQuote(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '"' || c == '\'' ||
         c == '`' || c == ']';
}

// The length of a string literal's prefix at text[at] (b'v', r"v", br'v'), 0 when none.
size_t stringPrefix(std::string_view text, size_t at) {
  auto letter = [](char c) { return std::string_view("bBrRuU").find(c) != std::string_view::npos; };
  auto quote = [](char c) { return c == '"' || c == '\''; };
  if (at + 1 < text.size() && letter(text[at])) {
    if (quote(text[at + 1])) return 1;
    if (at + 2 < text.size() && letter(text[at + 1]) && quote(text[at + 2])) return 2;
  }
  return 0;
}

// Where a name-assignment's operator must begin when its name begins at at: past the name bytes
// and at most kAssignFill quotes or blanks after them, no further than limit.
size_t operatorStart(std::string_view text, size_t at, size_t limit) {
  size_t q = at;
  while (q < limit && nameByte(text[q])) ++q;
  for (size_t k = 0; k < kAssignFill && q < limit && blankOrQuote(text[q]); ++k) ++q;
  return q;
}

// Whether the name that begins at at is followed by a blank, the value then given without an
// operator ("--name v", "#define NAME \"v\""); q is where operatorStart stopped.
bool blankAfterName(std::string_view text, size_t at, size_t q) {
  size_t n = at;
  while (n < q && nameByte(text[n])) ++n;
  return n < q && (text[n] == ' ' || text[n] == '\t');
}

// Whether text[at, ...) begins with word (in lower case), ASCII letter case ignored.
bool wordAt(std::string_view text, size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (asciiLower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// Past the operator of a value= or "value": that follows the name (an attribute,
// <add key="NAME" value="v"/>; a name/value pair, {"name": "NAME", "value": "v"}, or a
// Kubernetes "- name: NAME" with "value: v" on the next line) when text[q, limit) begins with
// one after at most 24 quotes, blanks and commas; npos otherwise.
size_t attributeValueEnd(std::string_view text, size_t q, size_t limit) {
  constexpr std::string_view kValue = "value";
  size_t p = q;
  for (size_t k = 0; k < 24 && p < limit && (blankOrQuote(text[p]) || text[p] == ','); ++k) ++p;
  if (limit - p < kValue.size() + 1 || !wordAt(text, p, kValue)) return std::string_view::npos;
  p += kValue.size();
  for (size_t k = 0; k < kAssignFill && p < limit && blankOrQuote(text[p]); ++k) ++p;
  return p < limit && (text[p] == '=' || text[p] == ':') ? p + 1 : std::string_view::npos;
}

// Past the "=" of a typed declaration ("name: Type = v", "api_key: &str = v") when the ":" at q
// begins one; npos otherwise. The same steps as the declaration's part of "{assign}": at most
// four blanks, a type that begins with a letter, "_" or "&" and runs for at most 40 bytes, "=".
// Where case is ignored, the type's letters include the non-ASCII ones that "s" and "k" match
// (U+017F, U+212A): every byte outside ASCII is taken as one of them, which at worst finds a
// place the expression does not, and leaves the token to it.
size_t typedValueStart(std::string_view text, size_t q, size_t limit) {
  constexpr std::string_view kTypeBytes = ".<>[]?&'* \t";
  auto letter = [](unsigned char b) { return b >= 0x80 || std::isalpha(b); };
  size_t first = q + 1;
  for (size_t k = 0; k < 4 && first < limit && (text[first] == ' ' || text[first] == '\t'); ++k) {
    ++first;
  }
  if (first >= limit || !(letter(static_cast<unsigned char>(text[first])) || text[first] == '_' ||
                          text[first] == '&')) {
    return std::string_view::npos;
  }
  for (size_t i = first + 1; i < limit && i <= first + 40; ++i) {
    const char c = text[i];
    if (c == '=') return i + 1;
    if (!(letter(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
          c == '_' || kTypeBytes.find(c) != std::string_view::npos)) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// Past the ">" of "<string>" in a property list's "</key> <string>" at q; npos otherwise. Blanks
// stand in for the rest of an escaped "<" or ">".
size_t plistValueStart(std::string_view text, size_t q, size_t limit) {
  // "\s" as the expressions read it.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  auto skipSpace = [&](size_t p, size_t most) {
    for (size_t k = 0; k < most && p < limit && space(text[p]); ++k) ++p;
    return p;
  };
  auto literal = [&](size_t p, std::string_view word) {
    return text.substr(p, std::min(word.size(), limit - std::min(p, limit))) == word;
  };
  if (!literal(q, "</key")) return std::string_view::npos;
  size_t p = skipSpace(q + 5, kAssignFill);
  if (p >= limit || text[p] != '>') return std::string_view::npos;
  p = skipSpace(p + 1, kAssignFill + 6);
  if (!literal(p, "<string")) return std::string_view::npos;
  p = skipSpace(p + 7, kAssignFill);
  return p < limit && text[p] == '>' ? p + 1 : std::string_view::npos;
}

// The number that p holds from i up to the byte stop, advancing i past stop; nullopt when p holds
// something else there.
std::optional<size_t> numberUpTo(std::string_view p, size_t& i, char stop) {
  size_t n = 0;
  const size_t first = i;
  for (; i < p.size() && p[i] >= '0' && p[i] <= '9' && i - first < 6; ++i) {
    n = n * 10 + static_cast<size_t>(p[i] - '0');
  }
  if (i == first || i >= p.size() || p[i] != stop) return std::nullopt;
  ++i;
  return n;
}

// The bytes that the members of a bracketed class name (its text between "[" and "]", after a
// "^"): ASCII characters, ranges of them and the escapes "\\s" (as the engine reads it:
// [\t\n\f\r ]), "\\d", "\\w", "\\t", "\\n", "\\r" and escaped punctuation. Nothing for other
// members.
std::optional<std::array<bool, 256>> classMembers(std::string_view m) {
  std::array<bool, 256> named{};
  auto add = [&named](unsigned lo, unsigned hi) {
    for (unsigned c = lo; c <= hi; ++c) named[c] = true;
  };
  for (size_t k = 0; k < m.size(); ++k) {
    auto lo = static_cast<unsigned char>(m[k]);
    if (lo == '\\') {
      if (++k >= m.size()) return std::nullopt;
      switch (m[k]) {
        case 's':
          add('\t', '\n'), add('\f', '\r'), add(' ', ' ');
          continue;
        case 'd':
          add('0', '9');
          continue;
        case 'w':
          add('0', '9'), add('A', 'Z'), add('a', 'z'), add('_', '_');
          continue;
        case 't':
          lo = '\t';
          break;
        case 'n':
          lo = '\n';
          break;
        case 'r':
          lo = '\r';
          break;
        default:
          lo = static_cast<unsigned char>(m[k]);
          if (std::isalnum(lo) || lo >= 0x80) return std::nullopt;
      }
    } else if (lo >= 0x80 || lo == '[') {
      return std::nullopt;
    }
    unsigned char hi = lo;
    if (k + 2 < m.size() && m[k + 1] == '-') {
      hi = static_cast<unsigned char>(m[k + 2]);
      if (hi >= 0x80 || hi < lo || hi == '\\') return std::nullopt;
      k += 2;
    }
    add(lo, hi);
  }
  return named;
}

// The bytes of a bracketed class of plain ASCII characters and ranges ("A-Za-z0-9+/_~.=%-").
std::optional<std::array<bool, 256>> asciiClass(std::string_view members) {
  if (members.find_first_of("\\^") != std::string_view::npos) return std::nullopt;
  return classMembers(members);
}

}  // namespace

// The layout of a name-assignment rule, "(?i:NAMES)[\w.-]{0,N}{assign}(?P<token>[CLASS]{M,})":
// the operator follows the name within a known distance and a run of M token bytes soon after it.
// Testing those bytes rejects a keyword occurrence with no value given to it (a word in prose, a
// count such as "input_tokens":12) far more cheaply than an attempt of the expression.
struct AssignmentShape {
  size_t operatorWithin = 0;  // the operator's first byte lies at most this far from the name
  size_t tokenMin = 0;
  std::array<bool, 256> tokenBytes{};

  // False when no match can begin at text[at]. The names and the tail after them take only
  // letters, digits, "_", ".", "-" and the bytes of non-ASCII letters, none of which quotes,
  // blanks or an operator's first byte are: so the operator is where the name's bytes and at
  // most kAssignFill quotes or blanks end, followed (after at most one more operator byte and
  // as many quotes or blanks) by a run of token bytes. Without an operator, blanks after the name,
  // an attribute's value=, a typed declaration's "=" or a property list's <string> lead to it.
  bool possibleAt(std::string_view text, size_t at) const {
    const size_t limit = std::min(text.size(), at + operatorWithin + 1);
    const size_t q = operatorStart(text, at, limit);
    if (q >= limit) return false;
    if (assignOperatorStarts().find(text[q]) != std::string_view::npos) {
      if (tokenAfter(text, q + 1) || (q + 1 < text.size() && tokenAfter(text, q + 2))) return true;
      size_t p = std::string_view::npos;
      if (text[q] == ':') p = typedValueStart(text, q, text.size());
      if (text[q] == '<') p = plistValueStart(text, q, text.size());
      if (text[q] == ',') p = attributeValueEnd(text, q, text.size());
      if (p != std::string_view::npos && tokenAfter(text, p)) return true;
    }
    // A token may also begin with an operator byte ("=" is one of many tokens' bytes).
    if (const size_t p = attributeValueEnd(text, q, text.size());
        p != std::string_view::npos && tokenAfter(text, p)) {
      return true;
    }
    return blankAfterName(text, at, q) && tokenAfter(text, q);
  }

 private:
  bool tokenAt(std::string_view text, size_t s) const {
    if (s + tokenMin > text.size()) return false;
    for (size_t i = s; i < s + tokenMin; ++i) {
      if (!tokenBytes[static_cast<unsigned char>(text[i])]) return false;
    }
    return true;
  }
  // Whether a token begins at s or after up to kAssignFill quotes or blanks there.
  bool tokenAfter(std::string_view text, size_t s) const {
    for (size_t k = 0; k <= kAssignFill && s < text.size(); ++k, ++s) {
      if (tokenAt(text, s)) return true;
      if (const size_t prefix = stringPrefix(text, s); prefix > 0) {
        return tokenAt(text, s + prefix + 1);
      }
      if (!blankOrQuote(text[s])) return false;
    }
    return false;
  }
};

// Where a name-assignment rule, "NAME{assign}(?P<token>T)S" with a NAME of name bytes alone,
// puts its token in a match, read from the match's bytes. Every parse of the match has the same
// name (the name bytes run up to the quotes, blanks or operator that follow) and the same quotes
// and blanks before the operator. The operator's two-byte forms come before the one-byte ones:
// where both fit, the one after which the token can begin is taken, and when T cannot begin with
// a quote or blank every such byte after the operator is the operator's. Without an operator,
// the token begins after an attribute's value= or after the blanks and quote that follow the
// name. S is nothing, "\b", or "(?:[^X]|$)": the character after the token, or the end of the
// text.
struct TokenLayout {
  std::array<bool, 256> first{};     // bytes T can begin with (more, never fewer)
  std::array<bool, 256> run{};       // when T is one class repeated ("[X]{M,N}"): its bytes
  size_t runMin = 0;                 // and M; 0 when T is anything else
  size_t runMax = 0;                 // and N; npos when unbounded
  bool endsWithClass = false;        // S is "(?:[^X]|$)"
  std::array<bool, 256> endClass{};  // X

  // The token of the match text[s, e) as [t, u); false when its bytes leave two places open.
  bool locate(std::string_view text, size_t s, size_t e, size_t& t, size_t& u) const {
    const size_t q = operatorStart(text, s, e);
    if (q >= e) return false;
    u = e;
    const auto last = static_cast<unsigned char>(text[e - 1]);
    if (endsWithClass && !endClass[last]) {
      // The character after the token, or the end of the text; a character outside ASCII may
      // take several bytes.
      if (e == text.size() || last >= 0x80) return false;
      u = e - 1;
    }
    static constexpr std::string_view kPairs[] = {"=>", ":=", ":-", "||", "??", "?="};
    size_t found = 0;
    // A place where the token could begin: one more when T can match text[at, u) there.
    auto consider = [&](size_t opEnd) {
      size_t at = opEnd;
      for (size_t k = 0; k < kAssignFill && at < u && blankOrQuote(text[at]); ++k) ++at;
      if (const size_t prefix = stringPrefix(text, at); prefix > 0) at += prefix + 1;
      if (at >= u || !first[static_cast<unsigned char>(text[at])]) return;
      if (runMin > 0) {
        if (u - at < runMin || u - at > runMax) return;
        for (size_t i = at; i < u; ++i) {
          if (!run[static_cast<unsigned char>(text[i])]) return;
        }
      }
      if (found++ == 0) t = at;
    };
    for (std::string_view op : kPairs) {
      if (text.substr(q, 2) == op) consider(q + 2);
    }
    if (text[q] == '<') {
      // "<" begins only a property list's "</key><string>".
      if (const size_t p = plistValueStart(text, q, e); p != std::string_view::npos) consider(p);
    } else if (assignOperatorStarts().find(text[q]) != std::string_view::npos) {
      // "?" begins only "??" and "?="; every other operator byte is also an operator alone.
      if (text[q] != '?') consider(q + 1);
      if (text[q] == ':') {
        if (const size_t p = typedValueStart(text, q, e); p != std::string_view::npos) consider(p);
      }
      if (text[q] == ',') {
        if (const size_t p = attributeValueEnd(text, q, e); p != std::string_view::npos)
          consider(p);
      }
      // A token that may begin with the operator's byte may also follow the name's blanks
      // alone: "token =value" where "value" is too short for T and "=value" is not. A token of
      // one class is told exactly above; another is left to the expression then.
      if (runMin == 0 && blankAfterName(text, s, q)) consider(q);
    } else {
      // Both may fit ("password Value=..."): two places leave the token to the expression.
      if (const size_t p = attributeValueEnd(text, q, e); p != std::string_view::npos) consider(p);
      if (blankAfterName(text, s, q)) consider(q);
    }
    return found == 1 && t < u;
  }
};

// A token rule simple enough to match without the engine: "\b(?P<token>S)E", where S is a
// sequence of bytes and byte classes, each with a count ("ghp_", "[A-Za-z0-9]{36}", "={0,2}"),
// and E is nothing, "\b" or "(?:[^X]|$)". Matched by table from where its keyword begins, as
// the expression would match it: every run but the last is followed by a part that cannot
// begin with the run's bytes, so the greedy run is the only one that can lead to a match, and
// the last run gives bytes back, longest first, until E holds. Anything else (a choice, an
// optional group, letter case ignored) is left to the engine.
class SimpleToken {
 public:
  static std::optional<SimpleToken> parse(std::string_view p) {
    SimpleToken t;
    if (!eat(p, "\\b(?P<token>")) return std::nullopt;
    while (!p.empty() && p[0] != ')') {
      Part part;
      if (p[0] == '[') {
        // Plain ASCII members only: a negated class takes a whole UTF-8 character.
        const size_t stop = p.find(']');
        if (stop == std::string_view::npos || stop == 1) return std::nullopt;
        auto cls = asciiClass(p.substr(1, stop - 1));
        if (!cls) return std::nullopt;
        part.bytes = *cls;
        p.remove_prefix(stop + 1);
      } else if (p[0] == '\\' && p.size() > 1 && p[1] == 'd') {
        for (int c = '0'; c <= '9'; ++c) part.bytes[c] = true;
        p.remove_prefix(2);
      } else if (p[0] == '\\' && p.size() > 1 && std::ispunct(static_cast<unsigned char>(p[1]))) {
        part.bytes[static_cast<unsigned char>(p[1])] = true;
        p.remove_prefix(2);
      } else if (std::isalnum(static_cast<unsigned char>(p[0])) ||
                 std::string_view("_-:!~@%#&=,/;<>'\"` ").find(p[0]) != std::string_view::npos) {
        part.bytes[static_cast<unsigned char>(p[0])] = true;
        p.remove_prefix(1);
      } else {
        return std::nullopt;
      }
      if (!count(p, part.least, part.most)) return std::nullopt;
      t.parts_.push_back(part);
    }
    if (!eat(p, ")")) return std::nullopt;
    if (p == "\\b") {
      t.end_ = End::kBoundary;
    } else if (p.size() > 9 && p.substr(0, 5) == "(?:[^" && p.substr(p.size() - 4) == "]|$)") {
      auto cls = asciiClass(p.substr(5, p.size() - 9));
      if (!cls) return std::nullopt;
      t.end_ = End::kOutsideOrEnd;
      t.endClass_ = *cls;
    } else if (!p.empty()) {
      return std::nullopt;
    }
    if (t.parts_.empty() || t.parts_.front().least == 0) return std::nullopt;
    for (size_t i = 0; i + 1 < t.parts_.size(); ++i) {
      const Part& run = t.parts_[i];
      const Part& next = t.parts_[i + 1];
      if (run.least == run.most) continue;
      if (next.least == 0) return std::nullopt;
      for (int c = 0; c < 256; ++c) {
        if (run.bytes[c] && next.bytes[c]) return std::nullopt;
      }
    }
    return t;
  }

  enum class Found { kNone, kMatch, kAskTheEngine };

  // The match that begins at text[at] and ends by limit (a word boundary there looks at the text
  // beyond it, as the engine's does); sets the match's end and the token's. Where the match
  // would end in a character outside ASCII ("[^X]" takes a whole UTF-8 character, or none when
  // the bytes are not one), the engine is left to decide.
  Found match(std::string_view text, size_t at, size_t limit, size_t& matchEnd,
              size_t& tokenEnd) const {
    const bool wordBefore = at > 0 && isWordByte(text[at - 1]);
    if (at >= text.size() || wordBefore == isWordByte(text[at])) return Found::kNone;  // the "\b"
    size_t pos = at;
    const size_t last = parts_.size() - 1;
    for (size_t i = 0; i < last; ++i) {
      const size_t n = run(text, pos, limit, parts_[i]);
      if (n < parts_[i].least) return Found::kNone;
      pos += n;
    }
    const Part& tail = parts_[last];
    for (size_t n = run(text, pos, limit, tail);; --n) {
      if (n < tail.least) return Found::kNone;
      const size_t e = pos + n;
      if (end_ == End::kOutsideOrEnd && e < limit && static_cast<unsigned char>(text[e]) >= 0x80) {
        return Found::kAskTheEngine;
      }
      if (endsAt(text, e, limit, matchEnd)) {
        tokenEnd = e;
        return Found::kMatch;
      }
      if (n == 0) return Found::kNone;
    }
  }

 private:
  struct Part {
    std::array<bool, 256> bytes{};
    size_t least = 1;
    size_t most = 1;
  };
  enum class End { kNone, kBoundary, kOutsideOrEnd };

  static bool eat(std::string_view& p, std::string_view prefix) {
    if (p.substr(0, prefix.size()) != prefix) return false;
    p.remove_prefix(prefix.size());
    return true;
  }
  // A count after a part ("{m}", "{m,}", "{m,n}", "?", "+", "*"), or one; false when the text
  // there is a count of another form (lazy, possessive).
  static bool count(std::string_view& p, size_t& least, size_t& most) {
    constexpr size_t kAny = std::numeric_limits<size_t>::max();
    least = most = 1;
    if (p.empty()) return true;
    if (p[0] == '?' || p[0] == '+' || p[0] == '*') {
      least = p[0] == '+' ? 1 : 0;
      most = p[0] == '?' ? 1 : kAny;
      p.remove_prefix(1);
    } else if (p[0] == '{') {
      size_t i = 1;
      const size_t close = p.find('}');
      if (close == std::string_view::npos) return false;
      const bool range = p.substr(0, close).find(',') != std::string_view::npos;
      auto m = numberUpTo(p, i, range ? ',' : '}');
      if (!m) return false;
      least = most = *m;
      if (range && p[i] == '}') {
        most = kAny;
        ++i;
      } else if (range) {
        auto n = numberUpTo(p, i, '}');
        if (!n || *n < least) return false;
        most = *n;
      }
      p.remove_prefix(i);
    }
    return p.empty() || (p[0] != '?' && p[0] != '+' && p[0] != '*' && p[0] != '{');
  }
  // How many bytes of the part's class follow pos, at most its count, before limit.
  static size_t run(std::string_view text, size_t pos, size_t limit, const Part& part) {
    size_t n = 0;
    while (n < part.most && pos + n < limit &&
           part.bytes[static_cast<unsigned char>(text[pos + n])]) {
      ++n;
    }
    return n;
  }
  // Whether the ending holds after the token ends at e; sets where the match ends.
  bool endsAt(std::string_view text, size_t e, size_t limit, size_t& matchEnd) const {
    matchEnd = e;
    switch (end_) {
      case End::kNone:
        return true;
      case End::kBoundary: {
        // Beyond limit the text still decides, as the engine reads it.
        const bool before = e > 0 && isWordByte(text[e - 1]);
        const bool after = e < text.size() && isWordByte(text[e]);
        return before != after;
      }
      case End::kOutsideOrEnd:
        if (e == text.size()) return true;
        if (e < limit && !endClass_[static_cast<unsigned char>(text[e])]) {
          matchEnd = e + 1;
          return true;
        }
        return false;
    }
    return false;
  }

  std::vector<Part> parts_;
  End end_ = End::kNone;
  std::array<bool, 256> endClass_{};
};

// A rule's expression, compiled on the first text that holds one of its keywords: most rules
// never meet one in a process, and compiling them all would cost more than the scans.
struct Scanner::Compiled {
  std::once_flag once;
  std::unique_ptr<RE2> re;
  int groupCount = 0;
  int tokenGroup = -1;                   // index of the "token" group, 1-based; -1 when absent
  std::vector<std::string> groupNames;   // by group index; "" for unnamed groups
  bool beginsAtKeyword = false;          // every match starts at one of leads before a keyword
  std::vector<size_t> leads;             // ... as keywordLeads gives them ({0} for anchored)
  bool judgedByName = false;             // a shape-only rule whose name gives the value
  bool unlessFolded = false;             // ... in text without U+017F or U+212A
  bool tokenIsWhole = false;             // the only group, "token", spans the whole match
  std::optional<AssignmentShape> shape;  // for rules tried at their keywords, when they have it
  std::optional<TokenLayout> layout;     // for name-assignment rules
  std::optional<SimpleToken> simple;     // for token rules tried at keywords, matched by table
  std::vector<std::string> openings;     // for other rules, as caseKeptOpenings gives them
  std::vector<std::string> stopwords;    // the rule's, in lower case
  bool shellReferences = false;          // the stopword "$": see shellReference
  bool templates = false;                // the stopword "{": see templateValue
  bool angledPlaceholders = false;       // the stopword "<": see angledPlaceholder
  // For an expression "P(?P<token>T)S" without other groups: P, TS, T and S compiled alone, each
  // finding its longest match, which places the token in a match without the engine that tracks
  // groups (see tokenSpan). Null when the token is the whole match or the layout differs; prefix
  // and rest are also null when P or S is empty or a word boundary.
  std::unique_ptr<RE2> prefix, tokenAndRest, token, rest;
  bool split = false;
  // When the token is one class repeated and nothing but a word boundary follows it: the bytes
  // that may stand in the token (see classBytesBound).
  std::optional<std::array<bool, 256>> tokenRun;
};

namespace {

RE2::Options ruleOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// The syntax error in pattern, or "" when it has none. The expression is only parsed: a budget
// too small to compile anything makes a sound pattern fail as too large, cheaply.
std::string syntaxError(const std::string& pattern) {
  RE2::Options options = ruleOptions();
  options.set_max_mem(64);
  // The assignment forms are one group, well formed and the largest part of the patterns that
  // hold them: a plain operator stands in for them, so that they are not parsed again per rule.
  std::string probed = pattern;
  const std::string_view assign = assignPattern();
  for (size_t at = 0; (at = probed.find(assign, at)) != std::string::npos; at += 3) {
    probed.replace(at, assign.size(), "(?:=)");
  }
  RE2 probe(probed, options);
  if (probe.ok() || probe.error_code() == RE2::ErrorPatternTooLarge) return {};
  return probe.error();
}

// s with its ASCII letters in lower case, in a buffer of the calling thread that its next call
// reuses.
std::string_view lowerCase(std::string_view s) {
  thread_local std::string buffer;
  buffer.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) buffer[i] = asciiLower(s[i]);
  return buffer;
}

bool containsIgnoringCase(std::string_view text, std::string_view word) {
  if (word.empty()) return true;
  if (word.size() > text.size()) return false;
  const char first = asciiLower(word[0]);
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (asciiLower(text[i]) != first) continue;
    size_t j = 1;
    while (j < word.size() && asciiLower(text[i + j]) == asciiLower(word[j])) ++j;
    if (j == word.size()) return true;
  }
  return false;
}

// A literal character of an expression at p[i]: a plain letter, digit or harmless punctuation,
// or an escaped punctuation character. Sets len to the bytes it takes; 0 when p[i] is no literal.
char literalAt(std::string_view p, size_t i, size_t& len) {
  len = 0;
  if (i >= p.size()) return 0;
  const auto c = static_cast<unsigned char>(p[i]);
  if (c == '\\') {
    if (i + 1 >= p.size()) return 0;
    const auto e = static_cast<unsigned char>(p[i + 1]);
    if (std::isalnum(e) || e >= 0x80) return 0;  // a class or an assertion such as \d or \b
    len = 2;
    return static_cast<char>(e);
  }
  if (std::isalnum(c) || c == '_' || c == '-' || c == '/' || c == ':' || c == '=' || c == '@' ||
      c == ',' || c == '#' || c == '%' || c == '!' || c == '~') {
    len = 1;
    return static_cast<char>(c);
  }
  return 0;
}

bool quantifierAt(std::string_view p, size_t i) {
  return i < p.size() && (p[i] == '?' || p[i] == '*' || p[i] == '{' || p[i] == '+');
}

// Skips the opening of a group at p[i] ("(", "(?:", "(?i:", "(?P<name>"); false when p[i]
// opens none of these.
bool skipGroupOpening(std::string_view p, size_t& i) {
  if (i >= p.size() || p[i] != '(') return false;
  for (std::string_view open : {"(?:", "(?i:"}) {
    if (p.substr(i, open.size()) == open) return (i += open.size()), true;
  }
  if (p.substr(i, 4) == "(?P<") {
    size_t close = p.find('>', i);
    if (close == std::string_view::npos) return false;
    i = close + 1;
    return true;
  }
  if (p.substr(i, 2) == "(?") return false;
  ++i;
  return true;
}

// The index of the "]" that closes the class opened at p[i] (p's size when none does).
size_t classClose(std::string_view p, size_t i) {
  i += (i + 1 < p.size() && p[i + 1] == '^') ? 2 : 1;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size() && p[i] != ']') i += p[i] == '\\' ? 2 : 1;
  return std::min(i, p.size());
}

// Moves i past the alternative that starts there, up to the "|" or ")" that ends it at the same
// depth (or the end of p); escapes and bracketed classes are skipped whole.
void skipAlternative(std::string_view p, size_t& i) {
  int depth = 0;
  for (; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      i = classClose(p, i);
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth-- == 0) return;
    } else if (c == '|' && depth == 0) {
      return;
    }
  }
}

// Where the first of keywords lies in literal, or npos. Ignoring case, an expression also takes
// U+017F for "s" and U+212A for "k", which the keyword search does not: such a literal may begin
// a match where no keyword was found, or where one was found at another offset, in a text that
// holds one of those letters (folded is then set).
size_t keywordOffset(std::string_view literal, const std::vector<std::string>& keywords,
                     bool ignoringCase, bool& folded) {
  folded = folded || (ignoringCase && literal.find_first_of("sSkK") != std::string_view::npos);
  for (size_t at = 0; at < literal.size(); ++at) {
    for (const std::string& k : keywords) {
      if (!k.empty() && at + k.size() <= literal.size() &&
          containsIgnoringCase(literal.substr(at, k.size()), k)) {
        return at;
      }
    }
  }
  return std::string_view::npos;
}

// The index of the ")" that closes the group opened at p[i], or npos.
size_t groupClose(std::string_view p, size_t i) {
  for (++i;; ++i) {
    skipAlternative(p, i);
    if (i >= p.size()) return std::string_view::npos;
    if (p[i] == ')') return i;
  }
}

// The strings that every match of an expression begins with, spelled out from its opening
// literals, optional characters, small classes and groups of alternatives, as far as these go.
struct Opening {
  std::string text;
  bool open = true;  // may still grow
};
using Openings = std::vector<Opening>;
constexpr size_t kMaxOpenings = 64;
constexpr size_t kMaxOpeningLength = 48;

bool spellAlternatives(std::string_view p, size_t& i, const Openings& in, Openings& out,
                       bool& ignoringCase);

void closeAll(Openings& cur) {
  for (Opening& o : cur) o.open = false;
}

// Each open string followed by each of the characters in turn (or, with optional, also alone).
bool fork(Openings& cur, std::string_view chars, bool optional) {
  Openings next;
  for (const Opening& o : cur) {
    if (!o.open || o.text.size() >= kMaxOpeningLength) {
      next.push_back(Opening{o.text, false});
      continue;
    }
    if (optional) next.push_back(o);
    for (char c : chars) next.push_back(Opening{o.text + c, true});
  }
  cur = std::move(next);
  return cur.size() <= kMaxOpenings;
}

// Spells out one alternative from p[i] up to the "|" or ")" that ends it (or the end of p).
bool spellSequence(std::string_view p, size_t& i, Openings& cur, bool& ignoringCase) {
  for (;;) {
    if (i >= p.size() || p[i] == '|' || p[i] == ')') return true;
    if (std::none_of(cur.begin(), cur.end(), [](const Opening& o) { return o.open; })) break;
    if (p.substr(i, 4) == "(?i)" || p.substr(i, 4) == "(?s)" || p.substr(i, 4) == "(?m)") {
      ignoringCase = ignoringCase || p[i + 2] == 'i';
      i += 4;
      continue;
    }
    if (p.substr(i, 2) == "\\b") {
      i += 2;
      continue;
    }
    // The element at p[i] ends at next; a "?" there makes it optional.
    size_t next = i + (p[i] == '\\' ? 2 : 1);
    if (p[i] == '(') {
      next = groupClose(p, i);
      if (next == std::string_view::npos) return false;  // a "(" that nothing closes
      ++next;
    } else if (p[i] == '[') {
      next = classClose(p, i) + 1;
    }
    const bool optional = next < p.size() && p[next] == '?';
    if (p[i] == '(') {
      ignoringCase = ignoringCase || p.substr(i, 4) == "(?i:";
      if (!skipGroupOpening(p, i)) break;
      Openings out;
      if (!spellAlternatives(p, i, cur, out, ignoringCase)) return false;
      i = next;
      if (optional) {
        out.insert(out.end(), cur.begin(), cur.end());
        i += p.substr(i, 2) == "??" ? 2 : 1;
      } else if (quantifierAt(p, i)) {
        out.insert(out.end(), cur.begin(), cur.end());
        closeAll(out);
      }
      cur = std::move(out);
      if (cur.size() > kMaxOpenings) return false;
      continue;
    }
    std::string chars;
    if (p[i] == '[' && p.substr(i, 2) != "[^" && next <= p.size()) {
      chars = std::string(p.substr(i + 1, next - i - 2));
      // Plain characters only; "-" first or last is one of them.
      const size_t dash = chars.find('-', 1);
      if (chars.size() > 4 || chars.find_first_of("\\[") != std::string::npos ||
          (dash != std::string::npos && dash + 1 < chars.size())) {
        break;
      }
    } else if (p[i] == ' ') {
      chars = " ";
    } else {
      size_t len = 0;
      chars = std::string(1, literalAt(p, i, len));
      if (len == 0 || i + len != next) break;
    }
    if (!optional && quantifierAt(p, next)) {
      // The character may repeat: once at least after "+", and nothing after it is spelled out.
      if (p[next] == '+') {
        i = next;
        if (!fork(cur, chars, false)) return false;
      }
      break;
    }
    i = next;
    if (optional) i += p.substr(i, 2) == "??" ? 2 : 1;
    if (!fork(cur, chars, optional)) return false;
  }
  // Something the strings cannot spell out: they end here.
  closeAll(cur);
  skipAlternative(p, i);
  return true;
}

bool spellAlternatives(std::string_view p, size_t& i, const Openings& in, Openings& out,
                       bool& ignoringCase) {
  for (;;) {
    Openings cur = in;
    if (!spellSequence(p, i, cur, ignoringCase)) return false;
    out.insert(out.end(), cur.begin(), cur.end());
    if (out.size() > kMaxOpenings) return false;
    if (i >= p.size() || p[i] == ')') return true;
    ++i;  // the next alternative
  }
}

// How far before one of keywords every match of pattern begins: every string that the
// expression's opening spells out holds one of them, the first at one of these offsets ({0}
// when every match begins with a keyword, as in "(?:set-)?cookie" with the keyword "cookie"
// {0, 4}). Such a rule is tried only there, anchored, which finds what a search of the windows
// around its keywords finds. Empty when some string holds none; sets folded when the offsets
// hold only for text without U+017F and U+212A.
std::vector<size_t> keywordLeads(std::string_view p, const std::vector<std::string>& keywords,
                                 bool& folded) {
  Openings out;
  bool ignoringCase = false;
  size_t i = 0;
  if (!spellAlternatives(p, i, Openings{Opening{}}, out, ignoringCase) || i < p.size()) {
    return {};
  }
  bool foldable = false;
  std::vector<size_t> leads;
  for (const Opening& o : out) {
    const size_t at = keywordOffset(o.text, keywords, ignoringCase, foldable);
    if (at == std::string_view::npos) return {};
    leads.push_back(at);
  }
  std::sort(leads.begin(), leads.end());
  leads.erase(std::unique(leads.begin(), leads.end()), leads.end());
  folded = folded || foldable;
  return leads;
}

// The strings, of three bytes or more and in the case written, one of which every match of
// pattern begins with; empty when the opening does not spell out such strings.
std::vector<std::string> caseKeptOpenings(std::string_view p) {
  Openings out;
  bool ignoringCase = false;
  size_t i = 0;
  if (!spellAlternatives(p, i, Openings{Opening{}}, out, ignoringCase) || i < p.size() ||
      ignoringCase) {
    return {};
  }
  std::vector<std::string> openings;
  for (Opening& o : out) {
    if (o.text.size() < 3) return {};
    openings.push_back(std::move(o.text));
  }
  std::sort(openings.begin(), openings.end());
  openings.erase(std::unique(openings.begin(), openings.end()), openings.end());
  return openings;
}

// Whether the expression is one "token" group with at most word boundaries around it, so that
// the group is the whole match.
bool tokenSpansPattern(std::string_view p) {
  size_t i = 0;
  while (p.substr(i, 4) == "(?i)" || p.substr(i, 4) == "(?s)") i += 4;
  if (p.substr(i, 2) == "\\b") i += 2;
  constexpr std::string_view kOpen = "(?P<token>";
  if (p.substr(i, kOpen.size()) != kOpen) return false;
  i += kOpen.size();
  for (skipAlternative(p, i); i < p.size() && p[i] == '|'; skipAlternative(p, i)) ++i;
  if (i >= p.size()) return false;
  std::string_view rest = p.substr(i + 1);
  return rest.empty() || rest == "\\b";
}

// The expression around its token group: the leading flags, the part before the group, the
// group and the part after it. Only for an expression without alternatives at its top level
// whose token group stands there, unrepeated, alone or inside a "(?-i:" group that holds nothing
// else.
struct TokenParts {
  std::string_view flags, before, group, after;

  // Whether the group sits in "(?-i:...)", which keeps letter case whatever the flags say.
  bool groupKeepsCase() const { return group.substr(0, 5) == "(?-i:"; }
  // The token's own expression, inside "(?P<token>...)" (and "(?-i:...)").
  std::string_view tokenBody() const {
    constexpr size_t kOpen = std::string_view("(?P<token>").size();
    std::string_view body = group.substr(groupKeepsCase() ? 5 + kOpen : kOpen);
    body.remove_suffix(groupKeepsCase() ? 2 : 1);
    return body;
  }
  // Whether the token's expression ignores letter case.
  bool tokenIgnoresCase() const {
    return flags.find("(?i)") != std::string_view::npos && !groupKeepsCase();
  }
};
std::optional<TokenParts> tokenParts(std::string_view p) {
  size_t i = 0;
  while (p.substr(i, 4) == "(?i)" || p.substr(i, 4) == "(?s)" || p.substr(i, 4) == "(?m)") i += 4;
  const std::string_view body = p.substr(i);
  size_t end = 0;
  skipAlternative(body, end);
  if (end < body.size()) return std::nullopt;
  constexpr std::string_view kOpen = "(?P<token>";
  constexpr std::string_view kCaseOpen = "(?-i:(?P<token>";
  for (size_t j = 0; j < body.size();) {
    if (body[j] == '\\') {
      j += 2;
    } else if (body[j] == '[') {
      j = classClose(body, j) + 1;
    } else if (body[j] != '(') {
      ++j;
    } else {
      const size_t close = groupClose(body, j);
      if (close == std::string_view::npos) return std::nullopt;
      const size_t next = close + 1;
      const bool token = body.substr(j, kOpen.size()) == kOpen;
      const bool wrapped = body.substr(j, kCaseOpen.size()) == kCaseOpen;
      if (!token && !wrapped) {
        j = next;
        continue;
      }
      if (wrapped && groupClose(body, j + 5) + 1 != close) return std::nullopt;
      if (quantifierAt(body, next)) return std::nullopt;
      return TokenParts{p.substr(0, i), body.substr(0, j), body.substr(j, next - j),
                        body.substr(next)};
    }
  }
  return std::nullopt;
}

// A class of plain ASCII characters repeated at least M times ("[X]{M,"): its bytes, M and what
// follows the comma.
struct ClassRun {
  std::array<bool, 256> bytes;
  size_t least;
  std::string_view rest;
};
std::optional<ClassRun> classRun(std::string_view s) {
  const size_t close = s.find(']');
  if (s.substr(0, 1) != "[" || close == std::string_view::npos || s.substr(close, 2) != "]{") {
    return std::nullopt;
  }
  const auto bytes = asciiClass(s.substr(1, close - 1));
  size_t j = close + 2;
  const auto least = numberUpTo(s, j, ',');
  if (!bytes || !least || *least == 0) return std::nullopt;
  return ClassRun{*bytes, *least, s.substr(j)};
}

// The bytes that may stand in a match of the bracketed class cls ("[...]" or "[^...]"), as a
// bound: a byte is left out only where the class certainly cannot take it. Bytes outside ASCII
// are kept in a negated class (it takes characters of several bytes) and when case is ignored
// (the twins of "k" and "s"). Nothing when classMembers cannot read the class.
std::optional<std::array<bool, 256>> classBytesBound(std::string_view cls, bool ignoringCase) {
  if (cls.size() < 3 || cls.front() != '[' || cls.back() != ']') return std::nullopt;
  const bool negated = cls[1] == '^';
  auto members = classMembers(cls.substr(negated ? 2 : 1, cls.size() - (negated ? 3 : 2)));
  if (!members) return std::nullopt;
  std::array<bool, 256>& named = *members;
  if (ignoringCase) {
    for (unsigned c = 'a'; c <= 'z'; ++c) named[c] = named[c - 32] = named[c] || named[c - 32];
  }
  std::array<bool, 256> possible{};
  for (unsigned c = 0; c < 256; ++c) {
    possible[c] = c >= 0x80 ? negated || ignoringCase : named[c] != negated;
  }
  return possible;
}

// For a token group that is one class under a count ("(?P<token>[^\s\"']{16,})"), the bound on
// the bytes that may stand in it.
std::optional<std::array<bool, 256>> tokenRunBytes(const TokenParts& parts) {
  const std::string_view body = parts.tokenBody();
  if (body.empty() || body[0] != '[') return std::nullopt;
  const size_t close = classClose(body, 0);
  if (close >= body.size() || !quantifierAt(body, close + 1) ||
      body.find_first_not_of("0123456789,{}+*?", close + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return classBytesBound(body.substr(0, close + 1), parts.tokenIgnoresCase());
}

// Whether an expression matches name bytes alone: letters, digits, "_", "-" and "\\.", groups of
// alternatives, "?", counts, and classes of those (with "\\w").
bool namesOnly(std::string_view h) {
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  auto sameKind = [](char a, char b) {
    auto kind = [](char c) { return std::isdigit(c) ? 0 : std::islower(c) ? 1 : 2; };
    return kind(a) == kind(b);
  };
  for (size_t i = 0; i < h.size();) {
    const char c = h[i];
    if (alnum(c) || c == '_' || c == '-' || c == '|' || c == ')' || c == '?') {
      ++i;
    } else if (c == '\\' && i + 1 < h.size() && (h[i + 1] == '.' || h[i + 1] == '-')) {
      i += 2;
    } else if (h.substr(i, 3) == "(?:" || h.substr(i, 4) == "(?i:") {
      i += h[i + 2] == ':' ? 3 : 4;
    } else if (c == '{') {
      const size_t close = h.find('}', i);
      if (close == std::string_view::npos ||
          h.substr(i + 1, close - i - 1).find_first_not_of("0123456789,") !=
              std::string_view::npos) {
        return false;
      }
      i = close + 1;
    } else if (c == '[') {
      const size_t close = h.find(']', i);
      if (close == std::string_view::npos || close == i + 1 || h[i + 1] == '^') return false;
      const std::string_view m = h.substr(i + 1, close - i - 1);
      for (size_t k = 0; k < m.size(); ++k) {
        if (m.substr(k, 2) == "\\w") {
          ++k;
        } else if (k + 2 < m.size() && m[k + 1] == '-') {
          if (!alnum(m[k]) || !alnum(m[k + 2]) || !sameKind(m[k], m[k + 2])) return false;
          k += 2;
        } else if (!alnum(m[k]) && m[k] != '_' && m[k] != '-' && m[k] != '.') {
          return false;
        }
      }
      i = close + 1;
    } else {
      return false;
    }
  }
  return true;
}

// The bytes that an expression can begin with, as far as its first element tells: a literal
// letter or digit, "\\d" or a class of plain ASCII characters, in each top-level alternative.
std::optional<std::array<bool, 256>> firstBytes(std::string_view body, bool ignoringCase) {
  std::array<bool, 256> first{};
  for (size_t i = 0;; ++i) {
    const size_t from = i;
    skipAlternative(body, i);
    const std::string_view alt = body.substr(from, i - from);
    if (alt.empty()) return std::nullopt;
    const auto c = static_cast<unsigned char>(alt[0]);
    if (std::isalnum(c)) {
      first[c] = true;
      if (ignoringCase) {
        first[std::toupper(c)] = first[std::tolower(c)] = true;
        first[0xC5] = first[0xE2] = true;  // U+017F and U+212A
      }
    } else if (alt.substr(0, 2) == "\\d") {
      for (unsigned d = '0'; d <= '9'; ++d) first[d] = true;
    } else if (c == '[' && alt.size() > 1 && alt[1] != '^') {
      const size_t close = alt.find(']', 2);
      if (close == std::string_view::npos) return std::nullopt;
      const auto members = asciiClass(alt.substr(1, close - 1));
      if (!members) return std::nullopt;
      for (size_t b = 0; b < 256; ++b) first[b] = first[b] || (*members)[b];
    } else {
      return std::nullopt;
    }
    if (i >= body.size()) return first;
  }
}

// The layout of a name-assignment expression split around its token, when it has one.
std::optional<TokenLayout> tokenLayout(const TokenParts& parts) {
  const std::string_view assign = assignPattern();
  if (!(parts.flags.empty() || parts.flags == "(?i)") || parts.before.size() <= assign.size() ||
      parts.before.substr(parts.before.size() - assign.size()) != assign ||
      !namesOnly(parts.before.substr(0, parts.before.size() - assign.size()))) {
    return std::nullopt;
  }
  const std::string_view body = parts.tokenBody();
  const auto first = firstBytes(body, parts.tokenIgnoresCase());
  if (!first) return std::nullopt;
  TokenLayout layout;
  layout.first = *first;
  for (char c : std::string_view(" \t\n\r\f\"'`]")) {
    if (layout.first[static_cast<unsigned char>(c)]) return std::nullopt;
  }
  constexpr std::string_view kEndClass = "(?:[^";
  if (parts.after.substr(0, kEndClass.size()) == kEndClass &&
      parts.after.substr(parts.after.size() - 4) == "]|$)") {
    const auto members =
        asciiClass(parts.after.substr(kEndClass.size(), parts.after.size() - kEndClass.size() - 4));
    if (!members) return std::nullopt;
    layout.endsWithClass = true;
    layout.endClass = *members;
  } else if (!(parts.after.empty() || parts.after == "\\b")) {
    return std::nullopt;
  }
  // One class repeated M to N times: every byte of the token is one of it, and there are M to
  // N of them.
  if (const auto run = classRun(body); run) {
    size_t j = 0;
    const auto most = run->rest == "}" ? std::optional<size_t>(std::string_view::npos)
                                       : numberUpTo(run->rest, j, '}');
    if (most && (run->rest == "}" || j == run->rest.size())) {
      layout.run = run->bytes;
      layout.runMin = run->least;
      layout.runMax = *most;
    }
  }
  return layout;
}

// The layout of pattern when it is a name-assignment expression of the form above (case is
// ignored in the names alone, so the name tail and the token take only the ASCII bytes written).
std::optional<AssignmentShape> assignmentShape(std::string_view p) {
  const std::string_view assign = assignPattern();
  const size_t at = p.find(assign);
  if (at == std::string_view::npos || p.substr(0, 4) != "(?i:") return std::nullopt;
  const std::string_view head = p.substr(0, at);
  // Literals, optional parts and one-character classes: no alternative matches more characters
  // than it is written with, and a character takes at most four bytes.
  size_t i = 4;
  size_t longestName = 0;
  for (size_t from = i;; from = ++i) {
    skipAlternative(head, i);
    if (i >= head.size()) return std::nullopt;
    longestName = std::max(longestName, i - from);
    if (head[i] != '|') break;
  }
  std::string names(head.substr(4, i - 4));
  for (size_t group; (group = names.find("(?:")) != std::string::npos;) names.erase(group, 3);
  // Name bytes, and a "." inside a class ("api[_.-]?key"), where it is one; outside, it would
  // stand for any character.
  bool inClass = false;
  for (char c : names) {
    if (c == '[' || c == ']') {
      inClass = c == '[';
    } else if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '?' ||
                 c == '(' || c == ')' || c == '|' || (inClass && c == '.'))) {
      return std::nullopt;
    }
  }
  constexpr std::string_view kNameTail = "[\\w.-]{0,";
  i += 1;
  if (head.substr(i, kNameTail.size()) != kNameTail) return std::nullopt;
  i += kNameTail.size();
  const auto tail = numberUpTo(head, i, '}');
  if (!tail || i != head.size()) return std::nullopt;
  const std::string_view rest = p.substr(at + assign.size());
  constexpr std::string_view kToken = "(?P<token>";
  if (rest.substr(0, kToken.size()) != kToken) return std::nullopt;
  const auto run = classRun(rest.substr(kToken.size()));
  if (!run || run->rest != "})") return std::nullopt;
  AssignmentShape shape;
  // Up to kAssignFill quotes or blanks before the operator.
  shape.operatorWithin = 4 * longestName + *tail + kAssignFill;
  shape.tokenMin = run->least;
  shape.tokenBytes = run->bytes;
  return shape;
}

}  // namespace

const Scanner::Compiled& Scanner::compiled(size_t index) const {
  Compiled& c = *compiled_[index];
  std::call_once(c.once, [&] {
    c.re = std::make_unique<RE2>(rules_[index].pattern, ruleOptions());
    if (!c.re->ok()) return;
    c.groupCount = c.re->NumberOfCapturingGroups();
    c.groupNames.assign(static_cast<size_t>(c.groupCount) + 1, std::string());
    for (const auto& [group, name] : c.re->CapturingGroupNames()) {
      c.groupNames[static_cast<size_t>(group)] = name;
    }
    auto token = c.re->NamedCapturingGroups().find("token");
    if (token != c.re->NamedCapturingGroups().end()) c.tokenGroup = token->second;
    c.tokenIsWhole =
        c.groupCount == 1 && c.tokenGroup == 1 && tokenSpansPattern(rules_[index].pattern);
    if (c.tokenIsWhole || c.groupCount != 1 || c.tokenGroup != 1) return;
    const auto parts = tokenParts(rules_[index].pattern);
    if (!parts) return;
    c.layout = tokenLayout(*parts);
    RE2::Options options = ruleOptions();
    options.set_longest_match(true);
    bool ok = true;
    auto part = [&](std::string_view a, std::string_view b = {}) {
      auto re = std::make_unique<RE2>(fmt::format("{}{}{}", parts->flags, a, b), options);
      ok = ok && re->ok();
      return re;
    };
    auto trivial = [](std::string_view s) { return s.empty() || s == "\\b"; };
    if (!trivial(parts->before)) {
      c.prefix = part(parts->before);
      c.tokenAndRest = part(parts->group, parts->after);
    }
    if (!trivial(parts->after)) {
      c.token = part(parts->group);
      c.rest = part(parts->after);
    } else {
      c.tokenRun = tokenRunBytes(*parts);
    }
    c.split = ok;
  });
  return c;
}

bool Scanner::triedAtKeywords(size_t index, bool foldedLetters) const {
  const Compiled& c = *compiled_[index];
  return rules_[index].anchored || (c.beginsAtKeyword && !(c.unlessFolded && foldedLetters));
}

Scanner::Scanner() = default;
Scanner::~Scanner() = default;

Result<std::unique_ptr<Scanner>> Scanner::create(
    std::vector<Rule> rules, const std::vector<std::vector<std::string>>& literalSets) {
  std::unique_ptr<Scanner> s(new Scanner());
  std::set<std::string_view> ids;
  std::vector<std::vector<std::string>> keywordsByRule;
  for (const Rule& r : rules) {
    if (!ids.insert(r.id).second)
      return Error(ErrorKind::kInvalidArgument, "repeated rule id " + r.id);
    if (r.keywords.empty())
      return Error(ErrorKind::kInvalidArgument, "rule " + r.id + ": no keywords");
    if (std::string problem = syntaxError(r.pattern); !problem.empty()) {
      return Error(ErrorKind::kInvalidArgument, fmt::format("rule {}: {}", r.id, problem));
    }
    s->compiled_.push_back(std::make_unique<Compiled>());
    Compiled& c = *s->compiled_.back();
    c.leads =
        r.anchored ? std::vector<size_t>{0} : keywordLeads(r.pattern, r.keywords, c.unlessFolded);
    c.beginsAtKeyword = !r.anchored && !c.leads.empty();
    if (r.anchored || c.beginsAtKeyword) {
      c.shape = assignmentShape(r.pattern);
      c.simple = SimpleToken::parse(r.pattern);
    } else {
      c.openings = caseKeptOpenings(r.pattern);
    }
    for (const std::string& word : r.stopwords) {
      if (word == "$") {
        c.shellReferences = true;
      } else if (word == "{") {
        c.templates = true;
      } else if (word == "<") {
        c.angledPlaceholders = true;
      } else {
        c.stopwords.emplace_back(lowerCase(word));
      }
    }
    // A value judged by its shape alone that holds the name's own word is a reference
    // (process.env.DB_PASSWORD, ed25519.Ed25519PrivateKey), not a secret.
    c.judgedByName = r.random && r.pattern.find(assignPattern()) != std::string::npos;
    if (c.judgedByName) {
      for (const std::string& word : r.keywords) c.stopwords.emplace_back(lowerCase(word));
    }
    keywordsByRule.push_back(r.keywords);
  }
  s->rules_ = std::move(rules);
  keywordsByRule.insert(keywordsByRule.end(), literalSets.begin(), literalSets.end());
  s->keywords_ = std::make_unique<KeywordIndex>(keywordsByRule);
  return s;
}

std::vector<Match> Scanner::scan(std::string_view text) const {
  thread_local std::vector<KeywordIndex::Hit> literals;
  return scan(text, literals);
}

std::vector<Match> Scanner::scan(std::string_view text,
                                 std::vector<KeywordIndex::Hit>& literals) const {
  std::vector<Match> out;
  literals.clear();
  if (text.empty()) return out;
  // Per thread, so concurrent scans share nothing mutable.
  thread_local std::vector<KeywordIndex::Hit> hits;
  thread_local std::vector<std::vector<Window>> windows;
  thread_local std::vector<uint32_t> touched;
  keywords_->find(text, hits);
  const auto ruleCount = static_cast<uint32_t>(rules_.size());
  auto literal = [ruleCount](const KeywordIndex::Hit& h) { return h.rule >= ruleCount; };
  for (const KeywordIndex::Hit& h : hits) {
    if (literal(h)) literals.push_back(KeywordIndex::Hit{h.rule - ruleCount, h.start, h.end});
  }
  std::erase_if(hits, literal);
  if (hits.empty()) return out;
  windows.resize(rules_.size());
  touched.clear();
  // The letters that an expression ignoring case takes for "s" and "k" and the keyword search
  // does not.
  const bool folded = text.find("\xC5\xBF") != std::string_view::npos ||
                      text.find("\xE2\x84\xAA") != std::string_view::npos;
  for (const KeywordIndex::Hit& h : hits) {
    const Rule& rule = rules_[h.rule];
    const size_t reach = rule.reach;
    const bool atKeyword = triedAtKeywords(h.rule, folded);
    Window w{h.start > reach ? h.start - reach : 0, std::min(h.end + reach, text.size())};
    if (rule.anchored) w = Window{h.start, std::min(h.start + reach, text.size())};
    auto& list = windows[h.rule];
    if (list.empty()) touched.push_back(h.rule);
    if (atKeyword) {
      for (size_t lead : compiled_[h.rule]->leads) {
        if (lead <= h.start) list.push_back(Window{h.start - lead, w.end});
      }
    } else if (!list.empty() && w.start <= list.back().end) {
      list.back().end = std::max(list.back().end, w.end);
    } else {
      list.push_back(w);
    }
  }
  // Fallback rules (those that judge a value by its shape) go last, so that a specific rule
  // names a secret that both find.
  std::sort(touched.begin(), touched.end(), [this](uint32_t a, uint32_t b) {
    return std::make_pair(rules_[a].random, a) < std::make_pair(rules_[b].random, b);
  });
  for (uint32_t r : touched) {
    if (triedAtKeywords(r, folded)) {
      scanAnchored(r, text, windows[r], out);
    } else {
      scanRule(r, text, windows[r], out);
    }
    windows[r].clear();
  }
  return out;
}

namespace {

// The secret part of a match: the token group when present, else the longest group.
std::string_view secretOf(const std::vector<re2::StringPiece>& groups, int tokenGroup) {
  if (tokenGroup > 0 && !groups[tokenGroup].empty()) return groups[tokenGroup];
  std::string_view best;
  for (size_t g = 1; g < groups.size(); ++g) {
    if (groups[g].size() > best.size()) best = groups[g];
  }
  return best.empty() ? std::string_view(groups[0]) : best;
}

// Letters only, with as many vowels as words have (a random draw has about one in five): an
// identifier such as ASIAPACIFICSOUTHEAST, not a key.
bool readsAsWords(std::string_view s) {
  size_t vowels = 0;
  for (char c : s) {
    const char l = asciiLower(c);
    if (l < 'a' || l > 'z') return false;
    vowels += (l == 'a' || l == 'e' || l == 'i' || l == 'o' || l == 'u') ? 1 : 0;
  }
  return !s.empty() && vowels * 5 >= s.size() * 2;
}

// The secret without the keyword it starts with.
std::string_view afterKeyword(const Rule& rule, std::string_view secret) {
  for (const std::string& k : rule.keywords) {
    if (secret.size() > k.size() && containsIgnoringCase(secret.substr(0, k.size()), k)) {
      return secret.substr(k.size());
    }
  }
  return secret;
}

// looksLikePlaceholder and isDocumentedExample, given the secret in lower case as well.
bool placeholderLowered(std::string_view secret, std::string_view low) {
  // Words that mark a stand-in; a random secret holds one by chance about once in a million.
  static constexpr std::string_view kWords[] = {
      "placeholder", "changeme", "your", "replace", "dummy", "redacted", "insert", "****", "..."};
  size_t run = 1;
  size_t xs = 0;
  for (size_t i = 0; i < secret.size(); ++i) {
    run = (i > 0 && secret[i] == secret[i - 1]) ? run + 1 : 1;
    xs = (low[i] == 'x') ? xs + 1 : 0;
    if (run >= 8 || xs >= 4) return true;
  }
  for (std::string_view word : kWords) {
    if (low.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// FNV-1a, 64 bits: the published example keys are kept as hashes so that no live-looking key
// sits in the source.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

bool documentedExampleLowered(std::string_view secret, std::string_view low) {
  // Vendors' documentation keys that are published for everyone to paste (payment test keys).
  static constexpr uint64_t kPublished[] = {
      0xddd19c486d095d84ull,  // the payment provider's current documentation test key
      0x67e733c2f9035757ull,  // and its earlier one
      0x3f9d1c996e620b67ull,  // the storage emulator's account key
      // The OAuth standards' examples, repeated in every library's documentation: 2.0's access
      // and refresh tokens, authorization code, client secret and client's Basic credentials;
      // 1.0's token and consumer key.
      0x846b2a1e2fad7fcbull,
      0xecc1a4474851bc28ull,
      0x30aa8188bb023e35ull,
      0xd9ad86ad3724159bull,
      0xdc8d8ca0645472e9ull,
      0x058633e2ffe8cd27ull,
      0x03b3433f2c47d86full,
  };
  if (low.find("example") != std::string_view::npos) return true;
  const uint64_t h = fnv1a(secret);
  for (uint64_t p : kPublished) {
    if (p == h) return true;
  }
  return false;
}

// Whether the entropy of s falls short of least. The sum runs over a table of c * log2(c) for
// the counts c; a result within rounding of least is worked out again as shannonEntropy does, so
// that both always agree.
bool entropyBelow(std::string_view s, double least) {
  if (s.size() >= 256) return shannonEntropy(s) < least;
  static const auto kCountLog = [] {
    std::array<double, 256> t{};
    for (size_t c = 1; c < t.size(); ++c) t[c] = static_cast<double>(c) * std::log2(c);
    return t;
  }();
  uint8_t counts[256] = {};
  unsigned char seen[256];
  size_t distinct = 0;
  for (unsigned char c : s) {
    if (counts[c]++ == 0) seen[distinct++] = c;
  }
  double sum = 0;
  for (size_t k = 0; k < distinct; ++k) sum += kCountLog[counts[seen[k]]];
  const auto n = static_cast<double>(s.size());
  const double bits = s.empty() ? 0 : std::log2(n) - sum / n;
  if (std::abs(bits - least) < 1e-9) return shannonEntropy(s) < least;
  return bits < least;
}

// Whether the name that begins at text[k] follows a command that gives it the next word as its
// value: a Dockerfile's ENV and ARG in their older form (ENV NAME v), fish's set with its options
// (set -gx NAME v), csh's setenv and Windows' setx.
bool givenByCommand(std::string_view text, size_t k) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The command or option word ending at end: letters, digits, "-" and "_", not after a "."
  // (a method's name) or a "$" (a variable's); npos when there is none.
  auto wordBefore = [&](size_t end) {
    size_t w = end;
    while (w > 0 && (std::isalnum(static_cast<unsigned char>(text[w - 1])) || text[w - 1] == '-' ||
                     text[w - 1] == '_')) {
      --w;
    }
    return w == end || (w > 0 && (text[w - 1] == '.' || text[w - 1] == '$'))
               ? std::string_view::npos
               : w;
  };
  size_t a = k;
  while (a > 0 && blank(text[a - 1])) --a;
  if (a == k) return false;
  size_t w = wordBefore(a);
  if (w == std::string_view::npos) return false;
  const std::string_view command = text.substr(w, a - w);
  if (command == "ENV" || command == "ARG") return true;
  // At most a few options between the command and the name (set -g -x NAME v).
  for (int options = 0; options < 4 && text[w] == '-'; ++options) {
    a = w;
    while (a > 0 && blank(text[a - 1])) --a;
    if (a == w || (w = wordBefore(a)) == std::string_view::npos) return false;
  }
  const std::string_view word = text.substr(w, a - w);
  return word == "set" || word == "setenv" || word == "setx" || word == "SETX";
}

// Whether a value that a name gives without "=", ":" and the like (a rule judging by shape
// alone takes it then only where the form is unmistakable) sits where such forms are written: a
// flag's value ("--client-secret v"), a quoted value ("#define API_SECRET \"v\""), a table
// row ("| API_SECRET | v |"), an element ("<password>v") or an attribute ("value=\"v\"").
// Code reads the same way otherwise: "PrivateKey | Ed25519PrivateKey" is a union of types,
// "#define SECRETKEYBYTES crypto_sign_ed25519_SECRETKEYBYTES" names one constant for another.
// text[start, ...) is the match, whose name runs up to the operator; the token begins at token.
bool assignedPlainly(std::string_view text, size_t start, size_t token) {
  size_t n = start;
  while (n < token && nameByte(text[n])) ++n;
  const std::string_view op = text.substr(n, token - n);
  // A comma gives a value only after a quoted name on the same line (getenv("NAME", "v"); an
  // escaped quote reads as blanks). Between bare names it separates items, as in
  // (Ed25519PrivateKey, PublicKey), and before a line break it ends a list's item
  // (dh.DHPrivateKey,\n    ed25519.Ed25519PrivateKey,).
  if (const size_t comma = op.find(','); comma != op.npos && op.find_first_of("=:?|") == op.npos) {
    const std::string_view before = op.substr(0, comma);
    return op.find('\n') == op.npos &&
           (before.find_first_of("\"'`") != before.npos || before.find("  ") != before.npos);
  }
  if (op.find_first_of("=:,?") != std::string_view::npos || op.find("||") != op.npos ||
      op.find("</key") != op.npos) {
    return true;
  }
  size_t k = start;  // where the name's run of name bytes begins
  while (k > 0 && nameByte(text[k - 1])) --k;
  auto endsWith = [&](size_t end, std::string_view word) {
    return end >= word.size() && wordAt(text, end - word.size(), word);
  };
  if (op.find('(') != std::string_view::npos) {
    // A setter: setApiKey("v"), client.set_password('v'), withToken("v").
    const size_t dot = text.substr(k, start - k).rfind('.');
    const size_t verb = dot == std::string_view::npos ? k : k + dot + 1;
    auto verbIs = [&](std::string_view word) {
      return start - verb >= word.size() && wordAt(text, verb, word);
    };
    return verbIs("set") || verbIs("with") || verbIs("put");
  }
  if (op.find('|') != std::string_view::npos) {
    while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
    return k > 0 && text[k - 1] == '|';
  }
  if (op.find('>') != std::string_view::npos) {
    // An element named by the name, or by an attribute holding it (<string name="NAME">).
    if (k > 0 && text[k - 1] == '<') return true;
    size_t a = k;
    for (size_t i = 0; i < kAssignFill && a > 0 && blankOrQuote(text[a - 1]); ++i) --a;
    return endsWith(a, "name=") || endsWith(a, "key=");
  }
  if (op.find_first_of("\"'`") != std::string_view::npos || text[k] == '-') return true;
  return givenByCommand(text, k);
}

// Whether a value given to a command or a file is a shell reference rather than the secret
// itself: it begins with "$" ("$DB_PASS", "${DB_PASS}", "$(pass show db)") or holds "${" or "$("
// ("prefix-${SUFFIX}"). A "$" inside a value otherwise is one of its characters, as strong
// passwords often have one ("Sup3r$ecret").
bool shellReference(std::string_view secret) {
  return secret.starts_with('$') || secret.find("${") != std::string_view::npos ||
         secret.find("$(") != std::string_view::npos;
}

// Whether a value is a template's field rather than the secret: it begins with "{" ("{password}",
// "{{ .Values.dbPassword }}") or holds "{{", "${", "%{" or "#{" ("prefix-{{ secret }}",
// "%{DB_PASS}", "#{password}"). A lone "{" inside a value is one of its characters.
bool templateValue(std::string_view secret) {
  if (secret.starts_with('{')) return true;
  for (size_t at = secret.find('{', 1); at != std::string_view::npos;
       at = secret.find('{', at + 1)) {
    const char before = secret[at - 1];
    if (before == '{' || before == '$' || before == '%' || before == '#') return true;
  }
  return false;
}

// Whether a value is a placeholder in angle brackets rather than the secret: it begins with "<"
// ("<password>", "<your-token") or holds a "<" with a ">" after it ("pre<id>post"). A "<"
// without one is one of its characters.
bool angledPlaceholder(std::string_view secret) {
  const size_t open = secret.find('<');
  return open == 0 ||
         (open != std::string_view::npos && secret.find('>', open + 1) != std::string_view::npos);
}

// The tests that reject most candidates of a rule with common keywords come first.
bool plausibleSecret(const Rule& rule, const Scanner::Compiled& c, std::string_view text,
                     size_t start, std::string_view secret) {
  if (rule.random && !looksMachineMade(secret)) return false;
  if (c.judgedByName && secret.data() != nullptr) {
    const auto token = static_cast<size_t>(secret.data() - text.data());
    // A call (base64.b32encode(key)) computes the value; it is not written there.
    if (token + secret.size() < text.size() && text[token + secret.size()] == '(') return false;
    if (!assignedPlainly(text, start, token)) return false;
  }
  if (rule.minEntropy > 0 && entropyBelow(secret, rule.minEntropy)) return false;
  const std::string_view low = lowerCase(secret);
  if (documentedExampleLowered(secret, low)) return false;
  if (rule.noWords && readsAsWords(afterKeyword(rule, secret))) return false;
  if (!rule.structured && placeholderLowered(secret, low)) return false;
  if (c.shellReferences && shellReference(secret)) return false;
  if (c.templates && templateValue(secret)) return false;
  if (c.angledPlaceholders && angledPlaceholder(secret)) return false;
  for (const std::string& word : c.stopwords) {
    if (low.find(word) != std::string_view::npos) return false;
  }
  return true;
}

Match makeMatch(const std::string& ruleID, const Scanner::Compiled& c,
                const std::vector<re2::StringPiece>& groups, size_t start, size_t end) {
  Match m{ruleID, start, end, {}, {}};
  for (int g = 1; g <= c.groupCount; ++g) {
    m.groups.emplace_back(groups[g].data() ? std::string(groups[g]) : std::string());
    if (!c.groupNames[g].empty()) m.named[c.groupNames[g]] = m.groups.back();
  }
  return m;
}

// Where the token of the match text[s, e) lies, found without the engine that tracks groups;
// false when that cannot be told so (the expression is then asked for its groups). The token
// begins where the part before it can end and the rest can begin: the longest match of the part
// before gives the last such place, and the leftmost match of the rest that ends with the match
// the first. When the two agree, every parse of the match puts the token there, the one the
// expression would report included. Its end is found the same way from the token's own part
// and the part after it.
bool tokenSpan(const Scanner::Compiled& c, std::string_view text, size_t s, size_t e,
               re2::StringPiece& token) {
  if (size_t t = 0, u = 0; c.layout && c.layout->locate(text, s, e, t, u)) {
    token = re2::StringPiece(text.data() + t, u - t);
    return true;
  }
  if (!c.split) return false;
  re2::StringPiece m;
  // Where the first of re's matches in text[from, e) that end at e begins. The longest match
  // from each place where one begins is tried, the first few only.
  auto firstEndingAtEnd = [&](const RE2& re, size_t from) {
    for (int tries = 0; tries < 4 && from <= e; ++tries) {
      if (!re.Match(text, from, e, RE2::UNANCHORED, &m, 1)) break;
      const auto at = static_cast<size_t>(m.data() - text.data());
      if (at + m.size() == e) return at;
      from = at + 1;
    }
    return std::string_view::npos;
  };
  // Whether the token can begin at t alone, told from the bytes a token may hold: it begins
  // within the run of such bytes that ends the match, and the part before it ends at no other
  // place in that run than t, the last place where it can end.
  auto onlyPlaceInRun = [&](size_t t) {
    if (!c.tokenRun) return false;
    auto inRun = [&](size_t i) { return (*c.tokenRun)[static_cast<unsigned char>(text[i])]; };
    size_t first = e;
    while (first > s && inRun(first - 1)) --first;
    if (first > t) return false;
    return first == t || !c.prefix->Match(text, s, t - 1, RE2::ANCHOR_START, &m, 1) ||
           s + m.size() < first;
  };
  size_t t = s;
  if (c.prefix) {
    if (!c.prefix->Match(text, s, e, RE2::ANCHOR_START, &m, 1)) return false;
    t = s + m.size();
    if (!onlyPlaceInRun(t) && firstEndingAtEnd(*c.tokenAndRest, s) != t) return false;
  }
  size_t u = e;
  if (c.rest) {
    if (!c.token->Match(text, t, e, RE2::ANCHOR_START, &m, 1)) return false;
    u = t + m.size();
    if (firstEndingAtEnd(*c.rest, t) != u) return false;
  }
  token = re2::StringPiece(text.data() + t, u - t);
  return true;
}

// The groups of the match text[start, end), found by the expression's whole-match search: the
// token by tokenSpan where it can, else by asking the expression again over the match alone.
// It is handed the match with one byte either side, all that a word boundary or a line's start
// or end looks at: over a long text the engine would otherwise run its automaton across the
// match once more before parsing it.
void matchGroups(const Scanner::Compiled& c, std::string_view text, size_t start, size_t end,
                 std::vector<re2::StringPiece>& groups) {
  if (c.tokenIsWhole) {
    groups[1] = groups[0];
  } else if (!tokenSpan(c, text, start, end, groups[1])) {
    const size_t from = start > 0 ? start - 1 : 0;
    const std::string_view around = text.substr(from, std::min(end + 1, text.size()) - from);
    c.re->Match(around, start - from, end - from, RE2::ANCHOR_BOTH, groups.data(),
                c.groupCount + 1);
  }
}

// Finishes a match that the whole-match search found at text[start, ...) in a window ending at
// windowEnd: takes it whole, finds its groups and keeps it when its secret is plausible. Returns
// where the next match may begin.
size_t keepMatch(const Rule& rule, const Scanner::Compiled& c, std::string_view text, size_t start,
                 size_t windowEnd, std::vector<re2::StringPiece>& groups, std::vector<Match>& out) {
  // A match that ends at a window's edge may have been cut short: take it whole.
  if (start + groups[0].size() == windowEnd && windowEnd < text.size()) {
    c.re->Match(text, start, text.size(), RE2::ANCHOR_START, groups.data(), 1);
  }
  const size_t end = start + groups[0].size();
  matchGroups(c, text, start, end, groups);
  if (plausibleSecret(rule, c, text, start, secretOf(groups, c.tokenGroup))) {
    out.push_back(makeMatch(rule.id, c, groups, start, end));
  }
  return end > start ? end : end + 1;
}

}  // namespace

// Where in the window w a match of a rule whose matches begin with one of openings may begin, in
// order: the leftmost match there is the first that an attempt at one of these places finds.
// False when there are none to look for, or so many that a search of the window costs less.
bool Scanner::openingsIn(const std::vector<std::string>& openings, std::string_view text, Window w,
                         std::vector<size_t>& starts) {
  if (openings.empty() || w.start >= w.end) return false;
  // An attempt that fails reads a few dozen bytes; a search reads each byte once.
  const size_t most = 8 + (w.end - w.start) / 32;
  starts.clear();
  const std::string_view within = text.substr(0, w.end);
  for (const std::string& o : openings) {
    for (size_t at = within.find(o, w.start); at != std::string_view::npos;
         at = within.find(o, at + 1)) {
      if (starts.size() >= most) return false;
      starts.push_back(at);
    }
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return true;
}

void Scanner::scanRule(size_t index, std::string_view text, const std::vector<Window>& windows,
                       std::vector<Match>& out) const {
  const Compiled& c = compiled(index);
  if (!c.re->ok()) return;
  const Rule& rule = rules_[index];
  std::vector<re2::StringPiece> groups(static_cast<size_t>(c.groupCount) + 1);
  size_t pos = 0;
  for (const Window& w : windows) {
    thread_local std::vector<size_t> starts;
    if (openingsIn(c.openings, text, Window{std::max(w.start, pos), w.end}, starts)) {
      for (size_t at : starts) {
        if (at < pos || !c.re->Match(text, at, w.end, RE2::ANCHOR_START, groups.data(), 1)) {
          continue;
        }
        pos = keepMatch(rule, c, text, at, w.end, groups, out);
      }
      continue;
    }
    // The whole match alone lets the expression run as a plain automaton; its groups are found
    // afterwards, over the match.
    for (size_t from = std::max<size_t>(w.start, pos);
         from <= w.end && c.re->Match(text, from, w.end, RE2::UNANCHORED, groups.data(), 1);
         from = pos) {
      const auto start = static_cast<size_t>(groups[0].data() - text.data());
      pos = keepMatch(rule, c, text, start, w.end, groups, out);
    }
  }
}

// The places a rule is tried at, in order; without the rule's own bound on its reach, each
// reaches as far as the windows that overlap its own.
void Scanner::sortAndReach(const Rule& rule, std::vector<Window>& starts) {
  std::sort(starts.begin(), starts.end(),
            [](const Window& a, const Window& b) { return a.start < b.start; });
  if (!rule.anchored) {
    // A search of the windows around the keywords reaches, from one keyword, as far as the
    // windows that overlap its own; an attempt at a keyword reaches as far, and so finds every
    // match that the search finds (also one longer than the rule's reach).
    for (size_t i = 0, j = 0; i < starts.size(); i = j) {
      size_t end = starts[i].end;
      for (j = i + 1; j < starts.size() &&
                      starts[j].start - std::min<size_t>(rule.reach, starts[j].start) <= end;
           ++j) {
        end = std::max(end, starts[j].end);
      }
      for (size_t k = i; k < j; ++k) starts[k].end = end;
    }
  }
}

// A rule whose matches begin at a keyword (or a known distance before one) is tried there alone,
// anchored: cheap however many keyword occurrences a text holds, where a search through the
// windows around them is not.
void Scanner::scanAnchored(size_t index, std::string_view text, std::vector<Window>& starts,
                           std::vector<Match>& out) const {
  const Rule& rule = rules_[index];
  const std::optional<SimpleToken>& simple = compiled_[index]->simple;
  sortAndReach(rule, starts);
  std::vector<re2::StringPiece> groups;
  size_t pos = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    const Window& w = starts[i];
    // Two keywords (or two leads) may name one place: it is tried once.
    if (w.start < pos || (i > 0 && starts[i - 1].start == w.start)) continue;
    if (simple) {
      size_t end = 0;
      size_t tokenEnd = 0;
      auto found = simple->match(text, w.start, w.end, end, tokenEnd);
      // A match that ends at the window's edge may have been cut short: take it whole.
      if (found == SimpleToken::Found::kMatch && end == w.end && w.end < text.size()) {
        size_t wholeEnd = 0;
        size_t wholeToken = 0;
        const auto whole = simple->match(text, w.start, text.size(), wholeEnd, wholeToken);
        if (whole == SimpleToken::Found::kMatch) {
          end = wholeEnd;
          tokenEnd = wholeToken;
        } else if (whole == SimpleToken::Found::kAskTheEngine) {
          found = whole;
        }
      }
      if (found == SimpleToken::Found::kNone) continue;
      if (found == SimpleToken::Found::kMatch) {
        const std::string_view secret = text.substr(w.start, tokenEnd - w.start);
        if (plausibleSecret(rule, *compiled_[index], text, w.start, secret)) {
          std::string token(secret);
          out.push_back(Match{rule.id, w.start, end, {token}, {{"token", token}}});
        }
        pos = end > w.start ? end : end + 1;
        continue;
      }
    }
    const Compiled& c = compiled(index);
    if (!c.re->ok()) return;
    groups.resize(static_cast<size_t>(c.groupCount) + 1);
    // Asking for the whole match alone lets the expression run as a plain automaton, which
    // gives up within a few bytes where there is none; only a match is parsed into its groups.
    if ((c.shape && !c.shape->possibleAt(text, w.start)) ||
        !c.re->Match(text, w.start, w.end, RE2::ANCHOR_START, groups.data(), 1)) {
      continue;
    }
    pos = keepMatch(rule, c, text, w.start, w.end, groups, out);
  }
}

double shannonEntropy(std::string_view s) {
  if (s.empty()) return 0;
  size_t counts[256] = {};
  for (unsigned char c : s) ++counts[c];
  double bits = 0;
  const double n = static_cast<double>(s.size());
  for (size_t count : counts) {
    if (count == 0) continue;
    double p = static_cast<double>(count) / n;
    bits -= p * std::log2(p);
  }
  return bits;
}

bool looksLikePlaceholder(std::string_view secret) {
  return placeholderLowered(secret, lowerCase(secret));
}

bool isDocumentedExample(std::string_view secret) {
  return documentedExampleLowered(secret, lowerCase(secret));
}

bool looksMachineMade(std::string_view secret) {
  size_t upper = 0, lower = 0, digits = 0, separators = 0;
  for (unsigned char c : secret) {
    if (c >= 'A' && c <= 'Z')
      ++upper;
    else if (c >= 'a' && c <= 'z')
      ++lower;
    else if (c >= '0' && c <= '9')
      ++digits;
    else if (c == '-' || c == '_' || c == '.')
      ++separators;
  }
  if (secret.size() < 16 || upper + lower < 2 || digits == 0) return false;
  // A counting run (0123456, abcdefg) is typed by a person filling in a form.
  for (size_t i = 0, run = 1; i + 1 < secret.size(); ++i) {
    run = secret[i + 1] == secret[i] + 1 ? run + 1 : 1;
    if (run >= 6) return false;
  }
  // Words joined by separators (my-service-name-v2) are names, not keys.
  if (separators > 2 && separators * 8 > secret.size()) return false;
  return (upper >= 2 && lower >= 2) || digits >= 3;
}

}  // namespace qt::scanner
