#include "codex/cmd_codex_watch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "claude/transcript_discovery.h"
#include "json/reader.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/line_reader.h"
#include "platform/signals.h"
#include "platform/walk.h"
#include "state/state_dir.h"

namespace qt::codex {

namespace {

const claude::watcherPaths kCodexPaths{"codex", codexWatcherStatePath, codexWatchProgressPath,
                                       codexWatcherLogPath};

bool isRolloutName(std::string_view name) {
  return name.starts_with("rollout-") && name.ends_with(".jsonl");
}

codexRolloutProcessor& processorFor(codexProcessorTable& table, const std::string& path,
                                    const state::Session& session) {
  auto& slot = table[path];
  if (!slot) slot = std::make_unique<codexRolloutProcessor>(session.SessionID);
  return *slot;
}

watch::RootVerdict verdictOf(RolloutMatch m) {
  if (m == RolloutMatch::kYes) return watch::RootVerdict::kYes;
  if (m == RolloutMatch::kNo) return watch::RootVerdict::kNo;
  return watch::RootVerdict::kUndecided;
}

// With several repositories, a rollout belongs to the one with the longest root containing its
// working directory, which the routing then remembers.
RolloutMatch classifyRouted(const std::string& path, const std::string& workspace,
                            platform::Time window, watch::RepoRouting& route) {
  if (!route.multi()) return classifyCodexRollout(path, workspace, window);
  auto owner = watch::attributeFile(route.repos(), [&](const std::string& root) {
    return verdictOf(classifyCodexRollout(path, root, window));
  });
  if (!owner) return RolloutMatch::kUndecided;
  if (owner->empty()) return RolloutMatch::kNo;
  route.assign(path, *owner);
  return RolloutMatch::kYes;
}

// Decides a rollout met by the walk; true when it is to be tailed. Every "no" is final; a
// rollout whose first line is still being written is asked again at the next poll.
bool rolloutSelected(const platform::WalkEntry& e, const std::string& workspace,
                     platform::Time window, std::map<std::string, std::string>& match,
                     watch::RepoRouting& route) {
  auto info = e.info();
  if (info && info->mtime < window) {
    match[e.path()] = "no";
    return false;
  }
  auto it = match.find(e.path());
  if (it != match.end()) return it->second == "yes";
  RolloutMatch m = classifyRouted(e.path(), workspace, window, route);
  if (m == RolloutMatch::kUndecided) return false;
  match[e.path()] = m == RolloutMatch::kYes ? "yes" : "no";
  return m == RolloutMatch::kYes;
}

}  // namespace

std::string codexHome() {
  std::string dir = platform::getEnv("CODEX_HOME");
  if (!dir.empty()) return dir;
  return platform::joinPath(platform::homeDir(), ".codex");
}
std::string codexSessionsDir() { return platform::joinPath(codexHome(), "sessions"); }
std::string codexWatcherStatePath() {
  return platform::joinPath(state::stateDir(), "codex-watcher.json");
}
std::string codexWatcherLogPath() {
  return platform::joinPath(state::stateDir(), "codex-watcher.log");
}
std::string codexWatchProgressPath() {
  return platform::joinPath(state::stateDir(), "codex-watcher-progress.json");
}

codexWatchProgress loadCodexWatchProgress() {
  return claude::loadWatchProgress(codexWatchProgressPath());
}
Status saveCodexWatchProgress(const codexWatchProgress& progress) {
  return claude::saveWatchProgress(codexWatchProgressPath(), progress);
}
Status saveCodexWatchProgress(codexWatchProgress&& progress) {
  return claude::saveWatchProgress(codexWatchProgressPath(), std::move(progress));
}
Result<codexWatcherState> loadCodexWatcherState() {
  return claude::loadWatcherState(codexWatcherStatePath());
}
Status saveCodexWatcherState(const codexWatcherState& state) {
  codexWatcherState s = state;
  s.BytesConsumed = 0;
  s.Degraded = false;
  return claude::saveWatcherState(codexWatcherStatePath(), s);
}
void clearCodexWatcherState() {
  claude::clearWatcherState(codexWatcherStatePath(), codexWatchProgressPath());
}
std::pair<codexWatcherState, bool> isCodexWatcherRunning() {
  return claude::isWatcherRunning(codexWatcherStatePath(), codexWatchProgressPath());
}

RolloutMatch classifyCodexRollout(const std::string& path, const std::string& workspace,
                                  platform::Time window) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return RolloutMatch::kNo;
  platform::LineScanner scanner(fd.get());
  std::string_view line;
  if (!scanner.next(line)) return scanner.failed() ? RolloutMatch::kNo : RolloutMatch::kUndecided;
  auto doc = json::parse(line);
  if (!doc || !doc->isObject()) {
    struct stat st;
    bool terminated = ::fstat(fd.get(), &st) == 0 && static_cast<size_t>(st.st_size) > line.size();
    return terminated ? RolloutMatch::kNo : RolloutMatch::kUndecided;
  }
  std::string_view cwd = (*doc)["payload"]["cwd"].asString();
  if ((*doc)["type"].asString() != "session_meta" || cwd.empty()) return RolloutMatch::kNo;
  auto ts = platform::parseRFC3339((*doc)["timestamp"].asString());
  if (ts && *ts < window) return RolloutMatch::kNo;
  return claude::pathWithin(claude::resolvePath(std::string(cwd)), workspace) ? RolloutMatch::kYes
                                                                               : RolloutMatch::kNo;
}

bool codexRolloutMatchesWorkspace(const std::string& path, const std::string& workspace,
                                  platform::Time window) {
  return classifyCodexRollout(path, workspace, window) == RolloutMatch::kYes;
}

int64_t tailCodexRollout(const std::string& path, std::map<std::string, int64_t>& offsets,
                         codexRolloutProcessor& processor, claude::WatchClient& client,
                         const state::Session& session) {
  auto it = offsets.find(path);
  int64_t start = it == offsets.end() ? 0 : it->second;
  int64_t events = 0;
  auto consumed = platform::readCompleteLines(path, start, [&](std::string_view raw) {
    std::string line = claude::prepareWatchLine(raw);
    if (line.empty()) return;
    for (const auto& ev : processor.process(line)) {
      if (claude::deliverWatchEvent("codex-watcher", session, client, ev)) ++events;
    }
  });
  if (!consumed || *consumed == 0) return 0;
  offsets[path] = start + *consumed;
  if (events > 0) {
    claude::watchLog(fmt::format("codex-watcher: sent {} event(s) from {}\n", events,
                                 platform::baseName(path)));
  }
  return events;
}

int64_t pollCodexRollouts(const state::Session& session, const std::string& workspace,
                          codexProcessorTable& processors, platform::Time window,
                          claude::WatchClient& client, watch::RepoRouting* routing) {
  codexWatchProgress progress = loadCodexWatchProgress();
  watch::RepoRouting oneOff;
  watch::RepoRouting& route = routing ? *routing : oneOff;
  // A changed repository set makes every earlier workspace decision stale.
  if (route.refresh(workspace, false)) progress.Match.clear();
  int64_t total = 0;
  platform::walkTree(codexSessionsDir(), [&](const platform::WalkEntry& e) {
    if (e.isDir() || !isRolloutName(e.name())) return;
    if (!rolloutSelected(e, workspace, window, progress.Match, route)) return;
    state::Session fileSession = route.sessionFor(session, e.path());
    codexRolloutProcessor& processor = processorFor(processors, e.path(), fileSession);
    total += tailCodexRollout(e.path(), progress.Offsets, processor, client, fileSession);
  });
  (void)saveCodexWatchProgress(std::move(progress));
  return total;
}

Status runCodexWatcher() {
  QT_TRY_ASSIGN(claude::watcherStart start, claude::beginWatcher(kCodexPaths));
  claude::watcherStateGuard clearOnExit(kCodexPaths);
  claude::applySessionApiURL(start.session);
  std::string workspace = claude::resolvePath(start.session.TaskRoot);
  platform::Time window =
      platform::addSeconds(start.session.StartedAt, -claude::kStartWindowSeconds);
  platform::BlockingQueue<int> interrupts(1);
  platform::InterruptRegistration registration(interrupts);
  claude::WatchClient client = claude::makeWatchClient();
  codexProcessorTable processors;
  codexWatcherState state = start.state;
  watch::RepoRouting routing;
  claude::watchLog(fmt::format("codex-watcher: started, polling {} every {}s (workspace={})\n",
                               codexSessionsDir(), claude::kPollIntervalSeconds, workspace));
  do {
    state.EventsSent += pollCodexRollouts(start.session, workspace, processors, window, client,
                                         &routing);
    state.LastHeartbeat = platform::formatRFC3339(platform::now());
    (void)saveCodexWatcherState(state);
  } while (!claude::waitForNextPoll(interrupts));
  claude::watchLog(
      fmt::format("codex-watcher: shutting down (sent {} events)\n", state.EventsSent));
  registration.stop();
  return ok();
}

}  // namespace qt::codex
