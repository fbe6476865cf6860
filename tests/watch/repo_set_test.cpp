// The repository set: repos file syntax, the search for repositories below a root, which
// repository a file belongs to, and match roots recomputed only when git metadata changes.
#include "watch/repo_set.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "support/watch_fixture.h"

namespace qt::watch {
namespace {

using testing::realDir;
using testing::writeText;

TEST(ReposFile, Lines) {
  const struct {
    std::string text;
    std::vector<std::string> repos, roots;
    std::string error;
  } kCases[] = {
      {"", {}, {}, ""},
      {"# only a comment\n\n   \n", {}, {}, ""},
      {"repo /a\nroot /b\n\trepo  /c d  # trailing\n", {"/a", "/c d"}, {"/b"}, ""},
      {"repo /a\r\nroot /b", {"/a"}, {"/b"}, ""},
      {"repo /a\nrepos /b\n", {}, {}, "line 2: expected \"repo PATH\" or \"root DIR\""},
      {"root\n", {}, {}, "line 1: expected \"repo PATH\" or \"root DIR\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseReposFile(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->repos, c.repos);
    EXPECT_EQ(parsed->roots, c.roots);
  }
}

TEST(FindGitRepositories, StopsAtRepositoriesAndSkipsHeavyTrees) {
  testing::TempDir tmp;
  std::string root = realDir(tmp);
  for (const char* dir : {"a/.git", "a/inner/.git", "b/c/.git", "node_modules/x/.git",
                          ".cache/y/.git", "d/e/f/g/h/i/j/.git"}) {
    std::filesystem::create_directories(root + "/" + dir);
  }
  writeText(root + "/wt/.git", "gitdir: /elsewhere\n");  // a linked worktree counts too
  EXPECT_EQ(findGitRepositories(root),
            (std::vector<std::string>{root + "/a", root + "/b/c", root + "/wt"}));
  EXPECT_EQ(findGitRepositories(root, 7).size(), 4u);
  EXPECT_EQ(findGitRepositories(root + "/a"), std::vector<std::string>{root + "/a"});
  EXPECT_TRUE(findGitRepositories(root + "/missing").empty());
}

TEST(AttributeFile, LongestMatchingRootWins) {
  std::vector<CaptureRepo> repos = {{"/x", {"/x", "/wt/x-feature"}}, {"/x/sub", {"/x/sub"}}};
  auto within = [](const std::string& cwd) {
    return [cwd](const std::string& root) {
      bool in = cwd == root || cwd.starts_with(root + "/");
      return in ? RootVerdict::kYes : RootVerdict::kNo;
    };
  };
  const struct {
    std::string cwd;
    std::string owner;
  } kCases[] = {{"/x/a", "/x"}, {"/x/sub/b", "/x/sub"}, {"/x/sub", "/x/sub"},
                {"/wt/x-feature/c", "/x"}, {"/y", ""}, {"/x-other", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cwd);
    EXPECT_EQ(attributeFile(repos, within(c.cwd)), c.owner);
  }
  EXPECT_EQ(attributeFile(repos, [](const std::string&) { return RootVerdict::kUndecided; }),
            std::nullopt);
}

TEST(MatchRootsCache, RecomputedOnlyWhenGitMetadataChanges) {
  testing::TempDir tmp;
  std::string repo = realDir(tmp) + "/repo";
  std::filesystem::create_directories(repo);
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-C", repo, "-c", "user.email=d@example.com",
                                     "-c", "user.name=d"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(testing::runBinary("/usr/bin/env", argv).status, 0);
  };
  git({"init", "-q"});
  git({"commit", "-q", "--allow-empty", "-m", "init"});
  MatchRootsCache cache;
  platform::Time t = platform::now();
  EXPECT_EQ(cache.roots(repo, t), std::vector<std::string>{repo});
  std::string stamp = gitMetadataStamp(repo);
  EXPECT_EQ(gitMetadataStamp(repo), stamp);
  git({"worktree", "add", "-q", realDir(tmp) + "/feature"});
  EXPECT_NE(gitMetadataStamp(repo), stamp);
  EXPECT_EQ(cache.roots(repo, t), (std::vector<std::string>{repo, realDir(tmp) + "/feature"}));
  // A worktree follows the metadata of the repository it belongs to.
  std::string featureStamp = gitMetadataStamp(realDir(tmp) + "/feature");
  git({"config", "core.someSetting", "a-longer-value-than-before"});
  EXPECT_NE(gitMetadataStamp(realDir(tmp) + "/feature"), featureStamp);
}

}  // namespace
}  // namespace qt::watch
