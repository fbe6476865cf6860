#include "cli/teams.h"

#include <cstdio>
#include <memory>

#include "cli/cmd_login.h"
#include "cli/tui.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "reporters/presence.h"
#include "state/credentials.h"
#include "state/device.h"
#include "state/state_dir.h"

namespace qt::cli {

namespace {

constexpr size_t kMaxBufferLine = 16 * 1024 * 1024;

void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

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

}  // namespace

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
      "buffered", std::to_string(countBufferedEvents()) + " events"};
  out(indent(kvPanel("capture", pairs)) + "\n\n");
}

}  // namespace qt::cli
