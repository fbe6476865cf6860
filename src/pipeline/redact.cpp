#include "pipeline/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "json/value.h"
#include "pipeline/escape_view.h"
#include "scanner/keyword_index.h"
#include "state/state_dir.h"
#include "util/text.h"
#include "util/word.h"

namespace qt::pipeline {
namespace {

bool has(std::string_view text, std::string_view literal) {
  return text.find(literal) != std::string_view::npos;
}
bool has(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// Whether text may hold one of the credential key names of the first two patterns, ignoring
// letter case. Case-insensitive matching also folds U+017F (long s) to "s" and U+212A (Kelvin
// sign) to "k", so their UTF-8 forms count as a possible hit.
bool mayHoldKeyName(std::string_view text) {
  static constexpr std::string_view kStems[] = {"key", "secret", "passw", "token", "credential"};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(asciiLower(text[i]));
    if (c == 0xC5 || c == 0xE2) {
      if ((c == 0xC5 && i + 1 < n && p[i + 1] == 0xBF) ||
          (c == 0xE2 && i + 2 < n && p[i + 1] == 0x84 && p[i + 2] == 0xAA)) {
        return true;
      }
      continue;
    }
    if (c != 'k' && c != 's' && c != 'p' && c != 't' && c != 'c') continue;
    for (std::string_view stem : kStems) {
      if (stem[0] != c || n - i < stem.size()) continue;
      size_t j = 1;
      while (j < stem.size() && asciiLower(text[i + j]) == stem[j]) ++j;
      if (j == stem.size()) return true;
    }
  }
  return false;
}

bool hasDigitRun(std::string_view text, size_t want) {
  size_t run = 0;
  for (char c : text) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run >= want) return true;
  }
  return false;
}

// Literals whose absence rules rows out, found in one automaton pass (letter case ignored,
// which can only let more rows run).
enum Literal {
  kStem,
  kFolded,
  kScheme,
  kAkia,
  kGhp,
  kGhs,
  kSk,
  kXox,
  kBearer,
  kEyj,
  kBegin,
  kQlt,
  kQle,
  kQlk,
  kIpPrefix,
  kLiteralCount
};

using LiteralHits = std::vector<scanner::KeywordIndex::Hit>;

// The literals by Literal; the secret scanner looks for them too, in its own pass.
const std::vector<std::vector<std::string>>& literalSets() {
  static const std::vector<std::vector<std::string>> sets = {
      {"key", "secret", "passw", "token", "credential"},
      {"\xC5\xBF", "\xE2\x84\xAA"},
      {"://"},
      {"akia"},
      {"ghp_"},
      {"ghs_"},
      {"sk-"},
      {"xox"},
      {"bearer"},
      {"eyj"},
      {"-----begin"},
      {"qlt-"},
      {"qle-"},
      {"qlk_live_"},
      {"10.", "192.168.", "172."},
  };
  return sets;
}

const scanner::KeywordIndex& literalIndex() {
  static const scanner::KeywordIndex index(literalSets());
  return index;
}

bool notQuote(unsigned char c) { return c != '"' && c != '\''; }
bool notSpaceOrQuote(unsigned char c) {
  return notQuote(c) && c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r';
}
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Case-insensitive letters also match the UTF-8 bytes of U+017F and U+212A.
bool emailByte(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
         c == '%' || c == '+' || c == '-' || c == '@' || c == 0xC5 || c == 0xBF || c == 0xE2 ||
         c == 0x84 || c == 0xAA;
}
bool ssnByte(unsigned char c) { return isDigit(c) || c == '-'; }
bool phoneByte(unsigned char c) {
  return isDigit(c) || c == ' ' || c == '.' || c == '(' || c == ')' || c == '+' || c == '-';
}
bool ipByte(unsigned char c) { return isDigit(c) || c == '.'; }

// One supplemental pattern: expression and replacement template ($1 and ${1} stand for group 1).
// Where every byte of every match lies in a known alphabet, the text splits into maximal runs of
// that alphabet; no match crosses a run's edge, so only runs that pass segmentMayMatch are
// searched. A run that passes holds the seed byte, so the runs are found from its places.
struct PatternRow {
  const char* expression;
  const char* replacement;
  bool (*inAlphabet)(unsigned char c) = nullptr;
  bool (*segmentMayMatch)(std::string_view segment) = nullptr;
  char seed = 0;
};

const PatternRow kRows[detail::kPatternCount] = {
    {R"re((?i)\b(API[_-]?KEY|APIKEY|ACCESS[_-]?KEY|SECRET[_-]?KEY|CLIENT[_-]?SECRET|SECRET|PASSWORD|PASSWD|PRIVATE[_-]?KEY|AUTH[_-]?TOKEN|TOKEN|CREDENTIALS?|SESSION[_-]?KEY)\s*=\s*[^\s"']+)re",
     "$1=[REDACTED]", notQuote, [](std::string_view t) { return has(t, '=') && mayHoldKeyName(t); },
     '='},
    {
        R"re((?i)("(?:api[_-]?key|apikey|access[_-]?key|secret[_-]?key|client[_-]?secret|secret|password|passwd|private[_-]?key|auth[_-]?token|token|credentials?|session[_-]?key)"\s*:\s*)"(?:[^"\\]|\\.)*")re",
        R"(${1}"[REDACTED]")",
    },
    {R"re(([a-zA-Z][a-zA-Z0-9+.\-]*://[^\s:@/"']*):[^\s@/"']+@)re", "$1:[REDACTED]@",
     notSpaceOrQuote, [](std::string_view t) { return has(t, "://") && has(t, '@'); }, '@'},
    {
        R"re(\bAKIA[A-Z0-9]{16}\b)re",
        "[REDACTED_AWS_KEY]",
    },
    {
        R"re(\bghp_[A-Za-z0-9]{36}\b)re",
        "[REDACTED_GITHUB_TOKEN]",
    },
    {
        R"re(\bghs_[A-Za-z0-9]{36}\b)re",
        "[REDACTED_GITHUB_TOKEN]",
    },
    {
        R"re(\bsk-[A-Za-z0-9_-]{20,})re",
        "[REDACTED_LLM_KEY]",
    },
    {
        R"re(\bxox[baprs]-[A-Za-z0-9-]{10,})re",
        "[REDACTED_SLACK_TOKEN]",
    },
    {
        R"re((?i)\bbearer\s+[A-Za-z0-9._~+/-]{20,}=*)re",
        "Bearer [REDACTED]",
    },
    {
        R"re(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})re",
        "[REDACTED_JWT]",
    },
    {
        R"re(-----BEGIN[A-Z0-9 ]*PRIVATE KEY-----[^"]*?-----END[A-Z0-9 ]*PRIVATE KEY-----)re",
        "[REDACTED_PEM_BLOCK]",
    },
    {
        R"re(\bQLT-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}\b)re",
        "[REDACTED_QUORLIN_KEY]",
    },
    {
        R"re(\bQLE-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}\b)re",
        "[REDACTED_QUORLIN_ENGINEER_KEY]",
    },
    {
        R"re(\bqlk_live_[A-Za-z0-9_-]{20,})re",
        "[REDACTED_QUORLIN_ORG_KEY]",
    },
    {R"re((?i)\b[a-z0-9._%+\-]+@[a-z0-9.\-]+\.[a-z]{2,24}\b)re", "[REDACTED_EMAIL]", emailByte,
     [](std::string_view t) { return has(t, '@'); }, '@'},
    {R"re(\b\d{3}-\d{2}-\d{4}\b)re", "[REDACTED_SSN]", ssnByte,
     [](std::string_view t) { return t.size() >= 11 && has(t, '-'); }, '-'},
    {R"re((?:\+?1[ .\-]?)?(?:\(\d{3}\)[ .\-]?|\d{3}[ .\-])\d{3}[ .\-]\d{4})re", "[REDACTED_PHONE]",
     phoneByte, [](std::string_view t) { return t.size() >= 12 && hasDigitRun(t, 4); }},
    {
        R"re(\+[1-9]\d{9,14}\b)re",
        "[REDACTED_PHONE]",
    },
    {R"re(\b(?:10\.\d{1,3}\.\d{1,3}\.\d{1,3}|192\.168\.\d{1,3}\.\d{1,3}|172\.(?:1[6-9]|2\d|3[01])\.\d{1,3}\.\d{1,3})\b)re",
     "[REDACTED_PRIVATE_IP]", ipByte,
     [](std::string_view t) {
       return t.size() >= 7 && (has(t, "10.") || has(t, "192.168.") || has(t, "172."));
     },
     '.'},
};

const std::array<std::unique_ptr<RE2>, detail::kPatternCount>& compiledRows() {
  static const auto rows = [] {
    std::array<std::unique_ptr<RE2>, detail::kPatternCount> out;
    for (size_t i = 0; i < detail::kPatternCount; ++i) {
      out[i] = std::make_unique<RE2>(kRows[i].expression);
      if (!out[i]->ok()) {
        std::fprintf(stderr, "quorlin-teams: redaction pattern %zu: %s\n", i + 1,
                     out[i]->error().c_str());
        std::abort();
      }
    }
    return out;
  }();
  return rows;
}

using Alphabet = std::array<bool, 256>;

const std::array<Alphabet, detail::kPatternCount>& rowAlphabets() {
  static const auto tables = [] {
    std::array<Alphabet, detail::kPatternCount> out{};
    for (size_t i = 0; i < detail::kPatternCount; ++i) {
      if (kRows[i].inAlphabet == nullptr) continue;
      for (int c = 0; c < 256; ++c) out[i][c] = kRows[i].inAlphabet(static_cast<unsigned char>(c));
    }
    return out;
  }();
  return tables;
}

void appendExpanded(std::string& out, std::string_view tmpl, std::string_view group1) {
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl.compare(i, 2, "$1") == 0) {
      out.append(group1);
      i += 1;
    } else if (tmpl.compare(i, 4, "${1}") == 0) {
      out.append(group1);
      i += 3;
    } else {
      out.push_back(tmpl[i]);
    }
  }
}

// Replaces the non-overlapping matches of one pattern, matching on the escape-blanked view of
// text and cutting the original at spans widened to whole escape sequences.
class Replacer {
 public:
  Replacer(const RE2& re, const char* tmpl, const EscapeView& ev, std::string_view text,
           std::string& out)
      : re_(re),
        tmpl_(tmpl),
        ev_(ev),
        view_(ev.view()),
        text_(text),
        out_(out),
        want_(re.NumberOfCapturingGroups() >= 1 ? 2 : 1) {}

  // Replaces every match that lies in view[from, to), left to right.
  void searchIn(size_t from, size_t to) {
    re2::StringPiece groups[2];
    for (size_t at = std::max(from, pos_);
         at <= to && re_.Match(view_, at, to, RE2::UNANCHORED, groups, want_); at = pos_) {
      size_t start = groups[0].data() - view_.data();
      size_t end = start + groups[0].size();
      pos_ = end > start ? end : end + 1;  // no pattern matches empty text; guard all the same
      if (end > start) replace(start, end, groups[1]);
    }
  }
  // Replaces the match that begins at view[at], unless an earlier match took that place.
  void tryAt(size_t at) {
    if (at < pos_) return;
    re2::StringPiece groups[2];
    if (!re_.Match(view_, at, view_.size(), RE2::ANCHOR_START, groups, want_)) return;
    size_t end = at + groups[0].size();
    pos_ = end > at ? end : end + 1;
    if (end > at) replace(at, end, groups[1]);
  }
  // Copies the rest of the text; false when nothing was replaced (out untouched).
  bool finish() {
    if (changed_) out_.append(text_.substr(copied_));
    return changed_;
  }

 private:
  void replace(size_t start, size_t end, re2::StringPiece group1) {
    auto [wStart, wEnd] = ev_.widen(start, end);
    wStart = std::max(wStart, copied_);
    std::string_view g1;
    if (want_ == 2 && group1.data() != nullptr) {
      size_t g = group1.data() - view_.data();
      auto [gs, ge] = ev_.widen(g, g + group1.size());
      gs = std::max(gs, wStart);
      g1 = text_.substr(gs, std::min(ge, wEnd) - gs);
    }
    if (!changed_) out_.clear();
    changed_ = true;
    out_.append(text_.substr(copied_, wStart - copied_));
    appendExpanded(out_, tmpl_, g1);
    copied_ = wEnd;
    pos_ = std::max(pos_, wEnd);
  }

  const RE2& re_;
  const char* tmpl_;
  const EscapeView& ev_;
  std::string_view view_;
  std::string_view text_;
  std::string& out_;
  const int want_;
  size_t pos_ = 0;
  size_t copied_ = 0;
  bool changed_ = false;
};

// Runs one row over text; with segments, only over the alphabet runs that may hold a match.
bool applyRow(size_t row, const EscapeView& ev, std::string_view text, bool segmented,
              std::string& out) {
  const PatternRow& r = kRows[row];
  Replacer replacer(*compiledRows()[row], r.replacement, ev, text, out);
  std::string_view view = ev.view();
  if (!segmented || r.inAlphabet == nullptr) {
    replacer.searchIn(0, view.size());
    return replacer.finish();
  }
  const auto& alphabet = rowAlphabets()[row];
  const auto* p = reinterpret_cast<const unsigned char*>(view.data());
  const size_t n = view.size();
  auto search = [&](size_t start, size_t end) {
    if (end > start && r.segmentMayMatch(view.substr(start, end - start))) {
      replacer.searchIn(start, end);
    }
  };
  if (r.seed != 0) {
    // The runs around the seed's places, each once.
    for (size_t at = view.find(r.seed); at != std::string_view::npos; at = view.find(r.seed, at)) {
      size_t start = at;
      while (start > 0 && alphabet[p[start - 1]]) --start;
      while (at < n && alphabet[p[at]]) ++at;
      search(start, at);
    }
    return replacer.finish();
  }
  for (size_t i = 0; i < n;) {
    while (i < n && !alphabet[p[i]]) ++i;
    size_t start = i;
    while (i < n && alphabet[p[i]]) ++i;
    search(start, i);
  }
  return replacer.finish();
}

bool isTokenChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '/' || c == '=' || c == '_' || c == '~';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// Text with its percent escapes of printable ASCII decoded (a secret in a query string), and
// for each decoded byte the offset it came from; false when there is no such escape.
bool percentDecode(std::string_view text, std::string& decoded, std::vector<size_t>& from) {
  size_t at = text.find('%');
  if (at == std::string_view::npos) return false;
  decoded.assign(text.substr(0, at));
  from.resize(at);
  for (size_t i = 0; i < at; ++i) from[i] = i;
  bool any = false;
  for (size_t i = at; i < text.size(); ++i) {
    from.push_back(i);
    if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
        hexDigit(text[i + 2]) >= 0) {
      int v = hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]);
      if (v >= 0x20 && v < 0x7f) {
        decoded.push_back(static_cast<char>(v));
        any = true;
        i += 2;
        continue;
      }
    }
    decoded.push_back(text[i]);
  }
  from.push_back(text.size());
  return any;
}

bool segmentByte(unsigned char c) {
  return c > ' ' && c != '"' && c != '\'' && c != '<' && c != '>' && c != '`';
}

// Spans the scanner finds in percent-decoded text, as spans of the text itself. Only the runs
// of URL-like text (no space or quote) that hold an escape are decoded and scanned.
void addPercentDecodedSpans(const scanner::Scanner& scanner, std::string_view view,
                            std::vector<redactSpan>& spans) {
  thread_local std::string decoded;
  thread_local std::vector<size_t> from;
  const auto* p = reinterpret_cast<const unsigned char*>(view.data());
  for (size_t at = view.find('%'); at != std::string_view::npos; at = view.find('%', at)) {
    size_t start = at;
    size_t end = at;
    while (start > 0 && segmentByte(p[start - 1])) --start;
    while (end < view.size() && segmentByte(p[end])) ++end;
    at = end;
    std::string_view segment = view.substr(start, end - start);
    if (!percentDecode(segment, decoded, from)) continue;
    std::vector<scanner::Match> matches = scanner.scan(decoded);
    for (redactSpan& s : detail::spansFromMatches(decoded, matches)) {
      spans.push_back(redactSpan{start + from[s.start], start + from[s.end], std::move(s.ruleID)});
    }
  }
}

// The scanner layer over text and its escape view: false (out untouched) when nothing is to be
// replaced.
bool scannerLayer(std::string_view bytes, const EscapeView& ev, std::string& out,
                  LiteralHits& literals) {
  const scanner::Scanner* scanner = secretScanner();
  if (scanner == nullptr || bytes.empty()) return false;
  std::vector<redactSpan> spans =
      detail::spansFromMatches(ev.view(), scanner->scan(ev.view(), literals));
  addPercentDecodedSpans(*scanner, ev.view(), spans);
  if (spans.empty()) return false;
  for (redactSpan& s : spans) std::tie(s.start, s.end) = ev.widen(s.start, s.end);
  out = detail::replaceSpans(bytes, std::move(spans));
  return true;
}

// Rows by what their matches hold, for the tests in candidateRows.
enum Row : size_t {
  kAssignmentRow = 0,
  kMemberRow = 1,
  kUrlPasswordRow = 2,
  kBearerRow = 8,
  kEmailRow = 14,
  kSsnRow = 15,
  kPhoneRow = 16,
  kIntlPhoneRow = 17,
  kPrivateIpRow = 18,
};

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

size_t skipSpaces(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(static_cast<unsigned char>(t[i]))) ++i;
  return i;
}

bool digitsAt(std::string_view t, size_t i, size_t count) {
  if (i + count > t.size()) return false;
  for (size_t k = i; k < i + count; ++k) {
    if (!isDigit(static_cast<unsigned char>(t[k]))) return false;
  }
  return true;
}

// count numbers of one to three digits, joined by dots, from i on.
bool dottedNumbersAt(std::string_view t, size_t i, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    if (k > 0 && (i >= t.size() || t[i++] != '.')) return false;
    size_t digits = 0;
    while (i < t.size() && isDigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
    if (digits == 0 || digits > 3) return false;
  }
  return true;
}

bool isPhoneSeparator(unsigned char c) { return c == ' ' || c == '.' || c == '-'; }

// Whether the three digits at k (followed by a separator and four digits) end a phone number:
// an area code of three digits before them, bare with a separator after it or in parentheses.
bool areaCodeBefore(std::string_view t, size_t k) {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  if (k >= 4 && isPhoneSeparator(p[k - 1]) && digitsAt(t, k - 4, 3)) return true;
  size_t close = k >= 1 && isPhoneSeparator(p[k - 1]) ? k - 1 : k;
  return close >= 5 && p[close - 1] == ')' && digitsAt(t, close - 4, 3) && p[close - 5] == '(';
}

// Which rows a credential name stem at t[start, end) announces: bit 0 the assignment row, when
// "=" follows the name, bit 1 the member row, when "\"" and ":" and "\"" follow it. The stems
// extend to the names the rows take: "passw" to "password" and "passwd", "credential" to
// "credentials".
unsigned credentialRows(std::string_view t, size_t start, size_t end) {
  unsigned rows = 0;
  size_t ends[2] = {end, end};
  auto follows = [&](std::string_view rest) {
    return t.size() - end >= rest.size() &&
           std::equal(rest.begin(), rest.end(), t.begin() + static_cast<ptrdiff_t>(end),
                      [](char a, char b) { return asciiLower(b) == a; });
  };
  if (end - start == 5 && asciiLower(t[start]) == 'p') {
    ends[0] = follows("ord") ? end + 3 : end;
    ends[1] = follows("d") ? end + 1 : end;
  } else if (end - start == 10 && follows("s")) {
    ends[1] = end + 1;
  }
  for (size_t e : ends) {
    size_t i = skipSpaces(t, e);
    if (i < t.size() && t[i] == '=') rows |= 1;
    if (e < t.size() && t[e] == '"') {
      i = skipSpaces(t, e + 1);
      if (i < t.size() && t[i] == ':' && (i = skipSpaces(t, i + 1)) < t.size() && t[i] == '"') {
        rows |= 2;
      }
    }
  }
  return rows;
}

// Marks the rows that the credential name stem at t[start, end) announces.
void markCredentialName(std::string_view t, size_t start, size_t end,
                        std::bitset<detail::kPatternCount>& rows) {
  const unsigned announced = credentialRows(t, start, end);
  if (announced & 1) rows.set(kAssignmentRow);
  if (announced & 2) rows.set(kMemberRow);
}

// The rows that a literal alone announces, with the literal as the row spells it (empty where
// the row ignores case) and whether a word boundary precedes it.
struct LiteralRow {
  Literal literal;
  size_t row;
  std::string_view exact;
  bool wordStart;
};
constexpr LiteralRow kLiteralRows[] = {
    {kAkia, 3, "AKIA", true},      {kGhp, 4, "ghp_", true},
    {kGhs, 5, "ghs_", true},       {kSk, 6, "sk-", true},
    {kXox, 7, "xox", true},        {kBearer, kBearerRow, "", true},
    {kEyj, 9, "eyJ", true},        {kBegin, 10, "-----BEGIN", false},
    {kQlt, 11, "QLT-", true},      {kQle, 12, "QLE-", true},
    {kQlk, 13, "qlk_live_", true},
};

void markLiteralRows(std::string_view t, const scanner::KeywordIndex::Hit& h,
                     std::bitset<detail::kPatternCount>& rows) {
  const bool wordStart = h.start == 0 || !isWordByte(t[h.start - 1]);
  if (h.rule == kStem) {
    markCredentialName(t, h.start, h.end, rows);
  } else if (h.rule == kIpPrefix) {
    // "10." and "172." take three more numbers, "192.168." two.
    const size_t numbers = h.end - h.start == 8 ? 2 : 3;
    if (wordStart && dottedNumbersAt(t, h.end, numbers)) rows.set(kPrivateIpRow);
  }
  for (const LiteralRow& l : kLiteralRows) {
    if (l.literal != h.rule || (l.wordStart && !wordStart)) continue;
    if (l.exact.empty() || t.substr(h.start, l.exact.size()) == l.exact) rows.set(l.row);
  }
}

// An "@" with an address byte before it and a dotted domain after it.
bool mayHoldEmail(std::string_view t) {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  for (size_t at = t.find('@'); at != std::string_view::npos; at = t.find('@', at + 1)) {
    if (at == 0 || p[at - 1] == '@' || !emailByte(p[at - 1])) continue;
    for (size_t i = at + 1; i + 1 < t.size() && emailByte(p[i]) && p[i] != '@'; ++i) {
      if (p[i] == '.' && i > at + 1 && emailByte(p[i + 1]) && !isDigit(p[i + 1])) return true;
    }
  }
  return false;
}

// A bit for each of the eight bytes at p (bit k for p[k]), set where the byte is an ASCII digit.
// Each byte with its top bit set minus '0' (or minus '9' + 1) borrows nothing from its
// neighbour, and keeps that bit exactly when the byte's low seven bits reach '0' (or pass '9');
// the product gathers the eight top bits into one byte.
uint64_t digitBits(const unsigned char* p) {
  const auto w = loadLittle<uint64_t>(p);
  const uint64_t fromZero = (w | kByteTops) - kEveryByte * '0';
  const uint64_t pastNine = (w | kByteTops) - kEveryByte * ('9' + 1);
  const uint64_t tops = fromZero & ~pastNine & ~w & kByteTops;
  return ((tops >> 7) * 0x0102040810204080u) >> 56;
}

// Phone numbers end in three digits, a separator and four digits; social security numbers are
// three digits, "-", two digits, "-", four digits; international numbers a "+" and ten digits.
void markNumberRows(std::string_view t, std::bitset<detail::kPatternCount>& rows) {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  const size_t n = t.size();
  // A run of three digits or more ends at i, before the end, where t[i] is no digit and the three
  // bytes before it are. The text is read 64 bytes at a time as a mask of its digits.
  uint64_t before = 0;  // the digits of the 64 bytes before
  for (size_t b = 0; b < n; b += 64) {
    uint64_t d = 0;
    if (b + 64 <= n) {
      for (size_t k = 0; k < 64; k += 8) d |= digitBits(p + b + k) << k;
    } else {
      for (size_t j = b; j < n; ++j) d |= static_cast<uint64_t>(isDigit(p[j])) << (j - b);
    }
    uint64_t ends =
        ~d & (d << 1 | before >> 63) & (d << 2 | before >> 62) & (d << 3 | before >> 61);
    before = d;
    for (; ends != 0; ends &= ends - 1) {
      const size_t i = b + static_cast<size_t>(std::countr_zero(ends));
      if (i >= n) break;
      const unsigned char sep = p[i];
      if (isPhoneSeparator(sep) && digitsAt(t, i + 1, 4) && areaCodeBefore(t, i - 3)) {
        rows.set(kPhoneRow);
      }
      if (sep == '-' && digitsAt(t, i + 1, 2) && i + 3 < n && p[i + 3] == '-' &&
          digitsAt(t, i + 4, 4)) {
        rows.set(kSsnRow);
      }
    }
  }
  for (size_t plus = t.find('+'); plus != std::string_view::npos; plus = t.find('+', plus + 1)) {
    if (plus + 1 < n && p[plus + 1] != '0' && digitsAt(t, plus + 1, 10)) rows.set(kIntlPhoneRow);
  }
}

// hits: the literals in t.
std::bitset<detail::kPatternCount> candidateRows(std::string_view t, const LiteralHits& hits) {
  std::bitset<detail::kPatternCount> rows;
  bool scheme = false;
  for (const auto& h : hits) {
    markLiteralRows(t, h, rows);
    scheme = scheme || h.rule == kScheme;
    // Ignoring case, the expressions also read these as "s" and "k".
    if (h.rule == kFolded) rows.set(kAssignmentRow).set(kMemberRow).set(kEmailRow);
  }
  if (scheme && has(t, '@')) rows.set(kUrlPasswordRow);
  if (!rows[kEmailRow] && mayHoldEmail(t)) rows.set(kEmailRow);
  markNumberRows(t, rows);
  return rows;
}

// Which rows may match a text: each row's test below is false only where its expression cannot
// match, and looks at the few places where a match would have to be (a keyword, an "@", a digit
// run), so a clean text costs about one pass however many rows there are.
class RowFilter {
 public:
  explicit RowFilter(bool enabled) : enabled_(enabled) {}
  // known: the literals in view when the scanner's pass found them already, else nullptr.
  void look(std::string_view view, const LiteralHits* known = nullptr) {
    if (!enabled_) return;
    thread_local LiteralHits found;
    if (known == nullptr) literalIndex().find(view, found);
    hits_ = known != nullptr ? known : &found;
    candidates_ = candidateRows(view, *hits_);
  }
  bool enabled() const { return enabled_; }
  bool mayMatch(size_t row) const { return !enabled_ || candidates_[row]; }
  // The literals of the text last looked at.
  const LiteralHits& hits() const { return *hits_; }

 private:
  bool enabled_;
  std::bitset<detail::kPatternCount> candidates_;
  const LiteralHits* hits_ = nullptr;
};

// The literal whose occurrences begin every match of row, or nullptr.
const LiteralRow* startingLiteral(size_t row) {
  static constexpr LiteralRow kIpRow{kIpPrefix, kPrivateIpRow, "", true};
  if (row == kPrivateIpRow) return &kIpRow;
  for (const LiteralRow& l : kLiteralRows) {
    if (l.row == row) return &l;
  }
  return nullptr;
}

// Whether the literals of a text tell where the row's matches may begin.
bool startsFollowFromLiterals(size_t row) {
  return row == kAssignmentRow || row == kMemberRow || row == kUrlPasswordRow ||
         startingLiteral(row) != nullptr;
}

bool wordStartAt(std::string_view t, size_t at) { return at == 0 || !isWordByte(t[at - 1]); }

bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool schemeByte(unsigned char c) {
  return isLetter(c) || isDigit(c) || c == '+' || c == '.' || c == '-';
}

// Every place in view where a match of row may begin, in order, found from the literals of view;
// false when they cannot tell (letters that ignoring case reads as "s" and "k" are there).
//  - a row with a starting literal: that literal's places, as the row spells it;
//  - the assignment and member rows: up to 8 bytes before a credential name stem ("PRIVATE_" of
//    PRIVATE_KEY is the longest lead), where a word begins or a quote stands;
//  - the URL row: the first letter of the scheme before "://".
bool matchStarts(size_t row, std::string_view view, const LiteralHits& hits,
                 std::vector<size_t>& starts) {
  starts.clear();
  if (const LiteralRow* l = startingLiteral(row)) {
    for (const auto& h : hits) {
      if (h.rule != l->literal || (l->wordStart && !wordStartAt(view, h.start))) continue;
      if (l->exact.empty() || view.substr(h.start, l->exact.size()) == l->exact) {
        starts.push_back(h.start);
      }
    }
    return true;
  }
  constexpr size_t kLongestLead = 8;
  for (const auto& h : hits) {
    if (h.rule == kFolded) return false;
    const size_t start = h.start;
    if (row == kUrlPasswordRow) {
      if (h.rule != kScheme) continue;
      size_t first = start;
      while (first > 0 && schemeByte(static_cast<unsigned char>(view[first - 1]))) --first;
      while (first < start && !isLetter(static_cast<unsigned char>(view[first]))) ++first;
      if (first < start) starts.push_back(first);
      continue;
    }
    if (h.rule != kStem) continue;
    const unsigned announced = credentialRows(view, start, h.end);
    if (row == kAssignmentRow && (announced & 1)) {
      for (size_t at = start - std::min(start, kLongestLead); at <= start; ++at) {
        if (isWordByte(view[at]) && wordStartAt(view, at)) {
          starts.push_back(at);
        }
      }
    }
    if (row == kMemberRow && (announced & 2)) {
      for (size_t at = start - std::min(start, kLongestLead + 1); at < start; ++at) {
        if (view[at] == '"') starts.push_back(at);
      }
    }
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return true;
}

// Runs a row at the places where its matches may begin, anchored at each: the same matches as a
// search of the whole text, found without walking all of it (text dense with tokens and names
// has most rows named).
bool applyRowAt(size_t row, const EscapeView& ev, std::string_view text,
                const std::vector<size_t>& starts, std::string& out) {
  Replacer replacer(*compiledRows()[row], kRows[row].replacement, ev, text, out);
  for (size_t at : starts) replacer.tryAt(at);
  return replacer.finish();
}

// The supplemental layer over bytes, whose escape view ev is; each row that changes the text
// hands the next one a new text and view.
std::string patternLayer(std::string_view bytes, const EscapeView& ev, bool prefilter,
                         const LiteralHits* known = nullptr) {
  std::string_view text = bytes;
  std::string cur;
  std::string next;
  std::optional<EscapeView> own;
  const EscapeView* view = &ev;
  RowFilter filter(prefilter);
  filter.look(view->view(), known);
  // Once a row has changed the text, the rows the filter named were named for the text before
  // the change. A row it names is run all the same (where a row cannot match, running it changes
  // nothing); the filter looks again only before it would pass a row over.
  bool stale = false;
  for (size_t i = 0; i < detail::kPatternCount; ++i) {
    // A row tried where its literals say needs them found in the text as it is now.
    const bool seeded = filter.enabled() && startsFollowFromLiterals(i);
    if (seeded && stale) {
      filter.look(view->view());
      stale = false;
    }
    if (!filter.mayMatch(i)) {
      if (!stale) continue;
      filter.look(view->view());
      stale = false;
      if (!filter.mayMatch(i)) continue;
    }
    thread_local std::vector<size_t> starts;
    const bool changed = seeded && matchStarts(i, view->view(), filter.hits(), starts)
                             ? applyRowAt(i, *view, text, starts, next)
                             : applyRow(i, *view, text, prefilter, next);
    if (changed) {
      cur.swap(next);
      text = cur;
      view = &own.emplace(text);
      stale = true;
    }
  }
  return std::string(text);
}

}  // namespace

namespace detail {

std::string applyRedactionPatterns(std::string_view bytes, bool prefilter) {
  return patternLayer(bytes, EscapeView(bytes), prefilter);
}

std::vector<redactSpan> spansFromMatches(std::string_view text,
                                         const std::vector<scanner::Match>& matches) {
  std::vector<redactSpan> spans;
  for (const scanner::Match& m : matches) {
    if (m.start >= m.end || m.end > text.size()) continue;
    std::string_view secret;
    if (auto it = m.named.find("token"); it != m.named.end() && !it->second.empty()) {
      secret = it->second;
    } else {
      for (const std::string& g : m.groups) {
        if (g.size() > secret.size()) secret = g;
      }
    }
    size_t start = m.start;
    size_t end = m.end;
    if (!secret.empty()) {
      size_t at = text.substr(m.start, m.end - m.start).find(secret);
      if (at != std::string_view::npos) {
        start = m.start + at;
        end = start + secret.size();
      }
    }
    while (end > start && !isTokenChar(static_cast<unsigned char>(text[end - 1]))) --end;
    while (start < end && !isTokenChar(static_cast<unsigned char>(text[start]))) ++start;
    if (start < end) spans.push_back(redactSpan{start, end, m.ruleID});
  }
  return spans;
}

std::string replaceSpans(std::string_view text, std::vector<redactSpan> spans) {
  std::stable_sort(spans.begin(), spans.end(),
                   [](const redactSpan& a, const redactSpan& b) { return a.start < b.start; });
  std::string out;
  out.reserve(text.size());
  size_t cursor = 0;
  for (const redactSpan& s : spans) {
    if (s.start >= cursor) {
      out.append(text.substr(cursor, s.start - cursor));
      out.append("[REDACTED:").append(s.ruleID).append("]");
      cursor = s.end;
    } else {
      cursor = std::max(cursor, s.end);
    }
  }
  out.append(text.substr(std::min(cursor, text.size())));
  return out;
}

}  // namespace detail

const scanner::Scanner* secretScanner() {
  static std::once_flag once;
  static std::unique_ptr<scanner::Scanner> shared;
  std::call_once(once, [] {
    auto rules = scanner::builtinRules();
    auto created = rules ? scanner::Scanner::create(std::move(*rules), literalSets())
                         : Result<std::unique_ptr<scanner::Scanner>>(rules.error());
    if (!created) {
      state::hookDebugf(
          "secret scanner initialisation failed, applying only the supplemental patterns: {}",
          created.error().message());
      return;
    }
    shared = std::move(*created);
  });
  return shared.get();
}

std::string scannerRedact(std::string_view bytes) {
  std::string out;
  thread_local LiteralHits literals;
  if (!scannerLayer(bytes, EscapeView(bytes), out, literals)) return std::string(bytes);
  return out;
}

std::string redactBytes(std::string_view bytes) {
  EscapeView ev(bytes);
  std::string scanned;
  // The scanner's pass also finds the literals the pattern rows look for.
  thread_local LiteralHits literals;
  literals.clear();
  if (!scannerLayer(bytes, ev, scanned, literals)) {
    const bool looked = secretScanner() != nullptr && !bytes.empty();
    return patternLayer(bytes, ev, true, looked ? &literals : nullptr);
  }
  return detail::applyRedactionPatterns(scanned);
}

void scrubEvent(Event* event) { detail::scrubEventWith(event, redactBytes); }

void scrubEvent(Event* event, std::string* unchangedJSON) {
  detail::scrubEventWith(event, redactBytes, unchangedJSON);
}

void detail::scrubEventWith(Event* event, std::string (*redact)(std::string_view),
                            std::string* unchangedJSON) {
  if (unchangedJSON != nullptr) unchangedJSON->clear();
  if (event == nullptr) return;
  auto encoded = marshalEvent(*event);
  if (!encoded) return;
  std::string redacted = redact(*encoded);
  if (redacted == *encoded) {
    if (unchangedJSON != nullptr) *unchangedJSON = std::move(*encoded);
    return;
  }
  auto decoded = unmarshalEvent(redacted);
  if (decoded) {
    *event = std::move(*decoded);
    return;
  }
  state::hookDebugf("scrubEvent reparse failed, dropping event payload: {}",
                    decoded.error().message());
  Event fallback;
  fallback.ID = event->ID;
  fallback.SessionID = event->SessionID;
  fallback.Ts = event->Ts;
  fallback.Kind = event->Kind;
  fallback.Source = event->Source;
  fallback.V = event->V;
  fallback.Data = json::map({{"scrubbed", "payload dropped: redaction produced unparseable JSON"}});
  *event = std::move(fallback);
}

}  // namespace qt::pipeline
