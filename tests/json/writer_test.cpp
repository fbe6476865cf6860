#include "json/writer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "json/reader.h"

namespace qt::json {
namespace {

TEST(JsonWriter, EscapesAndNumbers) {
  const struct {
    Value in;
    std::string want;
  } kCases[] = {
      {Value("a\"b\\c"), R"("a\"b\\c")"},
      {Value("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
      {Value(std::string("\x01\x1f", 2)), R"("\u0001\u001f")"},
      {Value("<>&"), R"("\u003c\u003e\u0026")"},
      {Value("\xE2\x80\xA8\xE2\x80\xA9"), R"("\u2028\u2029")"},
      {Value("ok\xff"), R"("ok\ufffd")"},
      {Value("é€😀"), "\"é€😀\""},
      {Value(0.6), "0.6"},
      {Value(2.0), "2"},
      {Value(1e21), "1e+21"},
      {Value(1e-7), "1e-7"},
      {Value(5e-324), "5e-324"},
      {Value(-0.0), "-0"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e-6), "0.000001"},
      {Value(int64_t{-42}), "-42"},
  };
  for (const auto& c : kCases) {
    auto got = write(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(JsonWriter, MapsSortByBytesRecordsKeepOrder) {
  Object m = Object::map();
  m.set("ab", 1);
  m.set("a", 2);
  m.set("B", 3);
  EXPECT_EQ(*write(Value(m)), R"({"B":3,"a":2,"ab":1})");
  Object r = record({{"z", 1}, {"a", 2}});
  EXPECT_EQ(*write(Value(r)), R"({"z":1,"a":2})");
}

TEST(JsonWriter, IndentedForm) {
  Value v = record({{"token", "QLE-AAAA-BBBB"}, {"list", Array{1, Object::map()}}, {"e", Array{}}});
  EXPECT_EQ(*writeIndented(v),
            "{\n  \"token\": \"QLE-AAAA-BBBB\",\n  \"list\": [\n    1,\n    {}\n  ],\n"
            "  \"e\": []\n}");
}

// Copying, comparing, writing and destroying a value nested to the reader's limit must not
// recurse on the C++ stack: run it all on a thread with a 256 KiB stack.
TEST(JsonValue, DeepNestingFitsASmallThreadStack) {
  struct Outcome {
    bool parsed = false, equal = false;
    size_t written = 0;
  } outcome;
  auto body = [](void* arg) -> void* {
    auto* o = static_cast<Outcome*>(arg);
    std::string text = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
    auto v = parse(text);
    o->parsed = v.has_value();
    if (!v) return nullptr;
    Value copy = *v;
    o->equal = copy == *v;
    o->written = write(copy)->size();
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, &outcome), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(outcome.parsed);
  EXPECT_TRUE(outcome.equal);
  EXPECT_EQ(outcome.written, 2u * kMaxDepth);
}

}  // namespace
}  // namespace qt::json
