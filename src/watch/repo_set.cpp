/*
 * Builds the set of git repositories to capture and shares it across threads.
 * RepoSetTracker::refresh merges repositories named on the command line, repositories named in a
 * repos file, and repositories found under root directories. It pairs each one with match roots
 * cached against a stamp of its git metadata. publishCaptureSet swaps in a new snapshot under a
 * mutex, with a generation number that grows only when the list changes. RepoRouting picks up new
 * generations, maps each matched root to its owning repository, and rewrites a session's TaskRoot
 * to match.
 */
#include "watch/repo_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/listing.h"
#include "platform/walk.h"
#include "state/state_dir.h"
#include "util/text.h"
#include "watch/workspace.h"

namespace qt::watch {

namespace {

// Directories a repository search never enters: dependency and build trees hold many
// directories and no repository anyone works in.
const std::set<std::string, std::less<>> kSkippedDirs = {
    "node_modules", "vendor", "target", "build", "dist", "out", "venv", "__pycache__", "Library"};

// Covers every name starting with ".", .git included.
bool skippedDir(std::string_view name) {
  return name.starts_with(".") || kSkippedDirs.count(name) != 0;
}

bool hasGitEntry(const std::string& dir) {
  return platform::pathExists(platform::joinPath(dir, ".git"));
}

// A ".git" entry may be a directory or a file, so linked worktrees are found too. Depth 0 checks
// only dir itself. A directory that cannot be listed is skipped without notice.
void collectRepos(const std::string& dir, int depthLeft, std::vector<std::string>& out) {
  if (hasGitEntry(dir)) {
    out.push_back(resolvePath(dir));
    return;  // a repository's own subdirectories are its own business
  }
  if (depthLeft <= 0) return;
  auto entries = platform::listDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.isDir || skippedDir(e.name)) continue;
    collectRepos(platform::joinPath(dir, e.name), depthLeft - 1, out);
  }
}

// Returns "-" when stat fails. The stamp changes with the nanosecond mtime, the size or the inode,
// so a file replaced by rename is noticed.
std::string statStamp(const std::string& path) {
  auto info = platform::statFile(path);
  if (!info) return "-";
  return fmt::format("{}.{}:{}:{}", info->mtime.sec, info->mtime.nsec, info->size, info->inode);
}

std::string absoluteIn(const std::string& dir, std::string_view path) {
  std::string p(path);
  return p.starts_with("/") ? p : platform::joinPath(dir, p);
}

// The common git directory of a repository or of one of its linked worktrees.
std::string commonGitDir(const std::string& repo) {
  // A .git file reading "gitdir: ../m/.git/worktrees/w" is resolved against repo. A relative
  // "commondir" inside that directory is then resolved against it. Unreadable or unrecognised
  // content falls back to repo/.git.
  std::string dotGit = platform::joinPath(repo, ".git");
  if (platform::isDirectory(dotGit)) return dotGit;
  auto text = platform::readFile(dotGit);
  if (!text) return dotGit;
  std::string_view line = trimSpace(*text);
  if (!line.starts_with("gitdir:")) return dotGit;
  // 7 skips "gitdir:".
  std::string gitDir = absoluteIn(repo, trimSpace(line.substr(7)));
  auto common = platform::readFile(platform::joinPath(gitDir, "commondir"));
  if (!common) return gitDir;
  return absoluteIn(gitDir, trimSpace(*common));
}

// A path as written in a repos file: "~/" means the home directory, and a relative path is
// taken from the file's own directory.
std::string listedPath(const std::string& reposFile, const std::string& path) {
  // "~" gives the home directory and "~/src" gives home + "/src". The repos file path is itself
  // made absolute from the current directory before its directory is taken.
  if (path == "~" || path.starts_with("~/")) return platform::homeDir() + path.substr(1);
  return absoluteIn(platform::dirName(absoluteIn(platform::currentDir(), reposFile)), path);
}

struct SharedSet {
  std::mutex mu;
  std::shared_ptr<const CaptureSnapshot> current;
};

// A function-local static, created once on first use and shared by every thread.
SharedSet& sharedSet() {
  static SharedSet set;
  return set;
}

// Sorting first is required, because std::unique drops only adjacent duplicates.
void sortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// Text from "#" to line end is dropped, then the line is trimmed and blanks are skipped. "repo
// ~/src/app # main" adds "~/src/app" to repos unresolved. The first bad line fails the whole
// parse, reporting a line number counted from 1.
Result<ReposFileContent> parseReposFile(std::string_view text) {
  ReposFileContent content;
  int lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    // A last line without a newline is still read, and a final newline adds no empty line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    if (size_t hash = raw.find('#'); hash != std::string_view::npos) raw = raw.substr(0, hash);
    std::string_view line = trimSpace(raw);
    if (line.empty()) continue;
    size_t sp = line.find_first_of(" \t");
    std::string_view word = line.substr(0, sp);
    std::string_view arg =
        sp == std::string_view::npos ? std::string_view() : trimSpace(line.substr(sp));
    if (arg.empty() || (word != "repo" && word != "root")) {
      return Error(ErrorKind::kParse,
                   fmt::format("line {}: expected \"repo PATH\" or \"root DIR\"", lineNo));
    }
    (word == "repo" ? content.repos : content.roots).emplace_back(arg);
  }
  return content;
}

std::vector<std::string> findGitRepositories(const std::string& root, int maxDepth) {
  std::vector<std::string> out;
  collectRepos(root, maxDepth, out);
  sortUnique(out);
  return out;
}

// Any change to the .git entry, the common config, the worktrees directory or a worktree's gitdir
// file changes the stamp.
std::string gitMetadataStamp(const std::string& repo) {
  std::string common = commonGitDir(repo);
  std::string worktrees = platform::joinPath(common, "worktrees");
  std::string stamp = statStamp(platform::joinPath(repo, ".git")) + "|" +
                      statStamp(platform::joinPath(common, "config")) + "|" + statStamp(worktrees);
  // A moved worktree rewrites its own gitdir file, which leaves the directory's time alone.
  if (auto entries = platform::listDir(worktrees)) {
    for (const auto& e : *entries) {
      stamp += "|" + statStamp(platform::joinPath(worktrees, e.name, "gitdir"));
    }
  }
  return stamp;
}

// The stamp costs stat calls on every call, but workspaceMatchRoots runs only when the workspace
// or stamp differs. The returned reference is replaced by the next recomputation.
const std::vector<std::string>& MatchRootsCache::roots(const std::string& workspace) {
  std::string stamp = gitMetadataStamp(workspace);
  if (valid_ && workspace == workspace_ && stamp == stamp_) return roots_;
  roots_ = workspaceMatchRoots(workspace);
  workspace_ = workspace;
  stamp_ = std::move(stamp);
  valid_ = true;
  return roots_;
}

std::shared_ptr<const CaptureSnapshot> currentCaptureSet() {
  SharedSet& s = sharedSet();
  std::lock_guard lock(s.mu);
  return s.current;
}

// A list equal to the current one leaves the generation alone, so routers skip rebuilding. The
// snapshot is replaced rather than modified, so holders of the old pointer keep a consistent view.
bool publishCaptureSet(std::vector<CaptureRepo> repos) {
  SharedSet& s = sharedSet();
  std::lock_guard lock(s.mu);
  if (s.current && s.current->repos == repos) return false;
  auto next = std::make_shared<CaptureSnapshot>();
  next->generation = s.current ? s.current->generation + 1 : 1;
  next->repos = std::move(repos);
  s.current = std::move(next);
  return true;
}

// The next publish starts again at generation 1.
void resetCaptureSet() {
  SharedSet& s = sharedSet();
  std::lock_guard lock(s.mu);
  s.current.reset();
}

// Runs only on the first refresh.
Status RepoSetTracker::checkCommandLine() const {
  for (const std::string& r : sources_.repos) {
    if (!platform::isDirectory(r)) return Error(ErrorKind::kNotFound, "repository not found: " + r);
  }
  for (const std::string& r : sources_.roots) {
    if (!platform::isDirectory(r)) return Error(ErrorKind::kNotFound, "root not found: " + r);
  }
  return ok();
}

Status RepoSetTracker::readReposFile(const Warn& warn) {
  std::string stamp = statStamp(sources_.reposFile);
  // The stamp is stored before reading, so a missing or broken file is not read or warned about
  // again until it changes.
  if (started_ && stamp == fileStamp_) return ok();
  fileStamp_ = stamp;
  auto text = platform::readFile(sources_.reposFile);
  if (!text) {
    // A file that is not there (yet) names nothing; the next change brings it in.
    file_ = {};
    warn("repos file " + sources_.reposFile + ": " + text.error().message());
    return ok();
  }
  auto parsed = parseReposFile(*text);
  if (!parsed) {
    Error e(ErrorKind::kParse,
            "repos file " + sources_.reposFile + ": " + parsed.error().message());
    // A broken file fails only the first refresh; after that, the previous file_ stays in use.
    if (!started_) return e;
    warn(e.message() + " (keeping the previous set)");
    return ok();
  }
  for (auto* list : {&parsed->repos, &parsed->roots}) {
    for (std::string& p : *list) p = listedPath(sources_.reposFile, p);
  }
  file_ = std::move(*parsed);
  // A freshly read file makes missing repositories warnable again.
  warned_.clear();
  return ok();
}

std::vector<std::string> RepoSetTracker::reposUnder(const std::string& root, platform::Time now) {
  RootScan& scan = scans_[root];
  // A default Time means this root was never scanned.
  bool due =
      scan.at == platform::Time{} || platform::secondsBetween(scan.at, now) >= kRootRescanSeconds;
  if (due) {
    scan.repos = findGitRepositories(root);
    scan.at = now;
  }
  return scan.repos;
}

// Command-line repositories were checked at start and are not checked again. Each missing file
// repository is warned about once per read of the file.
std::vector<std::string> RepoSetTracker::listedRepos(const Warn& warn) {
  std::vector<std::string> paths;
  for (const std::string& r : sources_.repos) paths.push_back(resolvePath(r));
  for (const std::string& r : file_.repos) {
    if (platform::isDirectory(r)) {
      paths.push_back(resolvePath(r));
    } else if (!warned_[r]) {
      warned_[r] = true;
      warn("repository not found: " + r);
    }
  }
  return paths;
}

Result<std::vector<CaptureRepo>> RepoSetTracker::refresh(platform::Time now, const Warn& warn) {
  // started_ is set only after both checks succeed, so a first-call error repeats the first-call
  // checks next time.
  if (!started_) QT_TRY(checkCommandLine());
  if (!sources_.reposFile.empty()) QT_TRY(readReposFile(warn));
  started_ = true;
  std::vector<std::string> paths = listedRepos(warn);
  std::vector<std::string> roots = sources_.roots;
  roots.insert(roots.end(), file_.roots.begin(), file_.roots.end());
  for (const std::string& root : roots) {
    for (std::string& p : reposUnder(root, now)) paths.push_back(std::move(p));
  }
  sortUnique(paths);
  std::vector<CaptureRepo> repos;
  // Each repository path keeps its own roots cache across refreshes.
  for (const std::string& p : paths) repos.push_back({p, matchRoots_[p].roots(p)});
  return repos;
}

// Returns true only when a new generation was adopted. With no published set, it routes to the
// single workspace and leaves owner_ alone.
bool RepoRouting::refresh(const std::string& workspace, bool withWorktrees) {
  snapshot_ = currentCaptureSet();
  if (!snapshot_) {
    if (withWorktrees) {
      roots_ = single_.roots(workspace);
    } else {
      roots_ = {workspace};
    }
    return false;
  }
  if (snapshot_->generation == generation_) return false;
  generation_ = snapshot_->generation;
  roots_.clear();
  rootOwner_.clear();
  for (const CaptureRepo& r : snapshot_->repos) {
    roots_.insert(roots_.end(), r.roots.begin(), r.roots.end());
    // A root shared by two listed repositories (one is a worktree of the other) belongs to the
    // repository at that path.
    for (const std::string& root : r.roots) {
      // Repositories /a with roots {/a, /b} and /b with roots {/b} give /b to /b in either order.
      if (root == r.path || !rootOwner_.contains(root)) rootOwner_[root] = r.path;
    }
  }
  sortUnique(roots_);
  return true;
}

// A root with no owner leaves the path unassigned.
void RepoRouting::assign(const std::string& path, const std::string& matchedRoot) {
  if (!snapshot_) return;
  auto it = rootOwner_.find(matchedRoot);
  if (it != rootOwner_.end()) owner_[path] = it->second;
}

// With no published set, every path counts as assigned.
bool RepoRouting::assigned(const std::string& path) const {
  return !snapshot_ || owner_.contains(path);
}

state::Session RepoRouting::sessionFor(const state::Session& base, const std::string& path) const {
  state::Session s = base;
  if (!snapshot_) return s;
  auto it = owner_.find(path);
  if (it != owner_.end()) s.TaskRoot = it->second;
  return s;
}

std::string captureFilePath() {
  return platform::joinPath(state::globalQuorlinDir(), "capture.json");
}

// Writes {"pid", "startedAt", "repos"} atomically, creating the directory with mode 0700.
Status writeCaptureFile(int pid, const std::string& startedAt,
                        const std::vector<CaptureRepo>& repos) {
  json::Array paths;
  for (const CaptureRepo& r : repos) paths.emplace_back(r.path);
  json::Object obj = json::Object::record();
  obj.set("pid", pid);
  obj.set("startedAt", startedAt);
  obj.set("repos", std::move(paths));
  QT_TRY_ASSIGN(std::string text, json::write(json::Value(std::move(obj))));
  QT_TRY(platform::makeDirs(state::globalQuorlinDir(), 0700));
  return platform::writeFileAtomic(captureFilePath(), text + "\n", 0644);
}

void removeCaptureFile(int pid) {
  auto text = platform::readFile(captureFilePath());
  if (!text) return;
  auto doc = json::parse(*text);
  // Only a parsed object with a different pid is kept; an unparseable file is removed, and a
  // failed removal is ignored.
  if (doc && doc->isObject() && (*doc)["pid"].asInt() != pid) return;
  (void)platform::removeFile(captureFilePath());
}

}  // namespace qt::watch
