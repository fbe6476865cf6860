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

constexpr size_t kMaxBufferLine = 16 * 1024 * 1024;

constexpr std::string_view kNoKeyMessage =
    "no developer key configured — run `quorlin-teams login`, set QUORLIN_TEAMS_TOKEN, or pass "
    "--key QLE-XXXX-XXXX";

using ResultQueue = platform::BlockingQueue<Status>;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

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

// The watchers, the heartbeat, the census and the ingest client all read the key and the base
// URL from the environment, so the flags reach every sender.
Status publishSettings(const std::string& key, const std::string& url) {
  QT_TRY(platform::setEnv("QUORLIN_TEAMS_TOKEN", key));
  QT_TRY(platform::setEnv("QUORLIN_TEAMS_API_URL", url));
  return platform::setEnv("QUORLIN_API_URL", url);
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
      pipeline::apiHost() + "\n");
  err("quorlin-teams: everything is redacted on-device before it leaves this machine. Ctrl-C to "
      "stop.\n");
}

// Runs a watcher on its own task, never joined; its result goes to the queue, which has room
// for both results so that a late one never blocks.
void startWatcher(const std::shared_ptr<ResultQueue>& results, Status (*run)()) {
  std::thread([results, run] { results->put(run()); }).detach();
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
  QT_TRY(publishSettings(token.Key, state::resolveAPIURL(*urlFlag)));
  QT_TRY_ASSIGN(state::Session session, state::loadSession());
  ensureSigningKey();
  printBanner(session);
  auto stopHeartbeat = reporters::startPresenceHeartbeat(session);
  auto stopCensus = reporters::startConfigCensus(session);
  auto results = std::make_shared<ResultQueue>(2);
  startWatcher(results, claude::runClaudeWatcher);
  startWatcher(results, codex::runCodexWatcher);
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

int64_t countBufferedEvents() {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(state::hookBufferPath().c_str(), "rb"));
  if (!f) return 0;
  int64_t count = 0;
  size_t len = 0;  // bytes of the current line so far
  int last = 0;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) {
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        if (++len > kMaxBufferLine) return count;  // an over-long line ends the count
        last = buf[i];
        continue;
      }
      if (len > (last == '\r' ? 1u : 0u)) ++count;
      len = 0;
      last = 0;
    }
  }
  if (std::ferror(f.get())) return count;
  return count + (len > (last == '\r' ? 1u : 0u) ? 1 : 0);
}

// The buffered events the ingest service has not answered yet.
static std::string undeliveredText() {
  auto n = pipeline::countUndeliveredEvents();
  if (!n) return "unknown (" + n.error().message() + ")";
  return std::to_string(*n) + " events";
}

void cmdTeamsStatus() {
  state::ResolvedToken token = state::resolveToken("");
  std::string url = state::resolveAPIURL("");
  std::string watchDir = platform::getEnv("QUORLIN_TEAMS_WATCH_DIR");
  if (watchDir.empty()) watchDir = platform::currentDir();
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
