/*
 * Unit tests for the watch workspace helpers. They cover lexical path containment in pathWithin,
 * symlink resolution and path cleanup in resolvePath, and worktree discovery in
 * workspaceMatchRoots against a real git repository built in a scratch directory. They also cover
 * the yes/no records kept by recordMatch and read by recordedMatch.
 */
#include "watch/workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process.h"
#include "support/watch_fixture.h"

namespace qt::watch {
namespace {

using qt::testing::realDir;
using qt::testing::TempDir;
using qt::testing::writeText;

// Containment goes by whole path components and is case-sensitive: "/repo-other" and "/rep" fail,
// "/repo/../x" fails because ".." climbs out, and doubled slashes or "." segments are ignored.
TEST(PathWithin, Cases) {
  const struct {
    std::string path, root;
    bool want;
  } kCases[] = {
      {"/repo", "/repo", true},        {"/repo/", "/repo", true}, {"/repo/a/b", "/repo", true},
      {"/repo-other", "/repo", false}, {"/rep", "/repo", false},  {"/repo/../x", "/repo", false},
      {"/Repo/a", "/repo", false},     {"/a", "/", true},         {"/repo//a/./b", "/repo/", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path + " in " + c.root);
    EXPECT_EQ(pathWithin(c.path, c.root), c.want);
  }
}

TEST(ResolvePath, ResolvesLinksOrCleans) {
  TempDir tmpDir;
  const std::string tmp = realDir(tmpDir);
  writeText((tmp + "/" + "real/x"), "");
  ASSERT_EQ(::symlink((tmp + "/" + "real").c_str(), (tmp + "/" + "alias").c_str()), 0);
  EXPECT_EQ(resolvePath((tmp + "/" + "alias")), (tmp + "/" + "real"));
  // A path that does not exist is still cleaned lexically: the double slash and "." drop out, and
  // "x/.." cancels.
  EXPECT_EQ(resolvePath("/no/such//dir/./x/.."), "/no/such/dir");
}

TEST(WorkspaceMatchRoots, ListsWorktreesAfterTheWorkspace) {
  TempDir tmpDir;
  const std::string tmp = realDir(tmpDir);
  std::string repo = (tmp + "/" + "repo");
  std::string wt = (tmp + "/" + "repo-wt");
  ::mkdir(repo.c_str(), 0755);
  // Every git call runs inside repo with an inline identity, so the commit needs no user config. A
  // failed launch or a nonzero exit stops the test.
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-C",         repo, "-c", "user.email=t@e",
                                     "-c",  "user.name=t"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = platform::runCommand(argv);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->exitStatus, 0);
  };
  git({"init", "-q"});
  git({"commit", "-q", "--allow-empty", "-m", "init"});
  // Adds a linked worktree beside the repository, which the lookups below must list after the
  // workspace itself.
  git({"worktree", "add", "-q", wt});
  writeText(repo + "/sub/.keep", "");

  EXPECT_EQ(workspaceMatchRoots(repo), (std::vector<std::string>{repo, wt}));
  // For a subdirectory, the path itself comes first, then the repository root, then its worktree.
  EXPECT_EQ(workspaceMatchRoots(repo + "/sub"),
            (std::vector<std::string>{repo + "/sub", repo, wt}));
  // Outside any repository, only the given path is returned.
  EXPECT_EQ(workspaceMatchRoots((tmp + "/" + "not-a-repo")),
            (std::vector<std::string>{(tmp + "/" + "not-a-repo")}));
}

TEST(MatchDecisions, RecordedOnceAndReadBack) {
  MatchDecisions d;
  EXPECT_EQ(recordedMatch(d, "/a"), std::nullopt);
  recordMatch(d, "/a", true);
  recordMatch(d, "/b", false);
  // Decisions are kept as the strings "yes" and "no", not as booleans.
  EXPECT_EQ(d, (MatchDecisions{{"/a", "yes"}, {"/b", "no"}}));
  EXPECT_EQ(recordedMatch(d, "/a"), true);
  EXPECT_EQ(recordedMatch(d, "/b"), false);
  d["/c"] = "maybe";  // anything but "yes" read from a damaged record is not a match
  EXPECT_EQ(recordedMatch(d, "/c"), false);
}

}  // namespace
}  // namespace qt::watch
