#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "json/utf8.h"
#include "json/writer.h"

namespace qt::json {
namespace {

TEST(JsonReader, Leniency) {
  EXPECT_EQ(parse(R"("\ud83d")")->stringValue(), "\xEF\xBF\xBD");
  EXPECT_EQ(parse(R"("\ude00\ud83d")")->stringValue(), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(parse(R"("\ud83d\ude00")")->stringValue(), "😀");
  EXPECT_EQ(parse("\"a\xff\"")->stringValue(), "a\xEF\xBF\xBD");
  EXPECT_EQ((*parse(R"({"k":1,"k":2})"))["k"].asInt(), 2);
  EXPECT_TRUE(parse(" null ")->isNull());
  EXPECT_FALSE(parse("{} x").has_value());
  EXPECT_FALSE(parse("1e999").has_value());
  EXPECT_TRUE(parse(std::string(10000, '[') + std::string(10000, ']')).has_value());
  EXPECT_FALSE(parse(std::string(10001, '[') + std::string(10001, ']')).has_value());
}

// The eight-byte test must find the first byte that is not plain: exhaustive over every pair of
// neighbouring bytes (where a borrow from one byte could reach the next), the rest plain.
TEST(JsonStrings, EightByteTestFindsTheFirstByteThatIsNotPlain) {
  auto plainByte = [](int c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
  for (int at : {0, 3, 6}) {
    char word[8] = {'a', 'Z', '0', ' ', '~', '!', '{', 'a'};
    for (int hi = 0; hi < 256; ++hi) {
      for (int lo = 0; lo < 256; ++lo) {
        word[at] = static_cast<char>(lo);
        word[at + 1] = static_cast<char>(hi);
        int want = !plainByte(lo) ? at : !plainByte(hi) ? at + 1 : 8;
        ASSERT_EQ((plainBytesOfEight<'"', '\\'>(word)), want) << at << " " << lo << " " << hi;
      }
    }
  }
}

// A byte that ends a plain run, at every place of a long run, is read and written as alone.
TEST(JsonStrings, SpecialBytesAnywhereInALongRun) {
  const struct {
    std::string raw;
    std::string quoted;
  } kCases[] = {
      {"\"", "\\\""}, {"\\", "\\\\"},   {"\n", "\\n"},    {std::string(1, '\x1f'), "\\u001f"},
      {"é", "é"},     {"<", "\\u003c"}, {"&", "\\u0026"}, {"\x7f", "\x7f"},
  };
  for (const auto& c : kCases) {
    for (size_t at = 0; at <= 20; ++at) {
      std::string raw = std::string(at, 'x') + c.raw + std::string(20 - at, 'y');
      std::string quoted =
          "\"" + std::string(at, 'x') + c.quoted + std::string(20 - at, 'y') + "\"";
      auto written = write(Value(raw));
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(*written, quoted) << at;
      auto read = parse(quoted);
      ASSERT_TRUE(read.has_value()) << at;
      EXPECT_EQ(read->stringValue(), raw) << at;
    }
    // Cut off inside the run: an unterminated string, wherever the run ends.
    EXPECT_FALSE(parse("\"" + std::string(17, 'x') + c.quoted).has_value());
  }
}

}  // namespace
}  // namespace qt::json
