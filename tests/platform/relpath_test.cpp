/*
 * Checks relativePath, which works on the path text alone: both sides are cleaned, and mixing
 * absolute with relative paths, or a base that starts with '..', gives nullopt.
 */
#include "platform/relpath.h"

#include <gtest/gtest.h>

namespace qt::platform {
namespace {

TEST(RelPath, LexicalRelativePaths) {
  const struct {
    std::string base, target;
    std::optional<std::string> want;
  } kCases[] = {
      {"/a/b", "/a/b", "."},      {"/a/b", "/a/b/c/d", "c/d"}, {"/a/b/", "/a//b/./c", "c"},
      {"/a/b", "/a/x", "../x"},   {"/a/b", "/", "../.."},      {"/", "/a", "a"},
      {"/a/b", "/a/bc", "../bc"}, {"a/b", "a/c", "../c"},      {".", "a", "a"},
      {"/a", "b", std::nullopt},  {"a", "/b", std::nullopt},   {"../a", "b", std::nullopt},
  };
  // The /a/bc case shows components are compared whole, not as string prefixes.
  for (const auto& c : kCases) {
    EXPECT_EQ(relativePath(c.base, c.target), c.want) << c.base << " -> " << c.target;
  }
}

}  // namespace
}  // namespace qt::platform
