#include "platform/walk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/watch_fixture.h"

namespace qt::platform {
namespace {

using qt::testing::TempDir;
using qt::testing::writeText;

TEST(Walk, LexicalOrderDepthFirstWithoutFollowingDirectoryLinks) {
  TempDir tmp;
  writeText(tmp.sub("root/b.txt"), "b");
  writeText(tmp.sub("root/a/z.txt"), "z");
  writeText(tmp.sub("root/a/B.txt"), "B");
  writeText(tmp.sub("root/c/d/e.txt"), "e");
  writeText(tmp.sub("elsewhere/hidden.txt"), "h");
  ASSERT_EQ(::symlink(tmp.sub("elsewhere").c_str(), tmp.sub("root/link").c_str()), 0);

  std::vector<std::string> seen;
  walkTree(tmp.sub("root"), [&](const WalkEntry& e) {
    seen.push_back(e.path().substr(tmp.path().size() + 6) + (e.isDir() ? "/" : ""));
  });
  const std::vector<std::string> want = {"a/", "a/B.txt", "a/z.txt", "b.txt",
                                         "c/", "c/d/", "c/d/e.txt", "link"};
  EXPECT_EQ(seen, want);
}

TEST(Walk, EntryInfoAndMissingRoot) {
  TempDir tmp;
  writeText(tmp.sub("root/f.jsonl"), "12345");
  int visits = 0;
  walkTree(tmp.sub("root"), [&](const WalkEntry& e) {
    ++visits;
    auto info = e.info();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->size, 5);
    EXPECT_TRUE(info->regular);
    EXPECT_FALSE(info->isDir);
  });
  EXPECT_EQ(visits, 1);
  walkTree(tmp.sub("missing"), [&](const WalkEntry&) { ++visits; });
  EXPECT_EQ(visits, 1);
}

TEST(Walk, RealPathResolvesLinksAndFailsForMissing) {
  TempDir tmp;
  writeText(tmp.sub("real/f"), "x");
  ASSERT_EQ(::symlink(tmp.sub("real").c_str(), tmp.sub("alias").c_str()), 0);
  auto r = realPath(tmp.sub("alias/f"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, tmp.sub("real/f"));
  EXPECT_FALSE(realPath(tmp.sub("nope")).has_value());
}

}  // namespace
}  // namespace qt::platform
