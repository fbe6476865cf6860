#include "pipeline/redact.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "json/value.h"
#include "pipeline/escape_view.h"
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

bool hasBearer(std::string_view text) {
  for (size_t i = text.find_first_of("bB"); i != std::string_view::npos;
       i = text.find_first_of("bB", i + 1)) {
    if (text.size() - i < 6) return false;
    size_t j = 1;
    while (j < 6 && lower(static_cast<unsigned char>(text[i + j])) == "bearer"[j]) ++j;
    if (j == 6) return true;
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

// One supplemental pattern: expression, replacement template ($1 and ${1} stand for group 1)
// and a cheap test that is false only when the expression cannot match the text.
struct PatternRow {
  const char* expression;
  const char* replacement;
  bool (*mayMatch)(std::string_view text);
};

const PatternRow kRows[detail::kPatternCount] = {
    {R"re((?i)\b(API[_-]?KEY|APIKEY|ACCESS[_-]?KEY|SECRET[_-]?KEY|CLIENT[_-]?SECRET|SECRET|PASSWORD|PASSWD|PRIVATE[_-]?KEY|AUTH[_-]?TOKEN|TOKEN|CREDENTIALS?|SESSION[_-]?KEY)\s*=\s*[^\s"']+)re",
     "$1=[REDACTED]", [](std::string_view t) { return has(t, '=') && mayHoldKeyName(t); }},
    {R"re((?i)("(?:api[_-]?key|apikey|access[_-]?key|secret[_-]?key|client[_-]?secret|secret|password|passwd|private[_-]?key|auth[_-]?token|token|credentials?|session[_-]?key)"\s*:\s*)"(?:[^"\\]|\\.)*")re",
     R"(${1}"[REDACTED]")",
     [](std::string_view t) { return has(t, ':') && has(t, '"') && mayHoldKeyName(t); }},
    {R"re(([a-zA-Z][a-zA-Z0-9+.\-]*://[^\s:@/"']*):[^\s@/"']+@)re", "$1:[REDACTED]@",
     [](std::string_view t) { return has(t, "://") && has(t, '@'); }},
    {R"re(\bAKIA[A-Z0-9]{16}\b)re", "[REDACTED_AWS_KEY]",
     [](std::string_view t) { return has(t, "AKIA"); }},
    {R"re(\bghp_[A-Za-z0-9]{36}\b)re", "[REDACTED_GITHUB_TOKEN]",
     [](std::string_view t) { return has(t, "ghp_"); }},
    {R"re(\bghs_[A-Za-z0-9]{36}\b)re", "[REDACTED_GITHUB_TOKEN]",
     [](std::string_view t) { return has(t, "ghs_"); }},
    {R"re(\bsk-[A-Za-z0-9_-]{20,})re", "[REDACTED_LLM_KEY]",
     [](std::string_view t) { return has(t, "sk-"); }},
    {R"re(\bxox[baprs]-[A-Za-z0-9-]{10,})re", "[REDACTED_SLACK_TOKEN]",
     [](std::string_view t) { return has(t, "xox"); }},
    {R"re((?i)\bbearer\s+[A-Za-z0-9._~+/-]{20,}=*)re", "Bearer [REDACTED]", hasBearer},
    {R"re(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})re", "[REDACTED_JWT]",
     [](std::string_view t) { return has(t, "eyJ"); }},
    {R"re(-----BEGIN[A-Z0-9 ]*PRIVATE KEY-----(?s:.*?)-----END[A-Z0-9 ]*PRIVATE KEY-----)re",
     "[REDACTED_PEM_BLOCK]", [](std::string_view t) { return has(t, "-----BEGIN"); }},
    {R"re(\bQLT-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}\b)re", "[REDACTED_QUORLIN_KEY]",
     [](std::string_view t) { return has(t, "QLT-"); }},
    {R"re(\bQLE-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}\b)re", "[REDACTED_QUORLIN_ENGINEER_KEY]",
     [](std::string_view t) { return has(t, "QLE-"); }},
    {R"re(\bqlk_live_[A-Za-z0-9_-]{20,})re", "[REDACTED_QUORLIN_ORG_KEY]",
     [](std::string_view t) { return has(t, "qlk_live_"); }},
    {R"re((?i)\b[a-z0-9._%+\-]+@[a-z0-9.\-]+\.[a-z]{2,24}\b)re", "[REDACTED_EMAIL]",
     [](std::string_view t) { return has(t, '@'); }},
    {R"re(\b\d{3}-\d{2}-\d{4}\b)re", "[REDACTED_SSN]",
     [](std::string_view t) { return has(t, '-') && hasDigitRun(t, 4); }},
    {R"re((?:\+?1[ .\-]?)?(?:\(\d{3}\)[ .\-]?|\d{3}[ .\-])\d{3}[ .\-]\d{4})re", "[REDACTED_PHONE]",
     [](std::string_view t) { return hasDigitRun(t, 4); }},
    {R"re(\+[1-9]\d{9,14}\b)re", "[REDACTED_PHONE]",
     [](std::string_view t) { return has(t, '+') && hasDigitRun(t, 10); }},
    {R"re(\b(?:10\.\d{1,3}\.\d{1,3}\.\d{1,3}|192\.168\.\d{1,3}\.\d{1,3}|172\.(?:1[6-9]|2\d|3[01])\.\d{1,3}\.\d{1,3})\b)re",
     "[REDACTED_PRIVATE_IP]",
     [](std::string_view t) { return has(t, "10.") || has(t, "192.168.") || has(t, "172."); }},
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

// Replaces every non-overlapping match of one pattern, matching on the escape-blanked view of
// text and cutting the original at spans widened to whole escape sequences.
bool applyRow(const RE2& re, const char* tmpl, const EscapeView& ev, std::string_view text,
              std::string& out) {
  std::string_view view = ev.view();
  re2::StringPiece groups[2];
  const int want = re.NumberOfCapturingGroups() >= 1 ? 2 : 1;
  size_t pos = 0;
  size_t copied = 0;
  bool changed = false;
  while (pos <= view.size() &&
         re.Match(view, pos, view.size(), RE2::UNANCHORED, groups, want)) {
    size_t start = groups[0].data() - view.data();
    size_t end = start + groups[0].size();
    if (end == start) {  // no pattern matches empty text; guard the loop all the same
      pos = end + 1;
      continue;
    }
    auto [wStart, wEnd] = ev.widen(start, end);
    wStart = std::max(wStart, copied);
    std::string_view group1;
    if (want == 2 && groups[1].data() != nullptr) {
      size_t g = groups[1].data() - view.data();
      auto [gs, ge] = ev.widen(g, g + groups[1].size());
      gs = std::max(gs, wStart);
      group1 = text.substr(gs, std::min(ge, wEnd) - gs);
    }
    if (!changed) out.clear();
    changed = true;
    out.append(text.substr(copied, wStart - copied));
    appendExpanded(out, tmpl, group1);
    copied = wEnd;
    pos = wEnd;
  }
  if (changed) out.append(text.substr(copied));
  return changed;
}

bool isTokenChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_' || c == '~';
}

// The scanner layer: false (out untouched) when nothing is to be replaced.
bool scannerLayer(std::string_view bytes, std::string& out) {
  const scanner::Scanner* scanner = secretScanner();
  if (scanner == nullptr || bytes.empty()) return false;
  EscapeView ev(bytes);
  std::vector<scanner::Match> matches = scanner->scan(ev.view());
  if (matches.empty()) return false;
  std::vector<redactSpan> spans = detail::spansFromMatches(ev.view(), matches);
  if (spans.empty()) return false;
  for (redactSpan& s : spans) std::tie(s.start, s.end) = ev.widen(s.start, s.end);
  out = detail::replaceSpans(bytes, std::move(spans));
  return true;
}

}  // namespace

namespace detail {

std::string applyRedactionPatterns(std::string_view bytes, bool prefilter) {
  const auto& rows = compiledRows();
  std::string cur(bytes);
  std::string next;
  auto ev = std::make_unique<EscapeView>(cur);
  for (size_t i = 0; i < kPatternCount; ++i) {
    if (prefilter && !kRows[i].mayMatch(ev->view())) continue;
    if (applyRow(*rows[i], kRows[i].replacement, *ev, cur, next)) {
      cur.swap(next);
      ev = std::make_unique<EscapeView>(cur);
    }
  }
  return cur;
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
  if (!scannerLayer(bytes, out)) return std::string(bytes);
  return out;
}

std::string redactBytes(std::string_view bytes) {
  std::string scanned;
  if (!scannerLayer(bytes, scanned)) return detail::applyRedactionPatterns(bytes);
  return detail::applyRedactionPatterns(scanned);
}

void scrubEvent(Event* event) {
  if (event == nullptr) return;
  auto encoded = marshalEvent(*event);
  if (!encoded) return;
  std::string redacted = redactBytes(*encoded);
  if (redacted == *encoded) return;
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
