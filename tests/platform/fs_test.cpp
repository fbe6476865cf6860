/*
 * Exercises the path helpers and the file primitives built on POSIX calls: joining and cleaning
 * paths, atomic replacement of a file through a temporary and rename, reads that refuse FIFOs,
 * directories and, for state files, links, tightening of directory permissions, and checks of
 * whether an open descriptor is still the file a path names. The file tests each work inside a
 * fresh temporary directory and compare stat bits directly against the modes passed in.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/file_io.h"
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
  // joinPath cleans the result: doubled slashes, '.' and a trailing slash go, '..' removes the
  // element before it, and an empty side yields the other side.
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
  // Masking with 0777 drops the file-type bits of st_mode so only the permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string target = sub + "/secret";
  ASSERT_TRUE(writeFileAtomic(target, "one", 0600, true).has_value());
  // The second write goes over an existing target, so the replacing path is tested and not only
  // creation.
  ASSERT_TRUE(writeFileAtomic(target, "two", 0600, true).has_value());
  EXPECT_EQ(*readFile(target), "two");
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(pathExists(target + ".tmp"));
  auto missing = readFile(dir.file("nope"));
  ASSERT_FALSE(missing.has_value());
  // A missing file is an error of kind kNotFound, not an empty read.
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));
}

// A link planted where the old fixed temporary name was must neither redirect the write nor be
// followed; the write goes through a name of its own.
TEST(Fs, AtomicWriteIgnoresPlantedTemporaryLinks) {
  // Runs once with each value of the fourth argument so both writing modes meet the planted link.
  for (bool secret : {true, false}) {
    SCOPED_TRACE(secret);
    testing::TempDir dir;
    std::string target = dir.file("claude-watcher.json");
    // The link points at a name that does not exist yet, so a write that followed it would create
    // that file, which the check below would see.
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), (target + ".tmp").c_str()), 0);
    ASSERT_TRUE(writeFileAtomic(target, "k", 0600, secret).has_value());
    EXPECT_EQ(*readFile(target), "k");
    EXPECT_FALSE(pathExists(dir.file("elsewhere")));
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    // lstat does not follow links, so this shows the target is a regular file and not the planted
    // link.
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

// Counts directory entries; directory_iterator skips '.' and '..', so an empty directory gives 0.
size_t entriesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Whatever step fails, the temporary is gone afterwards and the target is untouched.
TEST(Fs, FailedAtomicWriteLeavesNoTemporary) {
  testing::TempDir dir;
  std::string target = dir.file("state.json");
  ASSERT_TRUE(makeDirs(target, 0755).has_value());  // a directory cannot be renamed over
  EXPECT_FALSE(writeFileAtomic(target, "data", 0644).has_value());
  // Only the directory at the target may remain; a leftover temporary would make the count 2.
  EXPECT_EQ(entriesIn(dir.path()), 1u);
  EXPECT_TRUE(isDirectory(target));
}

TEST(Fs, ReadsRefuseSpecialFilesWithoutBlockingAndStateReadsRefuseLinks) {
  testing::TempDir dir;
  std::string fifo = dir.file("t.jsonl");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  auto r = readFile(fifo);  // would block for ever in a blocking open
  ASSERT_FALSE(r.has_value());
  // The refusal is told apart from other failures by its message, which names the file kind.
  EXPECT_NE(r.error().message().find("not a regular file"), std::string::npos);
  EXPECT_FALSE(openRegular(dir.path()).has_value());

  std::string real = dir.file("real.json");
  ASSERT_TRUE(writeFileAtomic(real, "{}", 0644).has_value());
  std::string link = dir.file("link.json");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  EXPECT_EQ(*readFile(link), "{}");
  // readFile follows the symbolic link, whereas readStateFile refuses it even though it leads to a
  // valid file.
  EXPECT_FALSE(readStateFile(link).has_value());
  EXPECT_EQ(*readStateFile(real), "{}");
}

TEST(Fs, TightenDirectoryRemovesGroupAndOtherWrite) {
  testing::TempDir dir;
  const struct {
    mode_t mode;
    DirTightening want;
    mode_t after;
  } kCases[] = {{0700, DirTightening::kAlreadyTight, 0700},
                {0755, DirTightening::kAlreadyTight, 0755},
                {0777, DirTightening::kTightened, 0755},
                {0770, DirTightening::kTightened, 0750},
                {01777, DirTightening::kTightened, 01755}};
  // Only group and other write (022) are cleared: 0777 becomes 0755, 0770 becomes 0750, and 01777
  // keeps its sticky bit as 01755; modes without those bits report kAlreadyTight and stay as they
  // are.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    std::string d = dir.file("d" + std::to_string(c.mode));
    // The directory is made with 0700 and then chmod-ed because mkdir's mode is reduced by the
    // umask, while chmod sets the bits exactly.
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(chmod(d.c_str(), c.mode), 0);
    auto got = tightenDirectory(d);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    // 07777 keeps the sticky, setuid and setgid bits in the comparison, so the 01777 case can
    // check that the sticky bit survives.
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
  // A missing path succeeds with kAbsent, while a path naming a regular file is an error.
  EXPECT_EQ(*tightenDirectory(dir.file("missing")), DirTightening::kAbsent);
  ASSERT_TRUE(writeFileAtomic(dir.file("file"), "", 0644).has_value());
  EXPECT_FALSE(tightenDirectory(dir.file("file")).has_value());
}

// An open file is still the one its path names until the path is removed, replaced or made a
// link; both forms of the check agree on each.
TEST(Fs, StillNamedByFollowsWhatThePathNames) {
  testing::TempDir dir;
  std::string path = dir.file("buffer.jsonl");
  const struct {
    const char* what;
    std::function<void()> change;
    bool named;
  } kCases[] = {
      {"unchanged", [] {}, true},
      {"removed", [&] { ::unlink(path.c_str()); }, false},
      {"removed and made again",
       [&] {
         ::unlink(path.c_str());
         (void)writeFileAtomic(path, "new", 0644);
       },
       false},
      {"replaced by rename", [&] { (void)writeFileAtomic(path, "new", 0644); }, false},
      {"made a link to it",
       [&] {
         // The file is renamed aside and a link put at its old name, so the path still leads to
         // the same data yet names a link, which counts as no longer named.
         std::string moved = path + ".moved";
         ::rename(path.c_str(), moved.c_str());
         (void)!::symlink(moved.c_str(), path.c_str());
       },
       false},
  };
  for (const auto& c : kCases) {
    // Each case starts from a fresh file so that the previous case's replacement or link does not
    // carry over.
    std::filesystem::remove(path);
    ASSERT_TRUE(writeFileAtomic(path, "old", 0644).has_value());
    auto fd = openForAppend(path, 0644);
    ASSERT_TRUE(fd.has_value());
    // The identity is taken before the change, so the second form of the check compares against
    // the file as it was when opened.
    FileIdentity held = fileIdentity(fd->get()).value();
    c.change();
    EXPECT_EQ(stillNamedBy(fd->get(), path), c.named) << c.what;
    EXPECT_EQ(stillNamedBy(held, path), c.named) << c.what;
    // Removes the file moved aside by the link case; for the other cases there is nothing to
    // remove.
    std::filesystem::remove(path + ".moved");
  }
}

}  // namespace
}  // namespace qt::platform
