#include "pipeline/redact.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "json/value.h"
#include "pipeline/escape_view.h"
#include "scanner/keyword_index.h"
#include "state/state_dir.h"

namespace qt::pipeline {
namespace {

bool has(std::string_view text, std::string_view literal) {
  return text.find(literal) != std::string_view::npos;
}
bool has(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Whether text may hold one of the credential key names of the first two patterns, ignoring
// letter case. Case-insensitive matching also folds U+017F (long s) to "s" and U+212A (Kelvin
// sign) to "k", so their UTF-8 forms count as a possible hit.
bool mayHoldKeyName(std::string_view text) {
  static constexpr std::string_view kStems[] = {"key", "secret", "passw", "token", "credential"};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = lower(p[i]);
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
      while (j < stem.size() && lower(p[i + j]) == static_cast<unsigned char>(stem[j])) ++j;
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

const scanner::KeywordIndex& literalIndex() {
  static const scanner::KeywordIndex index({
      {"key", "secret", "passw", "token", "credential", "\xC5\xBF", "\xE2\x84\xAA"},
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
  });
  return index;
}

// What a text holds, for the rows' cheap tests.
struct Features {
  std::string_view text;
  std::bitset<kLiteralCount> literal;
  size_t digitRun = 0;  // longest run of ASCII digits, counted up to 10
  bool has(Literal l) const { return literal[l]; }
  bool has(char c) const { return text.find(c) != std::string_view::npos; }
};

Features featuresOf(std::string_view text) {
  Features f;
  f.text = text;
  thread_local std::vector<scanner::KeywordIndex::Hit> hits;
  literalIndex().find(text, hits);
  for (const auto& h : hits) f.literal.set(h.rule);
  size_t run = 0;
  for (char c : text) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run > f.digitRun && (f.digitRun = run) >= 10) break;
  }
  return f;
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

// One supplemental pattern: expression, replacement template ($1 and ${1} stand for group 1)
// and a cheap test that is false only when the expression cannot match the text. Where every
// byte of every match lies in a known alphabet, the text splits into maximal runs of that
// alphabet; no match crosses a run's edge, so only runs that pass segmentMayMatch are searched.
struct PatternRow {
  const char* expression;
  const char* replacement;
  bool (*mayMatch)(const Features& f);
  bool (*inAlphabet)(unsigned char c) = nullptr;
  bool (*segmentMayMatch)(std::string_view segment) = nullptr;
};

const PatternRow kRows[detail::kPatternCount] = {
    {R"re((?i)\b(API[_-]?KEY|APIKEY|ACCESS[_-]?KEY|SECRET[_-]?KEY|CLIENT[_-]?SECRET|SECRET|PASSWORD|PASSWD|PRIVATE[_-]?KEY|AUTH[_-]?TOKEN|TOKEN|CREDENTIALS?|SESSION[_-]?KEY)\s*=\s*[^\s"']+)re",
     "$1=[REDACTED]", [](const Features& f) { return f.has(kStem) && f.has('='); }, notQuote,
     [](std::string_view t) { return has(t, '=') && mayHoldKeyName(t); }},
    {R"re((?i)("(?:api[_-]?key|apikey|access[_-]?key|secret[_-]?key|client[_-]?secret|secret|password|passwd|private[_-]?key|auth[_-]?token|token|credentials?|session[_-]?key)"\s*:\s*)"(?:[^"\\]|\\.)*")re",
     R"(${1}"[REDACTED]")", [](const Features& f) { return f.has(kStem) && f.has('"'); }},
    {R"re(([a-zA-Z][a-zA-Z0-9+.\-]*://[^\s:@/"']*):[^\s@/"']+@)re", "$1:[REDACTED]@",
     [](const Features& f) { return f.has(kScheme) && f.has('@'); }, notSpaceOrQuote,
     [](std::string_view t) { return has(t, "://") && has(t, '@'); }},
    {R"re(\bAKIA[A-Z0-9]{16}\b)re", "[REDACTED_AWS_KEY]",
     [](const Features& f) { return f.has(kAkia); }},
    {R"re(\bghp_[A-Za-z0-9]{36}\b)re", "[REDACTED_GITHUB_TOKEN]",
     [](const Features& f) { return f.has(kGhp); }},
    {R"re(\bghs_[A-Za-z0-9]{36}\b)re", "[REDACTED_GITHUB_TOKEN]",
     [](const Features& f) { return f.has(kGhs); }},
    {R"re(\bsk-[A-Za-z0-9_-]{20,})re", "[REDACTED_LLM_KEY]",
     [](const Features& f) { return f.has(kSk); }},
    {R"re(\bxox[baprs]-[A-Za-z0-9-]{10,})re", "[REDACTED_SLACK_TOKEN]",
     [](const Features& f) { return f.has(kXox); }},
    {R"re((?i)\bbearer\s+[A-Za-z0-9._~+/-]{20,}=*)re", "Bearer [REDACTED]",
     [](const Features& f) { return f.has(kBearer); }},
    {R"re(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})re", "[REDACTED_JWT]",
     [](const Features& f) { return f.has(kEyj); }},
    {R"re(-----BEGIN[A-Z0-9 ]*PRIVATE KEY-----[^"]*?-----END[A-Z0-9 ]*PRIVATE KEY-----)re",
     "[REDACTED_PEM_BLOCK]", [](const Features& f) { return f.has(kBegin); }},
    {R"re(\bQLT-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}\b)re", "[REDACTED_QUORLIN_KEY]",
     [](const Features& f) { return f.has(kQlt); }},
    {R"re(\bQLE-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}\b)re", "[REDACTED_QUORLIN_ENGINEER_KEY]",
     [](const Features& f) { return f.has(kQle); }},
    {R"re(\bqlk_live_[A-Za-z0-9_-]{20,})re", "[REDACTED_QUORLIN_ORG_KEY]",
     [](const Features& f) { return f.has(kQlk); }},
    {R"re((?i)\b[a-z0-9._%+\-]+@[a-z0-9.\-]+\.[a-z]{2,24}\b)re", "[REDACTED_EMAIL]",
     [](const Features& f) { return f.has('@'); }, emailByte,
     [](std::string_view t) { return has(t, '@'); }},
    {R"re(\b\d{3}-\d{2}-\d{4}\b)re", "[REDACTED_SSN]",
     [](const Features& f) { return f.digitRun >= 4 && f.has('-'); }, ssnByte,
     [](std::string_view t) { return t.size() >= 11 && has(t, '-'); }},
    {R"re((?:\+?1[ .\-]?)?(?:\(\d{3}\)[ .\-]?|\d{3}[ .\-])\d{3}[ .\-]\d{4})re", "[REDACTED_PHONE]",
     [](const Features& f) { return f.digitRun >= 4; }, phoneByte,
     [](std::string_view t) { return t.size() >= 12 && hasDigitRun(t, 4); }},
    {R"re(\+[1-9]\d{9,14}\b)re", "[REDACTED_PHONE]",
     [](const Features& f) { return f.digitRun >= 10 && f.has('+'); }},
    {R"re(\b(?:10\.\d{1,3}\.\d{1,3}\.\d{1,3}|192\.168\.\d{1,3}\.\d{1,3}|172\.(?:1[6-9]|2\d|3[01])\.\d{1,3}\.\d{1,3})\b)re",
     "[REDACTED_PRIVATE_IP]", [](const Features& f) { return f.has(kIpPrefix); }, ipByte,
     [](std::string_view t) {
       return t.size() >= 7 && (has(t, "10.") || has(t, "192.168.") || has(t, "172."));
     }},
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
  for (size_t i = 0, n = view.size(); i < n;) {
    while (i < n && !alphabet[p[i]]) ++i;
    size_t start = i;
    while (i < n && alphabet[p[i]]) ++i;
    if (i > start && r.segmentMayMatch(view.substr(start, i - start))) replacer.searchIn(start, i);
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
bool scannerLayer(std::string_view bytes, const EscapeView& ev, std::string& out) {
  const scanner::Scanner* scanner = secretScanner();
  if (scanner == nullptr || bytes.empty()) return false;
  std::vector<redactSpan> spans = detail::spansFromMatches(ev.view(), scanner->scan(ev.view()));
  addPercentDecodedSpans(*scanner, ev.view(), spans);
  if (spans.empty()) return false;
  for (redactSpan& s : spans) std::tie(s.start, s.end) = ev.widen(s.start, s.end);
  out = detail::replaceSpans(bytes, std::move(spans));
  return true;
}

// All rows in one automaton: a single pass over a text tells which rows match it anywhere, so
// a clean text costs one pass instead of one per row.
const RE2::Set* rowSet() {
  static const std::unique_ptr<RE2::Set> set = [] {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(int64_t{64} << 20);
    auto s = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
    for (const PatternRow& row : kRows) {
      if (s->Add(row.expression, nullptr) < 0) return std::unique_ptr<RE2::Set>();
    }
    return s->Compile() ? std::move(s) : std::unique_ptr<RE2::Set>();
  }();
  return set.get();
}

// Which rows may match text: exactly those that match it, or, when the combined automaton is
// unavailable or runs out of memory, those the cheap feature tests let through.
class RowFilter {
 public:
  explicit RowFilter(bool enabled) : enabled_(enabled) {}
  void look(std::string_view view) {
    if (!enabled_) return;
    exact_ = false;
    if (const RE2::Set* set = rowSet()) {
      thread_local std::vector<int> hits;
      hits.clear();
      RE2::Set::ErrorInfo info{RE2::Set::kNoError};
      if (set->Match(view, &hits, &info) || info.kind == RE2::Set::kNoError) {
        matching_.reset();
        for (int i : hits) matching_.set(static_cast<size_t>(i));
        exact_ = true;
        return;
      }
    }
    features_ = featuresOf(view);
  }
  bool mayMatch(size_t row) const {
    if (!enabled_) return true;
    return exact_ ? matching_[row] : kRows[row].mayMatch(features_);
  }

 private:
  bool enabled_;
  bool exact_ = false;
  std::bitset<detail::kPatternCount> matching_;
  Features features_;
};

// The supplemental layer over bytes, whose escape view ev is; each row that changes the text
// hands the next one a new text and view.
std::string patternLayer(std::string_view bytes, const EscapeView& ev, bool prefilter) {
  std::string_view text = bytes;
  std::string cur;
  std::string next;
  std::optional<EscapeView> own;
  const EscapeView* view = &ev;
  RowFilter filter(prefilter);
  filter.look(view->view());
  for (size_t i = 0; i < detail::kPatternCount; ++i) {
    if (!filter.mayMatch(i)) continue;
    if (applyRow(i, *view, text, prefilter, next)) {
      cur.swap(next);
      text = cur;
      view = &own.emplace(text);
      filter.look(view->view());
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
    auto created = rules ? scanner::Scanner::create(std::move(*rules))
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
  if (!scannerLayer(bytes, EscapeView(bytes), out)) return std::string(bytes);
  return out;
}

std::string redactBytes(std::string_view bytes) {
  EscapeView ev(bytes);
  std::string scanned;
  if (!scannerLayer(bytes, ev, scanned)) return patternLayer(bytes, ev, true);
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
