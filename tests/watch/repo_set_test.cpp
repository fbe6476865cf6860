// The repository set: repos file syntax, the search for repositories below a root, which
// repository a file belongs to, and match roots recomputed only when git metadata changes.
#include "watch/repo_set.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "support/watch_fixture.h"
#include "watch/workspace.h"

namespace qt::watch {
namespace {

using testing::realDir;
using testing::writeText;

// Each case parses one repos file text; a non-empty error means the whole parse must fail with
// exactly that message, otherwise both lists must match in file order. Blank and "#" lines are
// skipped, leading tabs and runs of spaces are tolerated, the path keeps its inner space ("/c d"),
// and CRLF or a missing final newline still parse. One bad line fails the parse even after a valid
// one.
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
    // A failed parse holds no lists, so the list checks are skipped.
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

// The search does not descend into a repository it found, so a/inner is not reported, and
// node_modules and .cache are skipped. The seven-level d/e/f/g/h/i/j is beyond the default depth,
// and a limit of 7 adds it as the fourth.
TEST(FindGitRepositories, StopsAtRepositoriesAndSkipsHeavyTrees) {
  testing::TempDir tmp;
  std::string root = realDir(tmp);
  for (const char* dir : {"a/.git", "a/inner/.git", "b/c/.git", "node_modules/x/.git",
                          ".cache/y/.git", "d/e/f/g/h/i/j/.git"}) {
    std::filesystem::create_directories(root + "/" + dir);
  }
  // A .git that is a file, not a directory, also marks a repository.
  writeText(root + "/wt/.git", "gitdir: /elsewhere\n");  // a linked worktree counts too
  EXPECT_EQ(findGitRepositories(root),
            (std::vector<std::string>{root + "/a", root + "/b/c", root + "/wt"}));
  EXPECT_EQ(findGitRepositories(root, 7).size(), 4u);
  // A root that is itself a repository yields just itself.
  EXPECT_EQ(findGitRepositories(root + "/a"), std::vector<std::string>{root + "/a"});
  // A missing root yields an empty list, not an error.
  EXPECT_TRUE(findGitRepositories(root + "/missing").empty());
}

// The deepest root that contains the path wins. "/x-other" is not inside "/x", because the match
// must end at a separator. "/" contains any path, and with no containing root the result is "".
TEST(LongestRootWithin, PicksTheDeepestContainingRoot) {
  std::vector<std::string> roots = {"/x", "/x/sub", "/wt/x-feature", "/"};
  EXPECT_EQ(longestRootWithin("/x/a", roots), "/x");
  EXPECT_EQ(longestRootWithin("/x/sub/b", roots), "/x/sub");
  EXPECT_EQ(longestRootWithin("/x/sub", roots), "/x/sub");
  EXPECT_EQ(longestRootWithin("/x-other", roots), "/");
  EXPECT_EQ(longestRootWithin("/x-other", {"/x"}), "");
}

// The routing of one watcher follows the published set: the union of the roots, and each file
// owned by the repository whose root it matched (a shared root by the repository at that path).
TEST(RepoRouting, FollowsThePublishedSet) {
  // The capture set is shared by the whole process, so it is reset here and again at the end to
  // keep other tests unaffected.
  resetCaptureSet();
  RepoRouting routing;
  // With nothing published, routing has one root, the workspace, and every file counts as assigned
  // to the base session.
  routing.refresh("/ws", false);
  EXPECT_FALSE(routing.multi());
  EXPECT_EQ(routing.roots(), std::vector<std::string>{"/ws"});
  EXPECT_TRUE(routing.assigned("/t/a.jsonl"));
  state::Session base;
  base.TaskRoot = "ws";
  EXPECT_EQ(routing.sessionFor(base, "/t/a.jsonl").TaskRoot, "ws");

  EXPECT_TRUE(publishCaptureSet(
      {{"/x", {"/x", "/wt/feature"}}, {"/wt/feature", {"/wt/feature", "/x"}}, {"/y", {"/y"}}}));
  // Publishing an identical set returns false, so no new generation starts.
  EXPECT_FALSE(publishCaptureSet(
      {{"/x", {"/x", "/wt/feature"}}, {"/wt/feature", {"/wt/feature", "/x"}}, {"/y", {"/y"}}}));
  // refresh reports true only when a generation was published since its last call.
  EXPECT_TRUE(routing.refresh("/ws", false));
  EXPECT_FALSE(routing.refresh("/ws", false));  // same generation
  EXPECT_TRUE(routing.multi());
  // The roots are the union of every repository's match roots, deduplicated and sorted: /x and
  // /wt/feature each list both paths, and /y adds one.
  EXPECT_EQ(routing.roots(), (std::vector<std::string>{"/wt/feature", "/x", "/y"}));
  EXPECT_FALSE(routing.assigned("/t/a.jsonl"));
  // b.jsonl matched /wt/feature, a root both repositories share, and is owned by the repository at
  // that path.
  routing.assign("/t/a.jsonl", "/x");
  routing.assign("/t/b.jsonl", "/wt/feature");
  routing.assign("/t/c.jsonl", "/y");
  EXPECT_EQ(routing.sessionFor(base, "/t/a.jsonl").TaskRoot, "/x");
  EXPECT_EQ(routing.sessionFor(base, "/t/b.jsonl").TaskRoot, "/wt/feature");
  EXPECT_EQ(routing.sessionFor(base, "/t/c.jsonl").TaskRoot, "/y");
  // A file never assigned falls back to the base session's TaskRoot.
  EXPECT_EQ(routing.sessionFor(base, "/t/unknown.jsonl").TaskRoot, "ws");

  EXPECT_TRUE(publishCaptureSet({{"/y", {"/y"}}}));
  EXPECT_TRUE(routing.refresh("/ws", false));
  EXPECT_EQ(routing.roots(), std::vector<std::string>{"/y"});
  resetCaptureSet();
}

// The tracker re-reads the repos file only when it changed, resolves its paths ("~/" and
// relative to the file), keeps the previous set on a broken file and warns once per problem.
TEST(RepoSetTracker, FollowsTheReposFile) {
  testing::TempDir tmp;
  std::string root = realDir(tmp);
  // HOME is redirected so "~/a" resolves to root/home/a, and "repo b" resolves relative to the
  // repos file's directory, cfg.
  testing::ScopedEnv home("HOME", root + "/home");
  for (const char* dir : {"home/a/.git", "cfg/b/.git", "code/c/.git", "code/d/.git"}) {
    std::filesystem::create_directories(root + "/" + dir);
  }
  std::string list = root + "/cfg/repos";
  writeText(list, "repo ~/a\nrepo b\nrepo /nowhere\n");
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& w) { warnings.push_back(w); };
  RepoSetTracker tracker({{}, {}, list});
  auto paths = [&](platform::Time now) {
    std::vector<std::string> out;
    auto repos = tracker.refresh(now, warn);
    EXPECT_TRUE(repos.has_value());
    if (repos) {
      for (const auto& r : *repos) out.push_back(r.path);
    }
    return out;
  };
  platform::Time t = platform::now();
  EXPECT_EQ(paths(t), (std::vector<std::string>{root + "/cfg/b", root + "/home/a"}));
  EXPECT_EQ(paths(t), (std::vector<std::string>{root + "/cfg/b", root + "/home/a"}));
  // The unchanged file is not re-read on the second refresh, so the missing repository warns only
  // once.
  EXPECT_EQ(warnings, std::vector<std::string>{"repository not found: /nowhere"});

  writeText(list, "root " + root + "/code\n");
  EXPECT_EQ(paths(t), (std::vector<std::string>{root + "/code/c", root + "/code/d"}));
  // A new repository below a root is found at the next scan, not before.
  std::filesystem::create_directories(root + "/code/e/.git");
  // The same time gives no rescan, so code/e stays unseen until kRootRescanSeconds later.
  EXPECT_EQ(paths(t).size(), 2u);
  EXPECT_EQ(paths(platform::addSeconds(t, RepoSetTracker::kRootRescanSeconds)).size(), 3u);

  warnings.clear();
  writeText(list, "repository x\n");
  // The broken file keeps the previous three repositories and warns with the file path and a
  // "keeping" suffix.
  EXPECT_EQ(paths(t).size(), 3u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "repos file " + list +
                             ": line 1: expected \"repo PATH\" or \"root DIR\" (keeping the "
                             "previous set)");
}

TEST(RepoSetTracker, StartErrors) {
  testing::TempDir tmp;
  std::string root = realDir(tmp);
  writeText(root + "/bad", "repo /a\nroot\n");
  auto none = [](const std::string&) {};
  const struct {
    RepoSources sources;
    std::string error;
  } kCases[] = {
      {{{root + "/missing"}, {}, ""}, "repository not found: " + root + "/missing"},
      {{{}, {root + "/gone"}, ""}, "root not found: " + root + "/gone"},
      {{{}, {}, root + "/bad"},
       "repos file " + root + "/bad: line 2: expected \"repo PATH\" or \"root DIR\""},
  };
  // Without a previous set to fall back on, the first refresh fails outright for each of the three
  // problems.
  for (const auto& c : kCases) {
    RepoSetTracker tracker(c.sources);
    auto r = tracker.refresh(platform::now(), none);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A repos file that is not there yet names nothing; the capture starts and waits for it.
  std::vector<std::string> warnings;
  RepoSetTracker later({{}, {}, root + "/not-yet"});
  auto r = later.refresh(platform::now(), [&](const std::string& w) { warnings.push_back(w); });
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  // A repos file that does not exist yet is not an error: the set is empty and one warning is
  // given.
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(MatchRootsCache, RecomputedOnlyWhenGitMetadataChanges) {
  testing::TempDir tmp;
  std::string repo = realDir(tmp) + "/repo";
  std::filesystem::create_directories(repo);
  auto git = [&](std::vector<std::string> args) {
    // Identity is passed with -c so the commit works without any user git configuration.
    std::vector<std::string> argv = {"git", "-C",         repo, "-c", "user.email=d@example.com",
                                     "-c",  "user.name=d"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(testing::runBinary("/usr/bin/env", argv).status, 0);
  };
  git({"init", "-q"});
  git({"commit", "-q", "--allow-empty", "-m", "init"});
  // Every `git` the cache runs goes through a wrapper that counts it.
  std::string bin = realDir(tmp) + "/bin";
  std::string calls = realDir(tmp) + "/git-calls";
  // The wrapper appends "x\n" per call, so gitRuns divides the byte count by two. It resets PATH
  // before exec so it does not find itself again.
  writeText(bin + "/git", "#!/bin/sh\necho x >> '" + calls + "'\nexec /usr/bin/env " +
                              "PATH=/usr/bin:/bin:/usr/local/bin:/opt/homebrew/bin git \"$@\"\n");
  std::filesystem::permissions(bin + "/git", std::filesystem::perms::owner_all);
  auto gitRuns = [&] { return testing::readText(calls).size() / 2; };
  MatchRootsCache cache;
  {
    // PATH points at the wrapper only inside these scopes, so the setup git calls are not counted.
    testing::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
    EXPECT_EQ(cache.roots(repo), std::vector<std::string>{repo});
    EXPECT_EQ(cache.roots(repo), std::vector<std::string>{repo});
    // The second roots call is answered from the cache, so only one git run is counted.
    EXPECT_EQ(gitRuns(), 1u);
  }
  std::string stamp = gitMetadataStamp(repo);
  EXPECT_EQ(gitMetadataStamp(repo), stamp);
  git({"worktree", "add", "-q", realDir(tmp) + "/feature"});
  EXPECT_NE(gitMetadataStamp(repo), stamp);
  {
    testing::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
    // Adding a worktree changed the metadata stamp, so one more run lists the new worktree.
    EXPECT_EQ(cache.roots(repo), (std::vector<std::string>{repo, realDir(tmp) + "/feature"}));
    EXPECT_EQ(cache.roots(repo), (std::vector<std::string>{repo, realDir(tmp) + "/feature"}));
    EXPECT_EQ(gitRuns(), 2u);
  }
  // A worktree moved elsewhere rewrites only its own gitdir file.
  stamp = gitMetadataStamp(repo);
  git({"worktree", "move", realDir(tmp) + "/feature", realDir(tmp) + "/moved"});
  EXPECT_NE(gitMetadataStamp(repo), stamp);
  // The worktree is moved back so the feature path exists for the stamp below.
  git({"worktree", "move", realDir(tmp) + "/moved", realDir(tmp) + "/feature"});
  // A worktree follows the metadata of the repository it belongs to.
  std::string featureStamp = gitMetadataStamp(realDir(tmp) + "/feature");
  git({"config", "core.someSetting", "a-longer-value-than-before"});
  // A config change in the main repository changes the worktree's stamp too.
  EXPECT_NE(gitMetadataStamp(realDir(tmp) + "/feature"), featureStamp);
}

}  // namespace
}  // namespace qt::watch
