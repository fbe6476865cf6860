// Our writer and reader against Python's json module on generated values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "json/reader.h"
#include "json/writer.h"
#include "support/run_binary.h"

namespace qt::json {
namespace {

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  Value value(int depth) {
    switch (pick(depth > 3 ? 5 : 7)) {
      case 0:
        return Value(nullptr);
      case 1:
        return Value(pick(2) == 0);
      case 2:
        return Value(static_cast<int64_t>(rng_()) - (int64_t{1} << 31) * pick(3));
      case 3:
        return Value(number());
      case 4:
        return Value(text());
      case 5: {
        Array a;
        for (int i = pick(5); i > 0; --i) a.push_back(value(depth + 1));
        return Value(std::move(a));
      }
      default: {
        Object o = Object::map();
        for (int i = pick(5); i > 0; --i) o.set(text(), value(depth + 1));
        return Value(std::move(o));
      }
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  double number() {
    static const double kSpecial[] = {
        0.6,  0.1,      1e21,          1e-7, 5e-324, 1.7976931348623157e308,
        1e-6, 9.999e20, 123456789.125, 1e16, 2.5e-5};
    if (pick(3) == 0) return kSpecial[pick(std::size(kSpecial))] * (pick(2) ? 1 : -1);
    uint64_t bits = (static_cast<uint64_t>(rng_()) << 32) | rng_();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d) || d == 0) return 1.5;
    return d;
  }

  std::string text() {
    static const char32_t kChars[] = {
        'a',  'Z',  '0',  ' ',  '"',  '\\', '/',    '<',    '>',    '&',    '\b',    '\f',    '\n',
        '\r', '\t', 0x01, 0x1f, 0x7f, 0xe9, 0x20ac, 0x2028, 0x2029, 0xfeff, 0x1f600, 0x10ffff};
    std::string s;
    for (int i = pick(12); i > 0; --i) {
      char32_t c = kChars[pick(std::size(kChars))];
      if (c < 0x80)
        s.push_back(static_cast<char>(c));
      else if (c < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (c >> 6)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else if (c < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (c >> 12)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else {
        s.push_back(static_cast<char>(0xF0 | (c >> 18)));
        s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return s;
  }

  std::mt19937 rng_;
};

TEST(JsonDifferential, WriterAndReaderAgreeWithPython) {
  Generator gen(20261216);
  std::vector<std::string> ours;
  std::string input;
  for (int i = 0; i < 3000; ++i) {
    auto text = write(gen.value(0));
    ASSERT_TRUE(text.has_value());
    // Our reader must read back exactly what our writer wrote.
    auto back = parse(*text);
    ASSERT_TRUE(back.has_value()) << *text;
    ASSERT_EQ(*write(*back), *text);
    ours.push_back(*text);
    input += *text + "\n";
  }
  testing::RunOptions opts;
  opts.stdinData = input;
  auto r = testing::runBinary("/usr/bin/env",
                              {"python3", QT_SOURCE_DIR "/tests/json/json_reference.py"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  size_t pos = 0;
  for (const auto& line : ours) {
    size_t nl = r.out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(r.out.substr(pos, nl - pos), line);
    pos = nl + 1;
  }
}

}  // namespace
}  // namespace qt::json
