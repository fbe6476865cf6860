/*
 * Implements the watch, status and doctor commands. runTeamsWatch parses the flags, starts
 * interrupt handling, resolves the key and loads a session. If any --repo, --root or --repos-file
 * was given, it runs the multi-repository capture; otherwise it runs a single capture with the
 * signing key, banner, presence heartbeat, configuration census and two watchers on detached
 * threads. In both cases the watchers post to one shared result queue of capacity two, and the
 * command returns the first result popped while the other watcher keeps running, so
 * runWatchCommand ends the process with std::_Exit. The multi-repository path also polls the
 * repository tracker and keeps the capture record and one census per repository in step with it,
 * while status and doctor only read state and print.
 */
#include "cli/teams.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "claude/cmd_claude_watch.h"
#include "cli/cmd_login.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/tui.h"
#include "codex/cmd_codex_watch.h"
#include "pipeline/buffer.h"
#include "pipeline/ingest.h"
#include "pipeline/outbox.h"
#include "pipeline/signing.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/queue.h"
#include "platform/signals.h"
#include "reporters/census.h"
#include "reporters/presence.h"
#include "state/credentials.h"
#include "state/device.h"
#include "state/state_dir.h"
#include "watch/repo_set.h"

namespace qt::cli {

namespace {

// Returned as the watch error when no key resolves, before any session is loaded or thread is
// started.
constexpr std::string_view kNoKeyMessage =
    "no developer key configured — run `quorlin-teams login`, set QUORLIN_TEAMS_TOKEN, or pass "
    "--key QLE-XXXX-XXXX";

using ResultQueue = platform::BlockingQueue<Status>;

// The presence interval in compactDuration form; 300 seconds would show as "5m0s".
std::string heartbeatInterval() { return compactDuration(reporters::kPresenceIntervalSeconds); }

// Three outcomes: no key fails, a key passing isEngineerKey is marked ok, and any other key warns.
// Every key shown is masked and labelled with its source.
std::string keyCheckLine(const state::ResolvedToken& token) {
  if (token.Key.empty()) return failMark() + " no developer key — run `quorlin-teams login`";
  if (state::isEngineerKey(token.Key)) {
    return okMark() + " key " + state::maskKey(token.Key) + "  (" + token.Source + ")";
  }
  return warnMark() + " key set but not a QLE- developer key (" + token.Source +
         "): " + state::maskKey(token.Key);
}

// Pings the ingest host once and shows only the host part, never the full URL.
std::string ingestCheckLine(const std::string& url) {
  if (pingIngestHost(url)) return okMark() + " ingest reachable: " + hostOf(url);
  return warnMark() + " ingest not reachable: " + hostOf(url);
}

std::string transcriptDirLine(const std::string& dir) {
  if (platform::pathExists(dir)) return okMark() + " Claude Code transcripts: " + dir;
  return warnMark() + " Claude Code transcript dir not found yet: " + dir;
}

// The checks of `doctor`, with the agent's transcript directory given.
void printDoctor(const std::string& projectsDir) {
  // Resolved with an empty flag value, as watch is without --key, so the check shows what a plain
  // watch would use.
  state::ResolvedToken token = state::resolveToken("");
  std::string url = state::resolveAPIURL("");
  out("\n" + brandBar("doctor") + "\n\n");
  out("  " + keyCheckLine(token) + "\n");
  out("  " + ingestCheckLine(url) + "\n");
  out("  " + transcriptDirLine(projectsDir) + "\n");
  out("  " + okMark() + " presence heartbeat every " + heartbeatInterval() +
      " while watching — device + tools only, no identity/email\n\n");
  // The hint depends only on whether a key exists, so a key that fails the format check still gets
  // "Ready".
  if (token.Key.empty()) {
    out(hintLine("Run ", "quorlin-teams login", " to get set up.") + "\n\n");
  } else {
    out(hintLine("Ready. Run ", "quorlin-teams watch", " from a repo.") + "\n\n");
  }
}

// A failed load and a missing keypair are treated alike, and both lead to generating a new one. A
// failure to generate only warns, so capture goes on with unsigned events.
void ensureSigningKey() {
  auto loaded = pipeline::loadSessionKeypair();
  if (loaded && loaded->has_value()) return;
  if (auto made = pipeline::generateSessionKeypair(); !made) {
    err("quorlin-teams: warning: could not create signing key (events will be unsigned): " +
        made.error().message() + "\n");
  }
}

// Both lines go to standard error, leaving standard output untouched.
void printBanner(const state::Session& session) {
  err("quorlin-teams: capturing transcripts under " + session.TaskRoot + " → " +
      pipeline::apiHost(session.ApiURL) + "\n");
  err("quorlin-teams: everything is redacted on-device before it leaves this machine. Ctrl-C to "
      "stop.\n");
}

// Runs a watcher on its own task, never joined; its result goes to the queue, which has room
// for both results so that a late one never blocks. The session is the task's own copy: the
// key and base URL reach every sender as values, never through the environment.
void startWatcher(const std::shared_ptr<ResultQueue>& results, Status (*run)(const state::Session&),
                  state::Session session) {
  // The thread holds its own reference to the queue, so the queue outlives the caller's frame if
  // the caller returns first. The session is moved into the lambda, so nothing is shared with the
  // caller.
  std::thread([results, run, session = std::move(session)] {
    results->put(run(session));
  }).detach();
}

// How often a multi-repository capture looks for a changed repos file or git metadata.
constexpr auto kRepoCheckInterval = std::chrono::seconds(3);

// Example: paths "/a" and "/b" give "/a, /b".
std::string joinRepos(const std::vector<watch::CaptureRepo>& repos) {
  if (repos.empty()) return "(no repositories yet)";
  std::string out;
  for (const auto& r : repos) out += (out.empty() ? "" : ", ") + r.path;
  return out;
}

// One census per captured repository: each reads that repository's instruction and MCP files.
class CensusPerRepo {
 public:
  CensusPerRepo() = default;
  // Copying is refused, since each stop function would then be called by two destructors.
  CensusPerRepo(const CensusPerRepo&) = delete;
  CensusPerRepo& operator=(const CensusPerRepo&) = delete;
  // Leaving scope stops every census still running.
  ~CensusPerRepo() {
    for (auto& [path, stop] : running_) stop();
  }
  // Matches by path. A census already running for a listed path is kept by moving its stop
  // function into the new map. A new path gets a census whose session TaskRoot is that repository,
  // and whatever is left in the old map is stopped. Example: running {A, B} with repos {B, C}
  // keeps B, starts C and stops A.
  void sync(const state::Session& base, const std::vector<watch::CaptureRepo>& repos) {
    std::map<std::string, std::function<void()>> next;
    for (const auto& r : repos) {
      auto it = running_.find(r.path);
      if (it != running_.end()) {
        next[r.path] = std::move(it->second);
        running_.erase(it);
        continue;
      }
      state::Session s = base;
      s.TaskRoot = r.path;
      next[r.path] = reporters::startConfigCensus(s, reporters::repoCensusAtPath(r.path));
    }
    for (auto& [path, stop] : running_) stop();
    running_ = std::move(next);
  }

 private:
  // Maps a repository path to the function that stops its census.
  std::map<std::string, std::function<void()>> running_;
};

// A multi-repository capture must not overwrite the record of one already running, so the
// watchers' own single-instance test is made before anything is written.
Status refuseRunningWatchers() {
  // Both watcher path sets are tested, and the first live one ends the check. Its " watcher
  // already running " wording is what runWatchCommand searches for to print an extra hint.
  for (const watch::WatcherPaths* paths :
       {&claude::kClaudeWatcherPaths, &codex::kCodexWatcherPaths}) {
    auto [running, live] = watch::isRunning(*paths);
    if (live)
      return Error(fmt::format("{} watcher already running (pid {})", paths->name, running.PID));
  }
  return ok();
}

void warnLine(const std::string& message) { err("quorlin-teams: " + message + "\n"); }

// The record holds this process's pid, the session start time in RFC 3339 form and the
// repositories. A write failure only warns, and the capture goes on.
void recordCapture(const state::Session& session, const std::vector<watch::CaptureRepo>& repos) {
  Status st = watch::writeCaptureFile(platform::currentPid(),
                                      platform::formatRFC3339(session.StartedAt), repos);
  if (!st) warnLine("could not write " + watch::captureFilePath() + ": " + st.error().message());
}

// Waits for the first watcher result, meanwhile following changes of the repository set.
Status followRepositories(ResultQueue& results, watch::RepoSetTracker& tracker,
                          const state::Session& session, CensusPerRepo& censuses) {
  // popFor waits at most kRepoCheckInterval, so a changed set is noticed within about three
  // seconds while the watchers run.
  for (;;) {
    if (auto first = results.popFor(kRepoCheckInterval)) return std::move(*first);
    auto repos = tracker.refresh(platform::now(), warnLine);
    // A refresh error, or a false answer from publishCaptureSet, leaves the censuses, the record
    // and the message untouched until a later round.
    if (!repos || !watch::publishCaptureSet(*repos)) continue;
    censuses.sync(session, *repos);
    recordCapture(session, *repos);
    warnLine("now capturing " + joinRepos(*repos));
  }
}

// `watch` over several repositories: one pair of watchers, one chain and one buffer for all.
Status runMultiCapture(const state::Session& session, watch::RepoSources sources) {
  // Checked first, so a refused start writes no record and starts nothing.
  QT_TRY(refuseRunningWatchers());
  watch::RepoSetTracker tracker(std::move(sources));
  // An error from the first refresh ends the command before any thread, heartbeat or file is
  // started.
  QT_TRY_ASSIGN(std::vector<watch::CaptureRepo> repos, tracker.refresh(platform::now(), warnLine));
  // Unlike in followRepositories, the result of this first publish is not checked.
  watch::publishCaptureSet(repos);
  ensureSigningKey();
  err("quorlin-teams: capturing transcripts under " + joinRepos(repos) + " → " +
      pipeline::apiHost(session.ApiURL) + "\n");
  err("quorlin-teams: everything is redacted on-device before it leaves this machine. Ctrl-C to "
      "stop.\n");
  auto stopHeartbeat = reporters::startPresenceHeartbeat(session);
  Status first = ok();
  {
    CensusPerRepo censuses;
    censuses.sync(session, repos);
    recordCapture(session, repos);
    // Capacity two, one slot per watcher, so the watcher finishing second can still post after
    // nobody reads the queue.
    auto results = std::make_shared<ResultQueue>(2);
    startWatcher(results, claude::runClaudeWatcher, session);
    startWatcher(results, codex::runCodexWatcher, session);
    first = followRepositories(*results, tracker, session, censuses);
  }
  stopHeartbeat();
  // Removes the record under this pid, the same pid recordCapture wrote.
  watch::removeCaptureFile(platform::currentPid());
  return first;
}

}  // namespace

Status runTeamsWatch(const std::vector<std::string>& args) {
  FlagSet flags("watch");
  // These pointers stay valid while flags lives, and their values are read only after parse.
  const std::string* keyFlag =
      flags.stringFlag("key", "", "Developer key (QLE-XXXX-XXXX); overrides env/stored");
  const std::string* urlFlag = flags.stringFlag("api-url", "", "Override ingest base URL");
  const auto* repoFlags = flags.listFlag("repo", "Capture the repository at `PATH` (repeatable)");
  const auto* rootFlags =
      flags.listFlag("root", "Capture every git repository below `DIR` (repeatable)");
  const std::string* reposFileFlag = flags.stringFlag(
      "repos-file", "", "Read repo/root lines from `FILE`, again whenever it changes");
  // A parse error, including a help request, returns here before any signal handling or thread
  // starts.
  QT_TRY(flags.parse(args));
  // Copies the flag values, so sources no longer depends on flags.
  watch::RepoSources sources{*repoFlags, *rootFlags, *reposFileFlag};
  // Before any task starts, so that every thread inherits the blocked interrupt.
  platform::startInterruptHandling();
  state::ResolvedToken token = state::resolveToken(*keyFlag);
  // Checked before loadSession, so a missing key gets its own message rather than a session error.
  if (token.Key.empty()) return Error(ErrorKind::kInvalidArgument, std::string(kNoKeyMessage));
  QT_TRY_ASSIGN(state::Session session, state::loadSession(*keyFlag, *urlFlag));
  // Any repository source selects the multi-repository capture. The single capture below never
  // calls refuseRunningWatchers.
  if (!sources.empty()) return runMultiCapture(session, std::move(sources));
  ensureSigningKey();
  printBanner(session);
  auto stopHeartbeat = reporters::startPresenceHeartbeat(session);
  auto stopCensus = reporters::startConfigCensus(session);
  auto results = std::make_shared<ResultQueue>(2);
  startWatcher(results, claude::runClaudeWatcher, session);
  startWatcher(results, codex::runCodexWatcher, session);
  // Blocks until the first watcher returns; the other keeps running on its detached thread, which
  // is why the caller must end the process.
  Status first = results->pop();
  // The census and heartbeat are stopped in reverse order of starting.
  stopCensus();
  stopHeartbeat();
  return first;
}

void runWatchCommand(const std::vector<std::string>& args) {
  Status st = runTeamsWatch(args);
  // A message holding that phrase, as refuseRunningWatchers produces, gets a hint first; the
  // generic error line follows on every failure.
  if (!st && st.error().message().find(" watcher already running ") != std::string::npos) {
    err("quorlin-teams: one capture serves several repositories: add this one to the running "
        "capture's --repos-file, or run a single `quorlin-teams watch --repo PATH ...`\n");
  }
  if (!st) err("watch error: " + st.error().message() + "\n");
  // std::_Exit does not flush stdio buffers, so both streams are flushed by hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  // Ends without joining the detached watcher threads or running static destructors.
  std::_Exit(st ? 0 : 1);
}

void cmdTeamsDoctor() { printDoctor(claude::claudeProjectsDir()); }

std::string keyDisplay(std::string_view key, std::string_view source) {
  if (key.empty()) return "(not set)";
  return state::maskKey(key) + "  (" + std::string(source) + ")";
}

// Example: 3725 seconds give h=1, m=2, s=5 and "1h2m5s". 300 gives "5m0s", since m is shown when h
// is 0 but m is not; 45 gives "45s" and 0 gives "0s".
std::string compactDuration(int64_t seconds) {
  int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

int64_t countBufferedEvents() { return pipeline::countBufferLines(state::hookBufferPath()); }

// The buffered events the ingest service has not answered yet.
static std::string undeliveredText() {
  // A failed count is shown as "unknown" with its error message instead of being hidden.
  auto n = pipeline::countUndeliveredEvents();
  if (!n) return "unknown (" + n.error().message() + ")";
  return std::to_string(*n) + " events";
}

void cmdTeamsStatus() {
  state::ResolvedToken token = state::resolveToken("");
  std::string url = state::resolveAPIURL("");
  std::string watchDir = state::watchDir();
  out("\n" + brandBar("status") + "\n\n");
  // Labels and values alternate in one flat list. kvPanel reads them two at a time, so the count
  // must stay even or the last label is dropped.
  std::vector<std::string> pairs = {
      "key",      keyDisplay(token.Key, token.Source),
      "ingest",   hostOf(url),
      "watch",    watchDir,
      "device",   state::deviceID(),
      "identity", "anonymous — device hash + team key, no email",
      "presence", "heartbeat every " + heartbeatInterval() + " during watch",
      "buffered", std::to_string(countBufferedEvents()) + " events",
      "unsent",   undeliveredText()};
  out(indent(kvPanel("capture", pairs)) + "\n\n");
}

}  // namespace qt::cli
