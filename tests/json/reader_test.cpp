#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace qt::json
