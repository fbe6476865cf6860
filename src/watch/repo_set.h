// Capturing several repositories in one process: the sources that name them (--repo, --root,
// a repos file re-read when it changes), the set published to the watchers, each watcher's
// routing of a transcript to the repository that contains its working directory, and the
// capture record other commands read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

// A cheap fingerprint of a repository's git metadata: HEAD, config and the worktrees
// directory of its common git directory. Equal fingerprints mean the worktree list is
// unchanged, so `git worktree list` need not run again.
std::string gitMetadataStamp(const std::string& repo);

// The match roots of one workspace (itself and its worktrees), recomputed only when the git
// metadata changes or, as a fallback, after refreshSeconds.
class MatchRootsCache {
 public:
  static constexpr double kRefreshSeconds = 300;
  const std::vector<std::string>& roots(const std::string& workspace, platform::Time now);

 private:
  std::string workspace_;
  std::string stamp_;
  platform::Time computedAt_{};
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
  explicit RepoSetTracker(RepoSources sources) : sources_(std::move(sources)) {}
  // The current set; warnings (an unreadable file, a missing repository) go to warn once each.
  // Fails only when a repository named on the command line is missing or the repos file
  // cannot be parsed at the first call.
  Result<std::vector<CaptureRepo>> refresh(platform::Time now,
                                           const std::function<void(const std::string&)>& warn);

 private:
  struct RootScan {
    platform::Time at{};
    std::vector<std::string> repos;
  };
  Status readReposFile(const std::function<void(const std::string&)>& warn);
  std::vector<std::string> reposUnder(const std::string& root, platform::Time now);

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
  // workspace decisions must be made again. needRoots false leaves the single workspace's
  // roots uncomputed for a watcher that matches against the workspace alone.
  bool refresh(const std::string& workspace, bool needRoots = true);
  bool multi() const { return snapshot_ != nullptr; }
  // The union of the match roots of every repository (or the workspace's roots).
  const std::vector<std::string>& roots() const { return roots_; }
  const std::vector<CaptureRepo>& repos() const;
  // Records the repository a file was matched to (multi-repository capture only).
  void assign(const std::string& path, const std::string& repo) { owner_[path] = repo; }
  bool assigned(const std::string& path) const { return owner_.count(path) != 0; }
  // The session the file's events carry: TaskRoot is the file's repository.
  state::Session sessionFor(const state::Session& base, const std::string& path) const;

 private:
  std::shared_ptr<const CaptureSnapshot> snapshot_;
  uint64_t generation_ = 0;
  MatchRootsCache single_;
  std::vector<std::string> roots_;
  std::map<std::string, std::string> owner_;
};

// Picks, among the repositories whose roots the classifier accepts for a file, the one with
// the longest matching root. nullopt while the classifier cannot decide yet; an empty string
// when no repository matches.
enum class RootVerdict { kYes, kNo, kUndecided };
std::optional<std::string> attributeFile(
    const std::vector<CaptureRepo>& repos,
    const std::function<RootVerdict(const std::string& root)>& classify);

// "capture.json" in the global directory: {"pid":N,"startedAt":"...","repos":[...]}.
std::string captureFilePath();
Status writeCaptureFile(int pid, const std::string& startedAt,
                        const std::vector<CaptureRepo>& repos);
void removeCaptureFile();

}  // namespace qt::watch
