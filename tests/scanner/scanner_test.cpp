#include "scanner/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <tuple>

#include "json/reader.h"
#include "json/writer.h"
#include "pipeline/escape_view.h"
#include "pipeline/redact.h"
#include "scanner/keyword_index.h"
#include "support/samples.h"

namespace qt::scanner {
namespace {

const Scanner& builtin() {
  const Scanner* s = pipeline::secretScanner();
  EXPECT_NE(s, nullptr);
  return *s;
}

// The secret a rule finds in text (scanned as redaction scans it: escapes blanked), with white
// space removed so that a key block's line breaks compare equal to their escapes.
std::vector<std::string> secretsOf(const Scanner& s, std::string_view ruleID,
                                   std::string_view text) {
  pipeline::EscapeView ev(text);
  std::vector<std::string> out;
  for (const Match& m : s.scan(ev.view())) {
    if (m.ruleID != ruleID) continue;
    auto it = m.named.find("token");
    std::string secret =
        it != m.named.end() ? it->second : std::string(ev.view().substr(m.start, m.end - m.start));
    std::erase_if(secret, [](char c) { return c == ' ' || c == '\n' || c == '\r'; });
    out.push_back(secret);
  }
  return out;
}

// Scans every text with both scanners, expects the same matches (rule, span, groups) from each
// and returns how many there were.
template <size_t N>
size_t sameMatchesOn(const Scanner& a, const Scanner& b, const std::string (&texts)[N]) {
  auto key = [](const Match& m) { return std::tie(m.ruleID, m.start, m.end, m.groups, m.named); };
  size_t found = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto got = a.scan(text);
    auto want = b.scan(text);
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
      EXPECT_EQ(key(got[i]), key(want[i]));
    }
    found += got.size();
  }
  return found;
}

// The example as it appears in a transcript line: alone, after an escaped line feed, quoted.
std::vector<std::string> transcriptForms(const std::string& example) {
  std::vector<std::string> out;
  for (const std::string& text :
       {example, "output:\n" + example, "he said \"" + example + "\" twice"}) {
    std::string line = R"({"type":"user","message":{"content":)";
    json::appendQuoted(line, text);
    line += "}}";
    out.push_back(line);
  }
  return out;
}

TEST(ScannerRules, EveryExampleIsFound) {
  const Scanner& s = builtin();
  for (const Rule& rule : s.rules()) {
    for (const std::string& example : rule.examples) {
      SCOPED_TRACE(rule.id + ": " + example);
      std::vector<std::string> want = secretsOf(s, rule.id, example);
      EXPECT_FALSE(want.empty());
      if (want.empty()) continue;
      EXPECT_FALSE(want[0].empty());
      for (const std::string& line : transcriptForms(example)) {
        SCOPED_TRACE(line);
        EXPECT_EQ(secretsOf(s, rule.id, line), want);
        std::string redacted = pipeline::redactBytes(line);
        EXPECT_EQ(redacted.find(want[0]), std::string::npos);
        EXPECT_TRUE(json::parse(redacted).has_value()) << redacted;
      }
    }
  }
}

TEST(ScannerRules, NoRuleReportsANegative) {
  const Scanner& s = builtin();
  size_t checked = 0;
  for (const Rule& rule : s.rules()) {
    for (const std::string& negative : rule.negatives) {
      ++checked;
      SCOPED_TRACE(rule.id + ": " + negative);
      for (const Match& m : s.scan(negative)) ADD_FAILURE() << "found by " << m.ruleID;
      for (const std::string& line : transcriptForms(negative)) {
        pipeline::EscapeView ev(line);
        for (const Match& m : s.scan(ev.view())) ADD_FAILURE() << "in JSON, found by " << m.ruleID;
      }
    }
  }
  // The rule files carry negatives; none read back means the loader lost them.
  EXPECT_GT(checked, 20u);
}

// "$", "{" and "<" among a rule's stopwords drop shell references, template fields and angled
// placeholders, not every value holding the character: strong passwords often hold one.
TEST(ScannerRules, StopwordCharactersDropFormsNotPasswords) {
  const Scanner& s = builtin();
  const struct {
    const char* value;
    bool secret;
  } cases[] = {
      {"Sup3r$ecretValue1", true},     {"$REGISTRY_PASSWORD", false},
      {"pre-${SUFFIX}-val", false},    {"pre-$(pass show r)", false},
      {"Va{lueForTests9", true},       {"Va}lue{ForTests9", true},
      {"{registry_password}", false},  {"{{.Values.password}}", false},
      {"pre{{secret}}post", false},    {"%{REGISTRY_PASS}", false},
      {"#{registry_password}", false}, {"Va<lueForTests9", true},
      {"Va>lue<ForTests9", true},      {"<registry-password>", false},
      {"<registry-password", false},   {"pre<id>post-value", false},
  };
  for (const auto& c : cases) {
    const std::string text =
        std::string("docker login -u deploy -p '") + c.value + "' registry.example.com";
    SCOPED_TRACE(text);
    const std::vector<std::string> want =
        c.secret ? std::vector<std::string>{c.value} : std::vector<std::string>{};
    EXPECT_EQ(secretsOf(s, "cli.login-password", text), want);
  }
}

void expectClean(const Scanner& s, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    pipeline::EscapeView ev(line);
    for (const Match& m : s.scan(ev.view())) {
      ADD_FAILURE() << file << ":" << n << " " << m.ruleID << ": "
                    << ev.view().substr(m.start, std::min<size_t>(m.end - m.start, 120));
    }
  }
}

// Real agent logs and a fixture of look-alikes (digests, ids, hashes) hold no secrets.
TEST(ScannerRules, CleanTextHasNoFindings) {
  const Scanner& s = builtin();
  expectClean(s, std::filesystem::path(QT_SOURCE_DIR) / "tests/fixtures/redact/clean.txt");
  QT_REQUIRE_SAMPLES();
  size_t files = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(qt::testing::samplesRoot())) {
    if (entry.path().extension() != ".jsonl") continue;
    expectClean(s, entry.path());
    ++files;
  }
  EXPECT_GT(files, 10u);
}

// A scanner of rules, and one of the same rules behind an opening that matches everywhere and
// that no reading of an expression's layout follows: the second searches the text around the
// keywords and asks each expression for its groups every time.
struct Twins {
  std::unique_ptr<Scanner> fast;
  std::unique_ptr<Scanner> plain;
};
Twins scannersWithHiddenTwins(const std::vector<Rule>& rules) {
  std::vector<Rule> hidden = rules;
  for (Rule& r : hidden) r.pattern = "(?:\\b|\\B)(?:" + r.pattern + ")";
  auto fast = Scanner::create(rules);
  auto plain = Scanner::create(hidden);
  if (!fast || !plain) return {};
  return Twins{std::move(*fast), std::move(*plain)};
}

Rule demoRule(std::string id, std::string keyword, std::string pattern) {
  Rule r;
  r.id = std::move(id);
  r.keywords = {std::move(keyword)};
  r.pattern = std::move(pattern);
  return r;
}

TEST(Scanner, MatchCarriesSpanGroupsAndNames) {
  auto s = Scanner::create(
      {demoRule("demo.pair", "dmo", R"((dmo)_(?P<token>[a-z0-9]{6})_(?P<tail>[0-9]+))")});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto matches = (*s)->scan("x DMO_abc123_7 dmo_q1w2e3_42 dmo_zzzzzzzz_1");
  ASSERT_EQ(matches.size(), 1u);  // DMO: the pattern is case-sensitive; zzzzzzzz: no match
  EXPECT_EQ(matches[0].ruleID, "demo.pair");
  EXPECT_EQ(matches[0].start, 15u);
  EXPECT_EQ(matches[0].end, 28u);
  EXPECT_EQ(matches[0].groups, (std::vector<std::string>{"dmo", "q1w2e3", "42"}));
  EXPECT_EQ(matches[0].named,
            (std::map<std::string, std::string>{{"tail", "42"}, {"token", "q1w2e3"}}));
}

// A rule runs only near its keywords, yet a match longer than that reach is still taken whole.
TEST(Scanner, WindowsAroundKeywords) {
  std::vector<Rule> rules = {demoRule("demo.win", "kw_", R"(\b(?P<token>kw_[a-z0-9]+))")};
  rules[0].reach = 8;
  auto s = Scanner::create(rules);
  ASSERT_TRUE(s.has_value());
  std::string longToken = "kw_";
  for (int i = 0; i < 40; ++i) longToken += "q7w9e2r5t8"[i % 10];
  const std::string text = "x kw_ab12 " + std::string(100, '.') + " " + longToken + " kw_cd34";
  auto matches = (*s)->scan(text);
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].named["token"], "kw_ab12");
  EXPECT_EQ(matches[1].named["token"], longToken);
  EXPECT_EQ(matches[2].named["token"], "kw_cd34");
  EXPECT_EQ(matches[2].start, text.size() - 7);
}

// A rule whose matches all begin with a keyword, or a known distance before one, is tried there
// alone; spelled so that this cannot be seen ("[a-a]" for "a"), the same rule searches the
// windows around its keywords. Both must find the same, also where a match may begin elsewhere
// (an optional or alternative start, a letter that ignoring case also reads a non-ASCII
// character).
TEST(Scanner, RulesTriedAtKeywordsFindWhatAWindowSearchFinds) {
  struct Case {
    std::vector<std::string> keywords;
    std::string pattern;
    std::string spelledOut;
  };
  const Case cases[] = {
      {{"abc"}, R"(\b(?P<token>abc[0-9]{8})\b)", R"(\b(?P<token>[a-a]bc[0-9]{8})\b)"},
      {{"abc", "xyz"},
       R"(\b(?P<token>(?:abc|xyz)_[0-9a-f]{6,}))",
       R"(\b(?P<token>(?:[a-a]bc|[x-x]yz)_[0-9a-f]{6,}))"},
      {{"abc"}, R"((?i)\b(?P<token>abc[0-9]{8}))", R"((?i)\b(?P<token>[a-a]bc[0-9]{8}))"},
      {{"abc"},
       R"(\b(?P<token>abc[0-9]{4})-(?P<tail>[0-9]+))",
       R"(\b(?P<token>[a-a]bc[0-9]{4})-(?P<tail>[0-9]+))"},
      {{"abc"}, R"((?P<token>abc)?def[0-9]{4})", R"((?P<token>[a-a]bc)?def[0-9]{4})"},
      {{"abc"}, R"(abc[0-9]{4}|q[0-9]{6})", R"([a-a]bc[0-9]{4}|q[0-9]{6})"},
      {{"abc"}, R"(ab?c[0-9]{4})", R"([a-a]b?c[0-9]{4})"},
      {{"sk"}, R"((?i)(?P<token>sk[0-9]{8}))", R"((?i)(?P<token>[s-s]k[0-9]{8}))"},
      {{"abc"}, R"(\babc\s+\S+\s+(?P<token>[0-9]{4}))", R"(\b[a-a]bc\s+\S+\s+(?P<token>[0-9]{4}))"},
      // Matches that begin before the keyword.
      {{"abc"},
       R"((?i)\b(?:set-)?abc:?(?P<token>[0-9]{4}))",
       R"((?i)\b(?:[s-s]et-)?[a-a]bc:?(?P<token>[0-9]{4}))"},
      {{"abc", "xyz"},
       R"((?:q_?abc|xyz)[0-9]{4}(?P<token>[0-9]{4}))",
       R"((?:[q-q]_?abc|[x-x]yz)[0-9]{4}(?P<token>[0-9]{4}))"},
      {{"sk"}, R"((?i)ta_(?P<token>sk[0-9]{8}))", R"((?i)[t-t]a_(?P<token>sk[0-9]{8}))"},
  };
  const std::string texts[] = {
      "abc12345678 and abc87654321",
      "abc12345678abc12345678 xabc12345678 ABC12345678",
      "xyz_abcdef01 abc_123456 abc_12",
      "abc1234-99 abc5678-1 abc12-3",
      "abc def1234 abcdef5678",
      "abc1234 q123456",
      "ac1234 abc",
      "\xC5\xBFk12345678 sk87654321 SK11223344",
      "abc12345678" + std::string(400, ' ') + "abc23456789",
      "set-abc:1234 SET-ABC5678 xset-abc1234 abc:9999 set-set-abc1111",
      "q_abc12345678 qabc12345678 xq_abc12345678 xyz12345678 q_xyz12345678 abc12345678",
      "ta_sk12345678 TA_SK87654321 ta_\xC5\xBFk12345678 tA_Sk11223344",
      // A match longer than the rule's reach, found where another keyword's window overlaps.
      "abc " + std::string(350, 'x') + " 1234 abc",
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Rule fast = demoRule("demo.rule", "", c.pattern);
    fast.keywords = c.keywords;
    Rule searched = fast;
    searched.pattern = c.spelledOut;
    auto a = Scanner::create({fast});
    auto b = Scanner::create({searched});
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_GT(sameMatchesOn(**a, **b, texts), 0u);
  }
}

// Token rules of a plain form are matched by table where their keywords begin. They must find
// what the expression finds: a last run that gives bytes back until a word boundary holds (its
// class holds "-", which is no word byte), an ending class before a character outside ASCII or
// a byte that is no UTF-8, an optional byte and "+", and a token longer than the rule's reach.
TEST(Scanner, TokenRulesMatchedByTableFindWhatTheExpressionFinds) {
  const std::vector<Rule> rules = {
      demoRule("demo.boundary", "ab_", R"(\b(?P<token>ab_[A-Za-z0-9_-]{8,})\b)"),
      demoRule("demo.ending", "cd_", R"(\b(?P<token>cd_[a-f0-9]{4,12})(?:[^a-f0-9]|$))"),
      demoRule("demo.optional", "gh", R"(\b(?P<token>gh[0-9]?x[a-z]+\.[A-Z]{2}))"),
      [] {
        Rule r = demoRule("demo.reach", "ef-", R"(\b(?P<token>ef-[A-Z]{3}\.[0-9]{2,})\b)");
        r.reach = 12;
        return r;
      }(),
  };
  auto [a, b] = scannersWithHiddenTwins(rules);
  ASSERT_TRUE(a && b);
  const std::string texts[] = {
      "ab_Q1w2E3r4T5 ab_Q1w2E3r4T5-- ab_Q1w2E3r4T5-x- xab_Q1w2E3r4T5 ab_Q1w2-",
      "ab_Q1w2E3r4T5---- -ab_Q1w2E3r4T5\n(ab_Q1w2E3r4T5_)",
      "cd_0a1b2c cd_0a1b2c\xC3\xA9 cd_0a1b2c\xFF cd_0a1b2c3d4e5f6a7b8 cd_0a1b2cq cd_0a1b2c",
      "cd_0a1b\xE2\x82\xAC cd_0a1b\xF0\x9F\x98\x80 cd_0a1b\xC3 cd_0a1b\x80.",
      "ghx.AB gh7xyz.CD gh77x.EF ghxyz.ABC ghx.A xghx.AB gh0xq.ZZ",
      "ef-ABC.1234567890123456789 ef-ABC.12 ef-ABC.1x ef-AB.12 ef-ABCD.12",
      "ef-ABC." + std::string(40, '7') + " ef-ABC." + std::string(40, '7') + "x",
  };
  EXPECT_GT(sameMatchesOn(*a, *b, texts), 10u);
}

// What a rule finds in a line, with its groups, does not depend on how much text surrounds the
// line (the engine takes other paths over long texts).
TEST(Scanner, MatchesInALongTextAreThoseOfItsLines) {
  auto scanner = Scanner::create(*builtinRules());
  ASSERT_TRUE(scanner.has_value());
  const std::string filler(5000, ' ');
  size_t compared = 0;
  for (const Rule& rule : (*scanner)->rules()) {
    for (const std::string& example : rule.examples) {
      const std::string line = "\n" + example + "\n";
      auto alone = (*scanner)->scan(line);
      auto within = (*scanner)->scan(filler + line + filler);
      ASSERT_EQ(alone.size(), within.size()) << example;
      for (size_t i = 0; i < alone.size(); ++i) {
        SCOPED_TRACE(example);
        EXPECT_EQ(alone[i].ruleID, within[i].ruleID);
        EXPECT_EQ(alone[i].start + filler.size(), within[i].start);
        EXPECT_EQ(alone[i].end + filler.size(), within[i].end);
        EXPECT_EQ(alone[i].groups, within[i].groups);
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 500u);
}

// A name-assignment rule rejects a keyword occurrence by its bytes before trying the expression;
// the same rule behind a flag that hides its layout always tries it. Both must find the same,
// with the name tail, the blanks and the operator at their longest and just past it.
TEST(Scanner, AssignmentLayoutTestLosesNoMatch) {
  auto rules = builtinRules();
  ASSERT_TRUE(rules.has_value());
  auto generic = std::find_if(rules->begin(), rules->end(),
                              [](const Rule& r) { return r.id == "generic.secret-assignment"; });
  ASSERT_NE(generic, rules->end());
  Rule tried = *generic;
  tried.pattern = "(?s)" + tried.pattern;
  auto a = Scanner::create({*generic});
  auto b = Scanner::create({tried});
  ASSERT_TRUE(a.has_value() && b.has_value());
  const std::string value = "Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1";
  const std::string tail20 = "_abcdefghijklmnopqrs";
  const std::string texts[] = {
      "api_key" + tail20 + "     =>\"\"\"\"\"" + value,
      "api_key" + tail20 + "x     =>\"\"\"\"\"" + value,
      "encryption-key" + tail20 + "'''''??     " + value,
      "encryption-key" + tail20 + "''''''''''''''''??" + value,
      "encryption-key" + tail20 + "'''''''''''''''''??" + value,
      "credential\xC5\xBF: " + value,
      "--client-secret " + value + " --api-key\t\t`" + value + "`",
      "api_key: &'static str = \"" + value + "\";",
      "plaid_secret: 01ationh.??cret=" + value,
      "- name: client_secret\n  value: '" + value + "'",
      "--access_key =" + value.substr(0, 15),
      "--password Value=====" + value.substr(0, 15),
      "PASSWORD\t=\t`" + value.substr(0, 16) + "` and password=" + value.substr(0, 15),
      "secret = " + std::string(15, ' ') + value,
      "secret = " + std::string(16, ' ') + value,
      R"({"input_tokens":12,"output_tokens":3456,"cache_creation_input_tokens":0})",
      "the token is here, the secret is out: " + value,
      "token" + std::string(300, '-') + "token:" + value,
  };
  EXPECT_EQ(sameMatchesOn(**a, **b, texts), 13u);
}

// The scanner tries a rule at its keywords when its matches begin with them, and places the
// token in a match from the match's bytes and from parts of the expression where it can; the
// same rules behind an opening that hides their layout search the text around the keywords and
// ask the expression for its groups every time. Both must report the same for every rule's examples
// and look-alikes in the forms a transcript gives them: other operators, quotes and blanks
// around the value, at the end of the text or followed by more.
TEST(Scanner, TokenPlacedWithoutGroupsAsTheExpressionPlacesIt) {
  auto rules = builtinRules();
  ASSERT_TRUE(rules.has_value());
  auto [a, b] = scannersWithHiddenTwins(*rules);
  ASSERT_TRUE(a && b);
  std::vector<std::string> texts;
  std::mt19937 rng(20261217);
  constexpr std::string_view kEditBytes = " \t\"'`=:->|?,._a0\n\\";
  for (const Rule& r : *rules) {
    for (const auto* list : {&r.examples, &r.negatives}) {
      for (const std::string& ex : *list) {
        std::vector<std::string> forms = {ex, ex + "\"", "x " + ex + "; y", ex + "\n" + ex,
                                          ex + "\xC3\xA9 and more"};
        for (std::string_view op : {":=", "=>", " = ", "=\"", ": '", ":-", "=="}) {
          if (size_t at = ex.find_first_of("=:"); at != std::string::npos) {
            std::string f = ex.substr(0, at) + std::string(op) + ex.substr(at + 1);
            forms.push_back(f);
            // One byte short: a token of fixed length may then begin at the operator's last byte.
            forms.push_back(f.substr(0, f.size() - 1));
          }
        }
        // With the letters that an expression ignoring case reads as "k" and "s".
        for (auto [letter, folded] : {std::pair{'k', "\xE2\x84\xAA"}, {'s', "\xC5\xBF"}}) {
          if (size_t at = ex.find(letter); at != std::string::npos) {
            forms.push_back(ex.substr(0, at) + folded + ex.substr(at + 1));
          }
        }
        // And a few edits around the operator and the value: quotes, blanks, operator bytes,
        // cuts.
        for (int k = 0; k < 4; ++k) {
          std::string edited = ex;
          for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !edited.empty(); --edits) {
            const size_t at = rng() % edited.size();
            switch (rng() % 3) {
              case 0:
                edited.insert(at, 1, kEditBytes[rng() % kEditBytes.size()]);
                break;
              case 1:
                edited.erase(at, 1);
                break;
              default:
                edited.resize(std::max<size_t>(at, edited.size() / 2));
            }
          }
          forms.push_back(edited);
        }
        for (const std::string& f : forms) {
          texts.push_back(f);
          for (std::string& line : transcriptForms(f)) texts.push_back(std::move(line));
        }
      }
    }
  }
  auto key = [](const Match& m) { return std::tie(m.ruleID, m.start, m.end, m.groups, m.named); };
  size_t found = 0;
  for (const std::string& text : texts) {
    auto got = a->scan(text);
    auto want = b->scan(text);
    ASSERT_EQ(got.size(), want.size()) << text;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(key(got[i]), key(want[i])) << text;
    found += got.size();
  }
  EXPECT_GT(found, texts.size() / 2);
}

// A token of one class under a count is placed from the run of that class's bytes that ends the
// match, when the part before it can end nowhere else in that run. Where the run holds a second
// place the part before could end ("default = default=", or "?password=" twice with "?" a token
// byte), the expression decides, and its lazy part takes the first.
TEST(Scanner, TokenAfterALazyPartIsPlacedAsTheExpressionPlacesIt) {
  auto rules = builtinRules();
  ASSERT_TRUE(rules.has_value());
  auto [a, b] = scannersWithHiddenTwins(*rules);
  ASSERT_TRUE(a && b);
  const std::string v = "ValueForTests0123456789";
  const std::string texts[] = {
      "jdbc:mysql://db:3306/app?user=svc&password=" + v,
      "jdbc:mysql://db:3306/app?password=?password=" + v,
      "jdbc:mysql://db:3306/app?user=svc&password=password=" + v,
      "jdbc:h2:mem:a;password=x?password=" + v + "\xC3\xA9" + v,
      "Server=db;Database=app;Pwd=Pwd=" + v + ";",
      "Server=db;Database=app;Pwd=\xC3\xA9Pwd=" + v + ";",
      "Server=db;Database=app;User=u;Password=" + v + "\tPassword=" + v,
      "Cookie: theme=dark; sessionid=" + v + "=sessionid=" + v,
      "Cookie: a=b; x_session=" + v + "\xE2\x80\xA8y",
      "variable \"db_password\" {\n  default = \"" + v + "\"\n}",
      "variable \"db_password\" {\n  default = default=" + v + "\n}",
      "openssl enc -aes-256-cbc -k -k " + v + " -in a",
      "gh secret set TOKEN --body --body=" + v,
      "docker login -u deploy -p -p" + v + " registry",
  };
  EXPECT_GE(sameMatchesOn(*a, *b, texts), 10u);
  auto twice = a->scan(texts[10]);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].named["token"], "default=" + v);
}

// A token whose bytes include the operator's may follow the name's blanks alone: when the value
// after "=" is too short for the token, the expression takes "=value" instead, and so must the
// placing without the engine.
TEST(Scanner, TokenThatMayBeginWithTheOperatorIsPlacedAsTheExpressionPlacesIt) {
  auto rules = builtinRules();
  ASSERT_TRUE(rules.has_value());
  auto [a, b] = scannersWithHiddenTwins(*rules);
  ASSERT_TRUE(a && b);
  std::string session;  // 99 characters: one short of an AWS session token
  for (int i = 0; session.size() < 99; ++i) session += "Ik2zwEQHfwcepYyNGfB51"[i % 21];
  const std::string texts[] = {
      "aws_session_token =" + session + "\nnext line",
      "aws_session_token =" + session + " tail",
      "aws_session_token =" + session,
      "aws_session_token = " + session + "X tail",
      "client_secret =Zr8mQ2vL0pXk5tW9\n",
      "client_secret =Zr8mQ2vL0pXk5tW9aN\n",
  };
  EXPECT_GE(sameMatchesOn(*a, *b, texts), 3u);
  size_t sessionTokens = 0;
  for (Match& m : a->scan(texts[0])) {
    if (m.ruleID != "aws.session-token") continue;
    ++sessionTokens;
    EXPECT_EQ(m.named["token"], "=" + session);
  }
  EXPECT_EQ(sessionTokens, 1u);
}

// A type in a typed declaration ("name: Type = v") may hold the non-ASCII letters that "s" and
// "k" match where case is ignored: the value then follows the "=", not the ":".
TEST(Scanner, TypedDeclarationWithFoldedLettersIsPlacedAsTheExpressionPlacesIt) {
  auto rules = builtinRules();
  ASSERT_TRUE(rules.has_value());
  auto [a, b] = scannersWithHiddenTwins(*rules);
  ASSERT_TRUE(a && b);
  const std::string texts[] = {
      "mixpanelsecret:I\xC5\xBF=bcdef0246913578abcdef0123456789a",
      "mixpanel_secret: I\xE2\x84\xAA=bcdef0246913578abcdef0123456789a",
      "mixpanel_secret: "
      "ValueForTests0123456789abcdefghiI\xC5\xBF_KEY=bcdef0246913578abcdef0123456789a\n",
      "mixpanel_secret: "
      "ValueForTests0123456789abcdefghiI\xE2\x84\xAA=bcdef0246913578abcdef0123456789a\n",
      "mixpanel_secret: \xC5\xBF"
      "ecretType=bcdef0246913578abcdef0123456789a\n",
  };
  EXPECT_GE(sameMatchesOn(*a, *b, texts), 4u);
}

// A rule whose matches begin with strings of its own ("-----BEGIN", "echo", "sk-") that are not
// its keywords is tried where those strings lie in the windows around its keywords, and searches
// a window where they lie too thick for that to be cheaper. Both must find what a search of every
// window finds.
TEST(Scanner, RulesTriedWhereTheirOpeningsLieFindWhatASearchFinds) {
  auto rules = builtinRules();
  ASSERT_TRUE(rules.has_value());
  // Two openings, neither holding the keyword, one of which may overlap itself.
  rules->push_back(
      demoRule("demo.opening", "-pair-", R"((?:aba|xyz)[a-z]?-pair-(?P<token>[A-Za-z0-9]{8,}))"));
  auto [a, b] = scannersWithHiddenTwins(*rules);
  ASSERT_TRUE(a && b);
  const std::string pem =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEFakeKeyN0tRealJustAFakeValueForTests0123456789\n"
      "-----END RSA PRIVATE KEY-----";
  const std::string fcm =
      "AAAAt_AFake:APA91beForTests0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
      "N0tReal-Just_AFakeValueForTests0123456789abcdefghijklmnopqrstuv";
  const std::string sk =
      "sk-proj-JustAFakeValueForTests0123456789abcdefghijklmnopqrstuvwxT3BlbkFJ"
      "AFakeValueForTests0123456789abcdefghijklmnopqrstuvwx";
  std::string echoes;
  for (int i = 0; i < 40; ++i) echoes += "echo echo";
  const std::string texts[] = {
      pem + "\n" + pem,
      "-----BEGIN -----BEGIN " + pem.substr(11) + "\n-----BEGIN PUBLIC KEY-----",
      std::string(4000, 'A') + fcm + std::string(100, 'A'),
      "KEY=AAAAA" + fcm + " AAAA" + fcm.substr(0, 40),
      echoes + " \"ValueForTests0123\" | docker login --password-stdin",
      "echo -n echo ValueForTests01 | x --password-stdin; echo 'Value2ForTests' | y "
      "--password-stdin",
      "sk-sk-" + sk + " sk-admin-" + sk.substr(8),
      "dt0dt0c01.TESTVALUE0123456789ABCDE."
      "23456789ABCDEFGHIJKLMNOPQRSTUVWXYZFAKEN0TREALTESTVALUE0123"
      "456789",
      "xyz-pair-Value1234 abax-pair-Value5678 ababa-pair-Value9012 xyzab-pair-",
      "see https://https://acme.webhook.office.com/webhookb2/01234567-3456-4567-8789-9abcdef01234@"
      "01234567-3456-4567-8789-9abcdef01234/IncomingWebhook/bcdef0123456789abcdef0123456789a/"
      "01234567-3456-4567-8789-9abcdef01234",
  };
  EXPECT_GE(sameMatchesOn(*a, *b, texts), 11u);
}

TEST(Scanner, DropsPlaceholdersLowEntropyAndStopwords) {
  std::vector<Rule> rules = {demoRule("demo.key", "key_", R"(key_(?P<token>[A-Za-z0-9]{12}))")};
  rules[0].minEntropy = 2.5;
  rules[0].stopwords = {"dummy"};
  rules.push_back(rules[0]);
  rules[1].id = "demo.structured";
  rules[1].pattern = R"(key_(?P<token>A{12}))";
  rules[1].minEntropy = 0;
  rules[1].structured = true;
  auto s = Scanner::create(rules);
  ASSERT_TRUE(s.has_value());
  const struct {
    std::string text;
    std::vector<std::string> want;
  } kCases[] = {
      {"key_Q7w9Ez2rT5yU", {"demo.key"}},
      {"key_abababababab", {}},  // entropy 1
      {"key_xxxxQ7w9Ez2r", {}},
      {"key_Q7w9Ez2rrrrr", {"demo.key"}},
      {"key_Q7wrrrrrrrrr", {}},
      {"key_Q7DUMMYw9Ez2", {}},
      {"key_AAAAAAAAAAAA", {"demo.structured"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    for (const Match& m : (*s)->scan(c.text)) got.push_back(m.ruleID);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Scanner, CreateRejectsBadRules) {
  Rule good = demoRule("a.b", "k", "k+");
  Rule badPattern = good;
  badPattern.id = "a.bad";
  badPattern.pattern = "k(";
  Rule noKeywords = good;
  noKeywords.id = "a.none";
  noKeywords.keywords.clear();
  const struct {
    std::vector<Rule> rules;
    std::string want;
  } kCases[] = {
      {{good, badPattern}, "rule a.bad: missing ): k("},
      {{good, good}, "repeated rule id a.b"},
      {{noKeywords}, "rule a.none: no keywords"},
  };
  for (const auto& c : kCases) {
    auto s = Scanner::create(c.rules);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(KeywordIndex, FindsOverlappingKeywordsIgnoringCase) {
  KeywordIndex index({{"he"}, {"she"}, {"hers"}, {"his"}, {"AKIA", "zz"}});
  const struct {
    std::string text;
    std::vector<uint8_t> want;
  } kCases[] = {
      {"ushers", {1, 1, 1, 0, 0}}, {"SHE said hIs", {1, 1, 0, 1, 0}}, {"id akia", {0, 0, 0, 0, 1}},
      {"", {0, 0, 0, 0, 0}},       {"h e", {0, 0, 0, 0, 0}},
  };
  std::vector<uint8_t> hit;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    index.findRules(c.text, hit);
    EXPECT_EQ(hit, c.want);
  }
}

// The automaton skips positions that start no keyword and reads some bytes twice: every
// occurrence must still be reported exactly once, in end order, up to the last byte.
TEST(KeywordIndex, ReportsEveryOccurrenceOnceInEndOrder) {
  const std::vector<std::vector<std::string>> kSets[] = {
      {{"ab"}, {"abc", "bca"}, {"cab"}, {"Q~"}, {"aaab"}, {"bb", "b~b"}},
      {{"sk"}, {"ask", "task"}, {"a"}},
      {{"secret"}, {"cre", "et~"}, {"SECRET_KEY", "key"}},
  };
  auto lower = [](char c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c); };
  std::mt19937 rng(7);
  for (const auto& keywords : kSets) {
    KeywordIndex index(keywords);
    std::vector<std::string> pieces;
    for (const auto& words : keywords) pieces.insert(pieces.end(), words.begin(), words.end());
    const std::string alphabet = "abcABC~qQksSt_ ";
    std::vector<KeywordIndex::Hit> hits;
    for (int round = 0; round < 400; ++round) {
      // Keywords in random letter case, run together and cut by random bytes.
      std::string text;
      for (size_t parts = rng() % 16; parts > 0; --parts) {
        if (rng() % 3 == 0) {
          std::string piece = pieces[rng() % pieces.size()];
          if (rng() % 2 == 0) piece = piece.substr(rng() % piece.size());
          for (char& c : piece) c = rng() % 2 ? lower(c) : static_cast<char>(std::toupper(c));
          text += piece;
        } else {
          text += alphabet[rng() % alphabet.size()];
        }
      }
      std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> want;
      for (uint32_t end = 1; end <= text.size(); ++end) {
        for (uint32_t r = 0; r < keywords.size(); ++r) {
          for (const auto& w : keywords[r]) {
            if (w.size() > end) continue;
            const uint32_t start = end - static_cast<uint32_t>(w.size());
            bool same = true;
            for (size_t k = 0; k < w.size() && same; ++k)
              same = lower(text[start + k]) == lower(w[k]);
            if (same) want.emplace_back(r, start, end);
          }
        }
      }
      index.find(text, hits);
      std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> got;
      for (size_t h = 0; h < hits.size(); ++h) {
        got.emplace_back(hits[h].rule, hits[h].start, hits[h].end);
        if (h > 0) {
          EXPECT_LE(hits[h - 1].end, hits[h].end) << text;
        }
      }
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, want) << text;
    }
  }
}

}  // namespace
}  // namespace qt::scanner
