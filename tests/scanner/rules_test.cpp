#include "scanner/rules.h"

#include <gtest/gtest.h>

namespace qt::scanner {
namespace {

TEST(ScannerRules, ParsesFields) {
  const char* text =
      "# comment\n"
      "\n"
      "id: demo.token\n"
      "keywords: dmo_, DMO-\n"
      "pattern: \\b(?P<token>dmo_[a-z]{4})\\b\n"
      "entropy: 1.5\n"
      "stopwords: abcd, test\n"
      "structured: yes\n"
      "reach: 4096\n"
      "example: a dmo_wxyz\n"
      "example: two\\nlines dmo_qrst\n"
      "negative: dmo_\n"
      "id: demo.other\n"
      "keywords: o\n"
      "pattern: o+\n"
      "example: o\n"
      "example: oo\n";
  auto rules = parseRules("demo.rules", text);
  ASSERT_TRUE(rules.has_value()) << rules.error().message();
  ASSERT_EQ(rules->size(), 2u);
  const Rule& r = (*rules)[0];
  EXPECT_EQ(r.id, "demo.token");
  EXPECT_EQ(r.keywords, (std::vector<std::string>{"dmo_", "DMO-"}));
  EXPECT_EQ(r.pattern, "\\b(?P<token>dmo_[a-z]{4})\\b");
  EXPECT_DOUBLE_EQ(r.minEntropy, 1.5);
  EXPECT_EQ(r.stopwords, (std::vector<std::string>{"abcd", "test"}));
  EXPECT_TRUE(r.structured);
  EXPECT_EQ(r.reach, 4096u);
  EXPECT_EQ((*rules)[1].reach, 300u);
  EXPECT_EQ(r.examples, (std::vector<std::string>{"a dmo_wxyz", "two\nlines dmo_qrst"}));
  EXPECT_EQ(r.negatives, (std::vector<std::string>{"dmo_"}));
  EXPECT_FALSE((*rules)[1].structured);
}

TEST(ScannerRules, RejectsMalformedFiles) {
  const std::string ok = "keywords: k\npattern: k\nexample: k\nexample: kk\n";
  const struct {
    std::string text;
    std::string want;
  } kCases[] = {
      {"keywords: k\n", "f.rules line 1: field before the first id"},
      {"id: a\nkeywords k\n", "f.rules line 2: expected \"field: value\""},
      {"id: a\n" + ok + "colour: red\n", "f.rules line 6: unknown field \"colour\""},
      {"id: a\n" + ok + "entropy: high\n", "f.rules line 6: bad entropy value"},
      {"id: a\n" + ok + "structured: maybe\n", "f.rules line 6: structured must be yes or no"},
      {"id: a\n" + ok + "reach: 0\n", "f.rules line 6: bad reach value"},
      {"id: a\nkeywords: k\nexample: k\nexample: k\n", "f.rules line 1: rule a: no pattern"},
      {"id: a\npattern: k\nexample: k\nexample: k\nid: b\n", "f.rules line 1: rule a: no keywords"},
      {"id: a\nkeywords: k\npattern: k\nexample: k\n",
       "f.rules line 1: rule a: fewer than two examples"},
      {"id:\n", "f.rules line 1: empty id"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto rules = parseRules("f.rules", c.text);
    ASSERT_FALSE(rules.has_value());
    EXPECT_EQ(rules.error().message(), c.want);
  }
}

TEST(ScannerRules, BuiltinFilesParse) {
  ASSERT_FALSE(embeddedRuleFiles().empty());
  auto rules = builtinRules();
  ASSERT_TRUE(rules.has_value()) << rules.error().message();
  EXPECT_GE(rules->size(), 150u);
}

}  // namespace
}  // namespace qt::scanner
