#include "cli/teams.h"

#include <cstdio>
#include <cstdlib>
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
#include "pipeline/signing.h"
#include "pipeline/outbox.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/queue.h"
#include "platform/signals.h"
#include "reporters/census.h"
#include "reporters/presence.h"
#include "state/credentials.h"
#include "state/device.h"
#include "state/state_dir.h"

namespace qt::cli {

namespace {

constexpr std::string_view kNoKeyMessage =
    "no developer key configured — run `quorlin-teams login`, set QUORLIN_TEAMS_TOKEN, or pass "
    "--key QLE-XXXX-XXXX";

using ResultQueue = platform::BlockingQueue<Status>;

std::string heartbeatInterval() { return compactDuration(reporters::kPresenceIntervalSeconds); }

std::string keyCheckLine(const state::ResolvedToken& token) {
  if (token.Key.empty()) return failMark() + " no developer key — run `quorlin-teams login`";
  if (state::isEngineerKey(token.Key)) {
    return okMark() + " key " + state::maskKey(token.Key) + "  (" + token.Source + ")";
  }
  return warnMark() + " key set but not a QLE- developer key (" + token.Source +
         "): " + state::maskKey(token.Key);
}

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
  state::ResolvedToken token = state::resolveToken("");
  std::string url = state::resolveAPIURL("");
  out("\n" + brandBar("doctor") + "\n\n");
  out("  " + keyCheckLine(token) + "\n");
  out("  " + ingestCheckLine(url) + "\n");
  out("  " + transcriptDirLine(projectsDir) + "\n");
  out("  " + okMark() + " presence heartbeat every " + heartbeatInterval() +
      " while watching — device + tools only, no identity/email\n\n");
  if (token.Key.empty()) {
    out(hintLine("Run ", "quorlin-teams login", " to get set up.") + "\n\n");
  } else {
    out(hintLine("Ready. Run ", "quorlin-teams watch", " from a repo.") + "\n\n");
  }
}

void ensureSigningKey() {
  auto loaded = pipeline::loadSessionKeypair();
  if (loaded && loaded->has_value()) return;
  if (auto made = pipeline::generateSessionKeypair(); !made) {
    err("quorlin-teams: warning: could not create signing key (events will be unsigned): " +
        made.error().message() + "\n");
  }
}

void printBanner(const state::Session& session) {
  err("quorlin-teams: capturing transcripts under " + session.TaskRoot + " → " +
      pipeline::apiHost(session.ApiURL) + "\n");
  err("quorlin-teams: everything is redacted on-device before it leaves this machine. Ctrl-C to "
      "stop.\n");
}

// Runs a watcher on its own task, never joined; its result goes to the queue, which has room
// for both results so that a late one never blocks. The session is the task's own copy: the
// key and base URL reach every sender as values, never through the environment.
void startWatcher(const std::shared_ptr<ResultQueue>& results,
                  Status (*run)(const state::Session&), state::Session session) {
  std::thread([results, run, session = std::move(session)] {
    results->put(run(session));
  }).detach();
}

}  // namespace

Status runTeamsWatch(const std::vector<std::string>& args) {
  FlagSet flags("watch");
  const std::string* keyFlag =
      flags.stringFlag("key", "", "Developer key (QLE-XXXX-XXXX); overrides env/stored");
  const std::string* urlFlag = flags.stringFlag("api-url", "", "Override ingest base URL");
  QT_TRY(flags.parse(args));
  // Before any task starts, so that every thread inherits the blocked interrupt.
  platform::startInterruptHandling();
  state::ResolvedToken token = state::resolveToken(*keyFlag);
  if (token.Key.empty()) return Error(ErrorKind::kInvalidArgument, std::string(kNoKeyMessage));
  QT_TRY_ASSIGN(state::Session session, state::loadSession(*keyFlag, *urlFlag));
  ensureSigningKey();
  printBanner(session);
  auto stopHeartbeat = reporters::startPresenceHeartbeat(session);
  auto stopCensus = reporters::startConfigCensus(session);
  auto results = std::make_shared<ResultQueue>(2);
  startWatcher(results, claude::runClaudeWatcher, session);
  startWatcher(results, codex::runCodexWatcher, session);
  Status first = results->pop();
  stopCensus();
  stopHeartbeat();
  return first;
}

void runWatchCommand(const std::vector<std::string>& args) {
  Status st = runTeamsWatch(args);
  if (!st) err("watch error: " + st.error().message() + "\n");
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(st ? 0 : 1);
}

void cmdTeamsDoctor() { printDoctor(claude::claudeProjectsDir()); }

std::string keyDisplay(std::string_view key, std::string_view source) {
  if (key.empty()) return "(not set)";
  return state::maskKey(key) + "  (" + std::string(source) + ")";
}

std::string compactDuration(int64_t seconds) {
  int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

int64_t countBufferedEvents() { return pipeline::countBufferLines(state::hookBufferPath()); }

// The buffered events the ingest service has not answered yet.
static std::string undeliveredText() {
  auto n = pipeline::countUndeliveredEvents();
  if (!n) return "unknown (" + n.error().message() + ")";
  return std::to_string(*n) + " events";
}

void cmdTeamsStatus() {
  state::ResolvedToken token = state::resolveToken("");
  std::string url = state::resolveAPIURL("");
  std::string watchDir = state::watchDir();
  out("\n" + brandBar("status") + "\n\n");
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
