// Capturing several repositories in one process: the sources that name them (--repo, --root,
// a repos file re-read when it changes), the set published to the watchers, each watcher's
// routing of a file to the repository that contains its working directory, and the capture
// record other commands read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "state/device.h"
#include "util/result.h"

namespace qt::watch {

// What the command line names; empty when `watch` captures the current workspace alone.
struct RepoSources {
  std::vector<std::string> repos;
  std::vector<std::string> roots;
  std::string reposFile;
  bool empty() const { return repos.empty() && roots.empty() && reposFile.empty(); }
};

// The lines of a repos file: "repo PATH" or "root DIR"; "#" starts a comment, blank lines are
// skipped. A line of any other form is an error naming its line number.
struct ReposFileContent {
  std::vector<std::string> repos;
  std::vector<std::string> roots;
};
Result<ReposFileContent> parseReposFile(std::string_view text);

// Every git repository at or below root (a directory holding ".git"), found by a walk that
// stops at each repository, skips hidden and heavy directories (node_modules, vendor, build
// trees) and goes at most maxDepth levels down. Resolved paths in byte order.
inline constexpr int kRootWalkDepth = 6;
std::vector<std::string> findGitRepositories(const std::string& root,
                                             int maxDepth = kRootWalkDepth);

// A cheap fingerprint of what `git worktree list` reads: the repository's ".git" entry, the
// config, the worktrees directory of its common git directory and each linked worktree's
// "gitdir" file. Equal fingerprints mean the worktree list is unchanged.
std::string gitMetadataStamp(const std::string& repo);

// The match roots of one workspace (itself and its worktrees), recomputed only when its git
// metadata changes.
class MatchRootsCache {
 public:
  const std::vector<std::string>& roots(const std::string& workspace);

 private:
  std::string workspace_;
  std::string stamp_;
  std::vector<std::string> roots_;
  bool valid_ = false;
};

struct CaptureRepo {
  std::string path;                // resolved
  std::vector<std::string> roots;  // the path, then its worktrees
  bool operator==(const CaptureRepo&) const = default;
};
struct CaptureSnapshot {
  uint64_t generation = 0;
  std::vector<CaptureRepo> repos;
};

// The set of the running multi-repository capture, shared by its watchers. Null until the
// command publishes one, which is how the watchers know they capture the workspace alone.
std::shared_ptr<const CaptureSnapshot> currentCaptureSet();
// Replaces the set; returns true (and starts a new generation) when it differs.
bool publishCaptureSet(std::vector<CaptureRepo> repos);
// Back to the single-workspace capture (for tests that run watchers in-process).
void resetCaptureSet();

// Resolves the sources into the repository set, re-reading the repos file when it changes,
// re-scanning the roots at a slow period and recomputing match roots only when git metadata
// changes. Runs on the command's task.
class RepoSetTracker {
 public:
  static constexpr double kRootRescanSeconds = 60;
  using Warn = std::function<void(const std::string&)>;
  explicit RepoSetTracker(RepoSources sources) : sources_(std::move(sources)) {}
  // The current set; warnings (an unreadable file, a missing repository) go to warn once each.
  // Fails only at the first call: a repository or root named on the command line is missing,
  // or the repos file cannot be parsed.
  Result<std::vector<CaptureRepo>> refresh(platform::Time now, const Warn& warn);

 private:
  struct RootScan {
    platform::Time at{};
    std::vector<std::string> repos;
  };
  Status checkCommandLine() const;
  Status readReposFile(const Warn& warn);
  std::vector<std::string> reposUnder(const std::string& root, platform::Time now);
  std::vector<std::string> listedRepos(const Warn& warn);

  RepoSources sources_;
  bool started_ = false;
  std::string fileStamp_;
  ReposFileContent file_;
  std::map<std::string, RootScan> scans_;
  std::map<std::string, MatchRootsCache> matchRoots_;
  std::map<std::string, bool> warned_;
};

// Per watcher: the match roots a poll classifies against, and which repository a tailed file
// belongs to. Without a published set it serves the one workspace, its roots cached.
class RepoRouting {
 public:
  // Call at the start of each poll; true when the set changed since the last poll, so earlier
  // workspace decisions must be made again. withWorktrees false matches the single workspace
  // alone, without its worktrees (the Codex watcher's rule).
  bool refresh(const std::string& workspace, bool withWorktrees = true);
  bool multi() const { return snapshot_ != nullptr; }
  // The union of the match roots of every repository (or the workspace's roots).
  const std::vector<std::string>& roots() const { return roots_; }
  // Records that the file matched the given root: its repository owns it.
  void assign(const std::string& path, const std::string& matchedRoot);
  // True when the file's repository is known (always in the single-workspace capture).
  bool assigned(const std::string& path) const;
  // The session the file's events carry: TaskRoot is the file's repository.
  state::Session sessionFor(const state::Session& base, const std::string& path) const;

 private:
  std::shared_ptr<const CaptureSnapshot> snapshot_;
  uint64_t generation_ = 0;
  MatchRootsCache single_;
  std::vector<std::string> roots_;
  std::map<std::string, std::string> rootOwner_;  // match root -> repository
  std::map<std::string, std::string> owner_;      // file -> repository
};

// "capture.json" in the global directory: {"pid":N,"startedAt":"...","repos":[...]}.
std::string captureFilePath();
Status writeCaptureFile(int pid, const std::string& startedAt,
                        const std::vector<CaptureRepo>& repos);
// Removes the record when it still names the process pid (a later capture may own it now).
void removeCaptureFile(int pid);

}  // namespace qt::watch
