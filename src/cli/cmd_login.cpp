/*
 * Implements the login command and the small helpers the header exports. The key comes from --key,
 * or else from a prompt with echo off, but only when standard input is a terminal. The key's form
 * is checked and the ingest URL resolved and probed. The key is then saved together with the URL,
 * which is stored empty when it equals the hosted default. A failed probe only warns, and the
 * credentials are saved anyway.
 */
#include "cli/cmd_login.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "cli/flags.h"
#include "cli/output.h"
#include "cli/tui.h"
#include "pipeline/api.h"
#include "platform/env.h"
#include "platform/terminal.h"
#include "state/credentials.h"

namespace qt::cli {

namespace {

constexpr std::chrono::milliseconds kPingTimeout{6000};
// A 64 KiB bound on a pasted key line, so reading stops instead of growing without limit on
// endless input.
constexpr size_t kMaxKeyLine = 64 * 1024;
// File descriptor 0, standard input.
constexpr int kStdin = 0;

// One line from standard input without its line ending; nullopt at end of input or when the
// line is longer than the limit.
std::optional<std::string> readInputLine() {
  std::string line;
  for (int c; (c = std::getc(stdin)) != EOF;) {
    if (c == '\n') return line;
    // The check comes before the append, so a line of exactly kMaxKeyLine characters followed by a
    // newline is still returned, while one more character before the newline gives nullopt.
    if (line.size() == kMaxKeyLine) return std::nullopt;
    line.push_back(static_cast<char>(c));
  }
  // Input that ends without a newline still yields its last partial line. Only an empty remainder
  // at end of input counts as no line, whereas an empty line ended by a newline returns "".
  if (line.empty()) return std::nullopt;
  return line;
}

// Prompts for the key; the pasted key is not echoed, since it is shown only masked.
std::string promptForKey() {
  std::optional<std::string> line;
  {
    // Echo goes off before the prompt shows, so that a key pasted at once is hidden too.
    platform::EchoOff echoOff(kStdin);
    out("  " + accentStyle.render("❯") + " Paste your developer key: ");
    line = readInputLine();
  }
  // The newline is printed after the block, since the user's Enter was not echoed.
  out("\n");
  // End of input or an overlong line both become an empty string, which cmdLogin then tests with
  // isEngineerKey like any other key.
  return line ? std::string(platform::trimSpace(*line)) : std::string();
}

void printIntro() {
  out("\n" + brandBar("setup") + "\n\n");
  out("  " +
      bodyStyle.render("Capture your AI-coding sessions for your team. Paste the developer") +
      "\n");
  out("  " +
      bodyStyle.render("key your manager gave you — it identifies your sessions, nothing else.") +
      "\n\n");
}

void printProbe(const std::string& url) {
  if (pingIngestHost(url)) {
    out("  " + okMark() + " reachable: " + hostOf(url) + "\n");
  } else {
    out("  " + warnMark() + " couldn't reach " + hostOf(url) +
        " — saved anyway; check the URL if capture fails\n");
  }
}

void printSummary(const std::string& key, const std::string& url) {
  out("\n" +
      indent(kvPanel("You're set", {"key", state::maskKey(key), "ingest", hostOf(url), "stored",
                                    prettyHome(state::credentialsPath())})) +
      "\n\n");
  out(hintLine("Run ", "quorlin-teams watch", " from a repo to start capturing.") + "\n\n");
}

}  // namespace

bool stdinIsTTY() { return platform::isCharDevice(kStdin); }

bool pingIngestHost(const std::string& url) {
  pipeline::HttpClient client(kPingTimeout);
  pipeline::HttpRequest request;
  request.Method = "GET";
  request.URL = url;
  request.MaxBodyBytes = 0;
  // No body is kept; only whether send returns a value matters, so a 404 or 500 response still
  // counts as reachable.
  return client.send(std::move(request)).has_value();
}

std::string hostOf(std::string_view url) {
  std::string host = pipeline::parseUrlParts(url).Host;
  // When the parser finds no host, the text is returned unchanged, so messages still show
  // something.
  return host.empty() ? std::string(url) : host;
}

std::string prettyHome(std::string_view path) {
  std::string home = platform::homeDir();
  if (home.empty() || path.substr(0, home.size()) != home) return std::string(path);
  // With home "/home/a", "/home/a/.quorlin-teams/credentials" becomes
  // "~/.quorlin-teams/credentials".
  return "~" + std::string(path.substr(home.size()));
}

int cmdLogin(const std::vector<std::string>& args) {
  FlagSet flags("login");
  const std::string* keyFlag =
      flags.stringFlag("key", "", "Developer key (QLE-XXXX-XXXX); paste interactively if omitted");
  const std::string* urlFlag =
      flags.stringFlag("api-url", "", "Override ingest base URL (default: hosted)");
  // Exit status 2 is reserved for flags that do not parse.
  if (!flags.parse(args)) return 2;
  printIntro();
  // --key defaults to "", so an absent flag and a blank one both lead to the prompt.
  std::string key(platform::trimSpace(*keyFlag));
  if (key.empty()) {
    // With piped or scripted input there is no prompt; the command fails with a hint instead of
    // reading a key from the pipe.
    if (!stdinIsTTY()) {
      err("  " + failMark() +
          " no key provided. Pass --key QLE-XXXX-XXXX, or run `login` in a terminal.\n\n");
      return 1;
    }
    key = promptForKey();
  }
  if (!state::isEngineerKey(key)) {
    out("  " + failMark() +
        " that doesn't look like a developer key (expected QLE-XXXX-XXXX).\n\n");
    return 1;
  }
  std::string url = state::resolveAPIURL(*urlFlag);
  printProbe(url);
  // A URL equal to kHostedBaseURL is saved as empty, so only an override is kept in the
  // credentials file.
  if (auto saved = state::saveStoredCredentials(key, url == state::kHostedBaseURL ? "" : url);
      !saved) {
    out("  " + failMark() + " could not save credentials: " + saved.error().message() + "\n\n");
    return 1;
  }
  printSummary(key, url);
  return 0;
}

}  // namespace qt::cli
