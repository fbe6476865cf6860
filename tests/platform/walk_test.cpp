/*
 * Tests walkTree, which visits every entry under a root depth first with names in byte order,
 * reporting a link to a directory as a plain entry without descending into it, and realPath, which
 * resolves links to an absolute path. A missing root produces no visits rather than a failure.
 */
#include "platform/walk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/watch_fixture.h"

namespace qt::platform {
namespace {

using qt::testing::realDir;
using qt::testing::TempDir;
using qt::testing::writeText;

TEST(Walk, LexicalOrderDepthFirstWithoutFollowingDirectoryLinks) {
  TempDir tmpDir;
  const std::string tmp = realDir(tmpDir);
  writeText((tmp + "/" + "root/b.txt"), "b");
  writeText((tmp + "/" + "root/a/z.txt"), "z");
  writeText((tmp + "/" + "root/a/B.txt"), "B");
  writeText((tmp + "/" + "root/c/d/e.txt"), "e");
  writeText((tmp + "/" + "elsewhere/hidden.txt"), "h");
  ASSERT_EQ(::symlink((tmp + "/" + "elsewhere").c_str(), (tmp + "/" + "root/link").c_str()), 0);

  std::vector<std::string> seen;
  walkTree((tmp + "/" + "root"), [&](const WalkEntry& e) {
    // Strips the temporary directory and '/root/' (6 characters) from each path and marks
    // directories with a trailing slash.
    seen.push_back(e.path().substr(tmp.size() + 6) + (e.isDir() ? "/" : ""));
  });
  // 'B.txt' precedes 'z.txt' because upper case sorts before lower case in byte order; 'link'
  // appears once, without a slash, and nothing under elsewhere is listed.
  const std::vector<std::string> want = {"a/", "a/B.txt", "a/z.txt",   "b.txt",
                                         "c/", "c/d/",    "c/d/e.txt", "link"};
  EXPECT_EQ(seen, want);
}

TEST(Walk, EntryInfoAndMissingRoot) {
  TempDir tmpDir;
  const std::string tmp = realDir(tmpDir);
  writeText((tmp + "/" + "root/f.jsonl"), "12345");
  int visits = 0;
  walkTree((tmp + "/" + "root"), [&](const WalkEntry& e) {
    ++visits;
    auto info = e.info();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->size, 5);
    EXPECT_TRUE(info->regular);
    EXPECT_FALSE(info->isDir);
  });
  EXPECT_EQ(visits, 1);
  walkTree((tmp + "/" + "missing"), [&](const WalkEntry&) { ++visits; });
  EXPECT_EQ(visits, 1);
}

TEST(Walk, RealPathResolvesLinksAndFailsForMissing) {
  TempDir tmpDir;
  const std::string tmp = realDir(tmpDir);
  writeText((tmp + "/" + "real/f"), "x");
  ASSERT_EQ(::symlink((tmp + "/" + "real").c_str(), (tmp + "/" + "alias").c_str()), 0);
  auto r = realPath((tmp + "/" + "alias/f"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (tmp + "/" + "real/f"));
  EXPECT_FALSE(realPath((tmp + "/" + "nope")).has_value());
}

}  // namespace
}  // namespace qt::platform
