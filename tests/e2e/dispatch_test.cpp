// The binary's command routing, output streams and exit statuses.
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include "support/run_binary.h"

namespace qt {
namespace {

using testing::runBinary;

// Each case runs the built binary and compares exit status, stdout and stderr exactly. Commands
// match case-sensitively, so "Help", "HELP" and "-V" are unknown. Only the first argument selects
// the command: "version extra" still prints the version, and a leading "--key" is taken as the
// command name. An unknown command exits 1, prints the usage on stdout, and puts the error line
// plus a blank line on stderr.
TEST(Dispatch, UsageAndVersion) {
  const std::string usage(cli::usageText());
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } kCases[] = {
      {{}, 0, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"version"}, 0, "0.3.0\n", ""},
      {{"-v"}, 0, "0.3.0\n", ""},
      {{"--version"}, 0, "0.3.0\n", ""},
      {{"version", "extra"}, 0, "0.3.0\n", ""},
      {{"Help"}, 1, usage, "unknown command: Help\n\n"},
      {{"HELP"}, 1, usage, "unknown command: HELP\n\n"},
      {{"-V"}, 1, usage, "unknown command: -V\n\n"},
      {{""}, 1, usage, "unknown command: \n\n"},
      {{"--key", "K", "watch"}, 1, usage, "unknown command: --key\n\n"},
      {{"frobnicate"}, 1, usage, "unknown command: frobnicate\n\n"},
  };
  for (const auto& c : kCases) {
    // The first argument labels each case in failure output, and "(none)" labels the empty
    // argument list.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto r = runBinary(QT_BINARY, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Dispatch, UsageTextLayout) {
  const std::string usage(cli::usageText());
  // rfind with position 0 returns 0 only when the text starts with the heading, so the heading
  // must come first.
  EXPECT_EQ(usage.rfind("quorlin-teams — on-device AI coding capture for internal teams\n\n", 0),
            0u);
  EXPECT_NE(usage.find("\n  login        Save your developer key (QLE-XXXX-XXXX) — paste it or "
                       "pass --key\n"),
            std::string::npos);
  EXPECT_NE(
      usage.find("\n  quorlin-teams login            # paste the key your manager gave you\n"),
      std::string::npos);
  EXPECT_NE(usage.find("\nEverything is captured locally and redacted on-device before anything "
                       "is sent.\nSource: "),
            std::string::npos);
  EXPECT_EQ(usage.back(), '\n');
  // The watcher subcommands must stay out of the usage text.
  EXPECT_EQ(usage.find("claude-watch"), std::string::npos);
  EXPECT_EQ(usage.find("codex-watch"), std::string::npos);
}

}  // namespace
}  // namespace qt
