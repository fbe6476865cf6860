/*
 * Routes the first command-line word to its command and returns the process exit status. No words,
 * or a help word, print the usage with status 0. An unknown word prints an error to stderr and the
 * usage to stdout, and gives 1. The claude-watch and codex-watch commands, which the usage does
 * not list, each run one watcher alone in a standalone session and report any error as one line on
 * stderr.
 */
#include "cli/dispatch.h"

#include <cstdio>
#include <string_view>

#include "claude/cmd_claude_watch.h"
#include "cli/cmd_login.h"
#include "cli/cmd_service.h"
#include "cli/teams.h"
#include "codex/cmd_codex_watch.h"
#include "platform/output.h"
#include "platform/signals.h"
#include "util/version.h"
#include "watch/run_loop.h"

namespace qt::cli {

namespace {

constexpr std::string_view kUsage =
    "quorlin-teams — on-device AI coding capture for internal teams\n"
    "\n"
    "Usage: quorlin-teams <command>\n"
    "\n"
    "Commands:\n"
    "  login        Save your developer key (QLE-XXXX-XXXX) — paste it or pass --key\n"
    "  watch        Tail Claude Code + Codex transcripts, redact on-device, ship to your team's "
    "backend\n"
    "  status       Show capture status and event count\n"
    "  doctor       Diagnose configuration (key, ingest URL, watched dirs)\n"
    "  version      Print version\n"
    "  help         Show this help\n"
    "\n"
    "Getting started:\n"
    "  quorlin-teams login            # paste the key your manager gave you\n"
    "  quorlin-teams watch            # capture from the current repo\n"
    "\n"
    "Your developer key is resolved from, in order: --key flag,\n"
    "QUORLIN_TEAMS_TOKEN env, then ~/.quorlin-teams/credentials (written by\n"
    "login). QUORLIN_TEAMS_API_URL overrides the ingest URL (default: hosted).\n"
    "\n"
    "Everything is captured locally and redacted on-device before anything is sent.\n"
    "Source: " QT_SOURCE_URL "\n";

void writeOut(std::FILE* f, std::string_view text) { platform::writeStream(f, text); }

// The session is built first; when that fails, its error is returned without calling run.
Status runStandalone(Status (*run)(const state::Session&)) {
  QT_TRY_ASSIGN(state::Session session, watch::standaloneSession());
  return run(session);
}

// Runs one watcher alone. The interrupt is set up first, before any thread exists.
int runWatcherCommand(Status (*run)(const state::Session&), std::string_view label) {
  platform::startInterruptHandling();
  Status st = runStandalone(run);
  if (st) return 0;
  // An error from session setup or from the watcher ends as one line on stderr, prefixed by the
  // label, with exit status 1.
  writeOut(stderr, std::string(label) + " error: " + st.error().message() + "\n");
  return 1;
}

}  // namespace

std::string_view usageText() { return kUsage; }

int dispatch(const std::vector<std::string>& args) {
  if (args.empty()) {
    writeOut(stdout, kUsage);
    return 0;
  }
  const std::string& cmd = args[0];
  // rest is the arguments after the command word, handed to commands that parse their own flags.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "login") return cmdLogin(rest);
  if (cmd == "watch") runWatchCommand(rest);
  // Both status and doctor exit 0 here, whatever they print.
  if (cmd == "status") return cmdTeamsStatus(), 0;
  if (cmd == "doctor") return cmdTeamsDoctor(), 0;
  if (cmd == "service") return cmdService(rest);
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    writeOut(stdout, kUsage);
    return 0;
  }
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    std::string line(kVersion);
    line.push_back('\n');
    // The version and its newline go out in a single write.
    writeOut(stdout, line);
    return 0;
  }
  if (cmd == "claude-watch") return runWatcherCommand(claude::runClaudeWatcher, "claude watcher");
  if (cmd == "codex-watch") return runWatcherCommand(codex::runCodexWatcher, "codex watcher");
  std::string msg = "unknown command: " + cmd + "\n\n";
  writeOut(stderr, msg);
  // The error goes to stderr and the usage to stdout.
  writeOut(stdout, kUsage);
  return 1;
}

}  // namespace qt::cli
