// The scanner on arbitrary text: where it tries a rule at its keywords and places the token from
// the match's bytes or the expression's parts, it reports exactly what the same rules report when
// an opening hides their layout (each then searched around its keywords and asked for its
// groups).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <tuple>

#include "scanner/rules.h"
#include "scanner/scanner.h"

namespace {

std::unique_ptr<qt::scanner::Scanner> make(bool hidden) {
  auto rules = qt::scanner::builtinRules();
  if (!rules) std::abort();
  if (hidden) {
    for (auto& r : *rules) r.pattern = "(?:\\b|\\B)(?:" + r.pattern + ")";
  }
  auto s = qt::scanner::Scanner::create(std::move(*rules));
  if (!s) std::abort();
  return std::move(*s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto fast = make(false);
  static const auto searched = make(true);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto got = fast->scan(in);
  auto want = searched->scan(in);
  auto key = [](const qt::scanner::Match& m) {
    return std::tie(m.ruleID, m.start, m.end, m.groups, m.named);
  };
  bool same = got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); ++i) same = key(got[i]) == key(want[i]);
  if (!same) {
    std::fprintf(stderr, "scanners differ on: %.*s\n", static_cast<int>(size),
                 reinterpret_cast<const char*>(data));
    std::abort();
  }
  return 0;
}
