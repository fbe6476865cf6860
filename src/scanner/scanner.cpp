#include "scanner/scanner.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>

#include "scanner/keyword_index.h"

namespace qt::scanner {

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
  // most five quotes or blanks end, followed (after at most one more operator byte and five
  // quotes or blanks) by a run of token bytes.
  bool possibleAt(std::string_view text, size_t at) const {
    const size_t limit = std::min(text.size(), at + operatorWithin + 1);
    size_t q = at;
    while (q < limit && nameByte(text[q])) ++q;
    for (size_t k = 0; k < 5 && q < limit && blankOrQuote(text[q]); ++k) ++q;
    if (q >= limit || assignOperatorStarts().find(text[q]) == std::string_view::npos) return false;
    return tokenAfter(text, q + 1) || (q + 1 < text.size() && tokenAfter(text, q + 2));
  }

 private:
  static bool nameByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || std::isalnum(b) || b == '_' || b == '.' || b == '-';
  }
  static bool blankOrQuote(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '"' || c == '\'' ||
           c == '`';
  }
  bool tokenAt(std::string_view text, size_t s) const {
    if (s + tokenMin > text.size()) return false;
    for (size_t i = s; i < s + tokenMin; ++i) {
      if (!tokenBytes[static_cast<unsigned char>(text[i])]) return false;
    }
    return true;
  }
  // Whether a token begins at s or after up to five quotes or blanks there.
  bool tokenAfter(std::string_view text, size_t s) const {
    for (size_t k = 0; k <= 5 && s < text.size(); ++k, ++s) {
      if (tokenAt(text, s)) return true;
      if (!blankOrQuote(text[s])) return false;
    }
    return false;
  }
};

// A rule's expression, compiled on the first text that holds one of its keywords: most rules
// never meet one in a process, and compiling them all would cost more than the scans.
struct Scanner::Compiled {
  std::once_flag once;
  std::unique_ptr<RE2> re;
  int groupCount = 0;
  int tokenGroup = -1;                   // index of the "token" group, 1-based; -1 when absent
  std::vector<std::string> groupNames;   // by group index; "" for unnamed groups
  bool beginsAtKeyword = false;          // every match starts with one of the rule's keywords
  bool tokenIsWhole = false;             // the only group, "token", spans the whole match
  std::optional<AssignmentShape> shape;  // for rules tried at their keywords, when they have it
  // Groups to ask a match for: the whole match alone when the token group adds nothing, which
  // spares the slower engine that tracks groups.
  int wanted() const { return tokenIsWhole ? 1 : groupCount + 1; }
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
  RE2 probe(pattern, options);
  if (probe.ok() || probe.error_code() == RE2::ErrorPatternTooLarge) return {};
  return probe.error();
}

bool containsIgnoringCase(std::string_view text, std::string_view word) {
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  if (word.empty()) return true;
  if (word.size() > text.size()) return false;
  const auto first = lower(static_cast<unsigned char>(word[0]));
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (lower(static_cast<unsigned char>(text[i])) != first) continue;
    size_t j = 1;
    while (j < word.size() && lower(text[i + j]) == lower(word[j])) ++j;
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

// Moves i past the alternative that starts there, up to the "|" or ")" that ends it at the same
// depth (or the end of p); escapes and bracketed classes are skipped whole.
void skipAlternative(std::string_view p, size_t& i) {
  int depth = 0;
  for (; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      i += (i + 1 < p.size() && p[i + 1] == '^') ? 2 : 1;
      if (i < p.size() && p[i] == ']') ++i;
      while (i < p.size() && p[i] != ']') i += p[i] == '\\' ? 2 : 1;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth-- == 0) return;
    } else if (c == '|' && depth == 0) {
      return;
    }
  }
}

// Ignoring case, an expression also takes U+017F for "s" and U+212A for "k", which the keyword
// search does not: such a literal may begin a match where no keyword was found.
bool startsWithKeyword(std::string_view literal, const std::vector<std::string>& keywords,
                       bool ignoringCase) {
  if (ignoringCase && literal.find_first_of("sSkK") != std::string_view::npos) return false;
  for (const std::string& k : keywords) {
    if (!k.empty() && k.size() <= literal.size() &&
        containsIgnoringCase(literal.substr(0, k.size()), k)) {
      return true;
    }
  }
  return false;
}

// Whether every match of pattern begins with one of keywords: the expression opens (after the
// flags "(?i)" and "(?s)", "\b" and group openings) with alternatives that each begin with a
// literal holding a keyword, and nothing outside them offers another way to match. Such a rule is
// tried only at its keywords, anchored, which finds what a search of the windows around them finds.
// Anything this reading does not follow counts as no.
bool matchesBeginAtKeyword(std::string_view p, const std::vector<std::string>& keywords) {
  size_t i = 0;
  bool ignoringCase = false;
  for (; p.substr(i, 4) == "(?i)" || p.substr(i, 4) == "(?s)"; i += 4) {
    ignoringCase = ignoringCase || p[i + 2] == 'i';
  }
  if (p.substr(i, 2) == "\\b") i += 2;
  int depth = 0;
  while (i < p.size() && p[i] == '(') {
    ignoringCase = ignoringCase || p.substr(i, 4) == "(?i:";
    if (!skipGroupOpening(p, i)) return false;
    ++depth;
  }
  for (;;) {
    std::string literal;
    size_t len = 0;
    for (char c = literalAt(p, i, len); len > 0; c = literalAt(p, i, len)) {
      literal.push_back(c);
      i += len;
    }
    if (quantifierAt(p, i) && p[i] != '+' && !literal.empty()) literal.pop_back();
    if (!startsWithKeyword(literal, keywords, ignoringCase)) return false;
    skipAlternative(p, i);
    if (i >= p.size()) return depth == 0;
    if (p[i] == ')') break;
    ++i;  // the next alternative
  }
  if (depth == 0) return false;  // a ")" that closes nothing
  // The groups that hold the alternatives must each occur exactly once, without alternatives.
  for (; depth > 0; --depth) {
    ++i;  // past the ")"
    if (quantifierAt(p, i) && p[i] != '+') return false;
    skipAlternative(p, i);
    if (depth > 1 && (i >= p.size() || p[i] != ')')) return false;
  }
  return i >= p.size();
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

// The bytes of a bracketed class of plain ASCII characters and ranges ("A-Za-z0-9+/_~.=%-").
std::optional<std::array<bool, 256>> asciiClass(std::string_view members) {
  std::array<bool, 256> in{};
  for (size_t k = 0; k < members.size(); ++k) {
    const auto lo = static_cast<unsigned char>(members[k]);
    if (lo >= 0x80 || lo == '\\' || lo == '[' || lo == '^') return std::nullopt;
    unsigned char hi = lo;
    if (k + 2 < members.size() && members[k + 1] == '-') {
      hi = static_cast<unsigned char>(members[k + 2]);
      if (hi >= 0x80 || hi < lo || hi == '\\') return std::nullopt;
      k += 2;
    }
    for (unsigned c = lo; c <= hi; ++c) in[c] = true;
  }
  return in;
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
  if (names.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-?()[]|") !=
      std::string::npos) {
    return std::nullopt;
  }
  constexpr std::string_view kNameTail = "[\\w.-]{0,";
  i += 1;
  if (head.substr(i, kNameTail.size()) != kNameTail) return std::nullopt;
  i += kNameTail.size();
  const auto tail = numberUpTo(head, i, '}');
  if (!tail || i != head.size()) return std::nullopt;
  const std::string_view rest = p.substr(at + assign.size());
  constexpr std::string_view kToken = "(?P<token>[";
  if (rest.substr(0, kToken.size()) != kToken) return std::nullopt;
  const size_t close = rest.find(']', kToken.size());
  if (close == std::string_view::npos || rest.substr(close, 2) != "]{") return std::nullopt;
  const auto bytes = asciiClass(rest.substr(kToken.size(), close - kToken.size()));
  size_t j = close + 2;
  const auto least = numberUpTo(rest, j, ',');
  if (!bytes || !least || *least == 0 || rest.substr(j) != "})") return std::nullopt;
  AssignmentShape shape;
  // Up to five quotes or blanks before the operator.
  shape.operatorWithin = 4 * longestName + *tail + 5;
  shape.tokenMin = *least;
  shape.tokenBytes = *bytes;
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
  });
  return c;
}

bool Scanner::triedAtKeywords(size_t index) const {
  return rules_[index].anchored || compiled_[index]->beginsAtKeyword;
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
    c.beginsAtKeyword = matchesBeginAtKeyword(r.pattern, r.keywords);
    if (r.anchored || c.beginsAtKeyword) c.shape = assignmentShape(r.pattern);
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
  for (const KeywordIndex::Hit& h : hits) {
    const Rule& rule = rules_[h.rule];
    const size_t reach = rule.reach;
    Window w{h.start > reach ? h.start - reach : 0, std::min(h.end + reach, text.size())};
    if (rule.anchored) w = Window{h.start, std::min(h.start + reach, text.size())};
    if (compiled_[h.rule]->beginsAtKeyword) w.start = h.start;
    auto& list = windows[h.rule];
    if (list.empty()) touched.push_back(h.rule);
    if (triedAtKeywords(h.rule)) {
      list.push_back(w);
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
    if (triedAtKeywords(r)) {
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
    char l = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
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

// The tests that reject most candidates of a rule with common keywords come first.
bool plausibleSecret(const Rule& rule, std::string_view secret) {
  if (rule.random && !looksMachineMade(secret)) return false;
  if (rule.minEntropy > 0 && shannonEntropy(secret) < rule.minEntropy) return false;
  if (isDocumentedExample(secret)) return false;
  if (rule.noWords && readsAsWords(afterKeyword(rule, secret))) return false;
  if (!rule.structured && looksLikePlaceholder(secret)) return false;
  for (const std::string& word : rule.stopwords) {
    if (containsIgnoringCase(secret, word)) return false;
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

}  // namespace

void Scanner::scanRule(size_t index, std::string_view text, const std::vector<Window>& windows,
                       std::vector<Match>& out) const {
  const Compiled& c = compiled(index);
  if (!c.re->ok()) return;
  const Rule& rule = rules_[index];
  std::vector<re2::StringPiece> groups(static_cast<size_t>(c.groupCount) + 1);
  const int n = c.wanted();
  size_t pos = 0;
  for (const Window& w : windows) {
    for (size_t from = std::max<size_t>(w.start, pos);
         from <= w.end && c.re->Match(text, from, w.end, RE2::UNANCHORED, groups.data(), n);
         from = pos) {
      const auto start = static_cast<size_t>(groups[0].data() - text.data());
      // A match that ends at a window's edge may have been cut short: take it whole.
      if (start + groups[0].size() == w.end && w.end < text.size()) {
        c.re->Match(text, start, text.size(), RE2::ANCHOR_START, groups.data(), n);
      }
      if (c.tokenIsWhole) groups[1] = groups[0];
      size_t end = start + groups[0].size();
      pos = end > start ? end : end + 1;
      std::string_view secret = secretOf(groups, c.tokenGroup);
      if (!plausibleSecret(rule, secret)) continue;
      out.push_back(makeMatch(rule.id, c, groups, start, end));
    }
  }
}

// A rule whose matches begin at a keyword is tried there alone, anchored: cheap however many
// keyword occurrences a text holds, where a search through the windows around them is not.
void Scanner::scanAnchored(size_t index, std::string_view text, std::vector<Window>& starts,
                           std::vector<Match>& out) const {
  const Compiled& c = compiled(index);
  if (!c.re->ok()) return;
  const Rule& rule = rules_[index];
  std::vector<re2::StringPiece> groups(static_cast<size_t>(c.groupCount) + 1);
  const int n = c.wanted();
  std::sort(starts.begin(), starts.end(),
            [](const Window& a, const Window& b) { return a.start < b.start; });
  size_t pos = 0;
  for (const Window& w : starts) {
    // Asking for the whole match alone lets the expression run as a plain automaton, which
    // gives up within a few bytes where there is none; only a match is parsed into its groups.
    if (w.start < pos || (c.shape && !c.shape->possibleAt(text, w.start)) ||
        !c.re->Match(text, w.start, w.end, RE2::ANCHOR_START, groups.data(), 1)) {
      continue;
    }
    if (w.start + groups[0].size() == w.end && w.end < text.size()) {
      c.re->Match(text, w.start, text.size(), RE2::ANCHOR_START, groups.data(), 1);
    }
    const size_t end = w.start + groups[0].size();
    if (c.tokenIsWhole) {
      groups[1] = groups[0];
    } else {
      c.re->Match(text, w.start, end, RE2::ANCHOR_BOTH, groups.data(), n);
    }
    pos = end > w.start ? end : end + 1;
    std::string_view secret = secretOf(groups, c.tokenGroup);
    if (!plausibleSecret(rule, secret)) continue;
    out.push_back(makeMatch(rule.id, c, groups, w.start, end));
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
  // Words that mark a stand-in; a random secret holds one by chance about once in a million.
  static constexpr std::string_view kWords[] = {
      "placeholder", "changeme", "your", "replace", "dummy", "redacted", "insert", "****", "..."};
  size_t run = 1;
  size_t xs = 0;
  for (size_t i = 0; i < secret.size(); ++i) {
    run = (i > 0 && secret[i] == secret[i - 1]) ? run + 1 : 1;
    xs = (secret[i] == 'x' || secret[i] == 'X') ? xs + 1 : 0;
    if (run >= 8 || xs >= 4) return true;
  }
  for (std::string_view word : kWords) {
    if (containsIgnoringCase(secret, word)) return true;
  }
  return false;
}

namespace {

// FNV-1a, 64 bits: the published example keys are kept as hashes so that no live-looking key
// sits in the source.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

bool isDocumentedExample(std::string_view secret) {
  // Vendors' documentation keys that are published for everyone to paste (payment test keys).
  static constexpr uint64_t kPublished[] = {
      0xddd19c486d095d84ull,  // the payment provider's current documentation test key
      0x67e733c2f9035757ull,  // and its earlier one
      0x3f9d1c996e620b67ull,  // the storage emulator's account key
  };
  if (containsIgnoringCase(secret, "example")) return true;
  const uint64_t h = fnv1a(secret);
  for (uint64_t p : kPublished) {
    if (p == h) return true;
  }
  return false;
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
