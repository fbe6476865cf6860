#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace qt::platform {
namespace {

TEST(Fs, JoinAndClean) {
  const struct {
    const char* a;
    const char* b;
    const char* want;
  } kCases[] = {
      {"/home/u", ".quorlin-teams", "/home/u/.quorlin-teams"},
      {"", ".quorlin-teams", ".quorlin-teams"},
      {"a//b/./c/", "d", "a/b/c/d"},
      {"/a/b", "../c", "/a/c"},
      {"rel", "", "rel"},
      {"/", "x", "/x"},
  };
  for (const auto& c : kCases) EXPECT_EQ(joinPath(c.a, c.b), c.want);
  EXPECT_EQ(dirName("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(dirName("c.txt"), ".");
  EXPECT_EQ(baseName("/a/b/c.txt"), "c.txt");
}

TEST(Fs, AtomicWriteUsesModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  std::string sub = dir.file("x/y");
  ASSERT_TRUE(makeDirs(sub, 0700).has_value());
  struct stat st;
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string target = sub + "/secret";
  ASSERT_TRUE(writeFileAtomic(target, "one", 0600, true).has_value());
  ASSERT_TRUE(writeFileAtomic(target, "two", 0600, true).has_value());
  EXPECT_EQ(*readFile(target), "two");
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(pathExists(target + ".tmp"));
  auto missing = readFile(dir.file("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));
}

TEST(Fs, SecretWriteRefusesLinkedTemporary) {
  testing::TempDir dir;
  std::string target = dir.file("credentials");
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), (target + ".tmp").c_str()), 0);
  EXPECT_FALSE(writeFileAtomic(target, "k", 0600, true).has_value());
  EXPECT_FALSE(pathExists(dir.file("elsewhere")));
}

}  // namespace
}  // namespace qt::platform
