// `login` run as a user would: flag key, pasted key on a terminal, piped input, bad keys,
// reachable and unreachable ingest, and the credentials file it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/commands_support.h"
#include "support/isolated_state.h"
#include "support/recording_server.h"
#include "support/run_binary.h"

namespace qt {
namespace {

using testing::expectedBox;
using testing::IsolatedState;
using testing::readText;
using testing::runBinary;
using testing::writeText;

// Every login run below prints this banner first, even when the key is then refused.
constexpr std::string_view kIntro =
    "\n  ▍quorlin-teams · setup\n\n"
    "  Capture your AI-coding sessions for your team. Paste the developer\n"
    "  key your manager gave you — it identifies your sessions, nothing else.\n\n";

std::string summary(const std::string& host) {
  return "\n" +
         expectedBox({"You're set", "", "key      QLE-…EFGH", "ingest   " + host,
                      "stored   ~/.quorlin-teams/credentials"}) +
         "\n\n  Run quorlin-teams watch from a repo to start capturing.\n\n";
}

// The file is compared byte for byte. The apiUrl field appears only when an ingest URL was given,
// and an empty apiURL yields the file with just the token.
std::string credentialsFile(const std::string& apiURL) {
  std::string text = "{\n  \"token\": \"QLE-ABCD-EFGH\"";
  if (!apiURL.empty()) text += ",\n  \"apiUrl\": \"" + apiURL + "\"";
  return text + "\n}\n";
}

// Only the permission bits are kept. A failed stat gives 0, which never equals 0600 or 0700.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// An empty path with data pipes the data in as stdin. A named path makes that file the input.
testing::RunOptions withStdin(std::string path, std::string data = "") {
  testing::RunOptions options;
  options.stdinPath = std::move(path);
  options.stdinData = std::move(data);
  return options;
}

// Stdin holds a different valid key, so the saved token proves stdin was never read. The flag
// value's surrounding spaces are trimmed. The reachability probe is one GET of "/" without an
// X-API-Key header, and a 404 still counts as reachable.
TEST(LoginE2E, FlagKeyWithReachableIngestSavesAndNeverReadsInput) {
  IsolatedState state;
  testing::RecordingServer server([](const auto&, auto& res) { res.status = 404; });
  std::string input = state.path("input.txt");
  writeText(input, "QLE-WXYZ-WXYZ\n");
  auto r =
      runBinary(QT_BINARY, {"login", "--key", "  QLE-ABCD-EFGH ", "--api-url", server.baseURL()},
                withStdin(input));
  EXPECT_EQ(r.status, 0) << r.err;
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(r.out, std::string(kIntro) + "  ✓ reachable: " + host + "\n" + summary(host));
  EXPECT_EQ(r.err, "");
  std::string creds = state.home() + "/.quorlin-teams/credentials";
  EXPECT_EQ(readText(creds), credentialsFile(server.baseURL()));
  EXPECT_EQ(modeOf(creds), 0600u);
  EXPECT_EQ(modeOf(state.home() + "/.quorlin-teams"), 0700u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/");
  EXPECT_FALSE(requests[0].has("X-API-Key"));
}

TEST(LoginE2E, UnreachableIngestWarnsAndStillSaves) {
  IsolatedState state;
  // closedPort gives a port with nothing listening, so the probe fails. The URL comes from the
  // environment rather than a flag, and the single-dash "-key=value" form is accepted.
  std::string url = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  state.env().set("QUORLIN_TEAMS_API_URL", url);
  auto r = runBinary(QT_BINARY, {"login", "-key=QLE-ABCD-EFGH"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string host = url.substr(7);
  EXPECT_EQ(r.out, std::string(kIntro) + "  ! couldn't reach " + host +
                       " — saved anyway; check the URL if capture fails\n" + summary(host));
  EXPECT_EQ(readText(state.home() + "/.quorlin-teams/credentials"), credentialsFile(url));
}

TEST(LoginE2E, HostedDefaultIsNotPinned) {
  IsolatedState state;
  auto r = runBinary(QT_BINARY, {"login", "--key", "QLE-ABCD-EFGH"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With no URL flag or variable set, the summary names the hosted default host but the saved file
  // has no apiUrl field.
  EXPECT_NE(r.out.find("ingest   ingest.quorlin.invalid "), std::string::npos) << r.out;
  EXPECT_EQ(readText(state.home() + "/.quorlin-teams/credentials"), credentialsFile(""));
}

TEST(LoginE2E, SaveFailureIsReported) {
  IsolatedState state;
  // A regular file where the directory belongs makes the save fail. The run exits 1 with no
  // success box, and the file is left as it was.
  writeText(state.home() + "/.quorlin-teams", "a file where the directory goes");
  std::string url = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  auto r = runBinary(QT_BINARY, {"login", "--key", "QLE-ABCD-EFGH", "--api-url", url});
  EXPECT_EQ(r.status, 1);
  std::string saveLine = "  ✗ could not save credentials: ";
  size_t at = r.out.find(saveLine);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n\n")) << r.out;
  EXPECT_EQ(r.out.find("You're set"), std::string::npos);
  EXPECT_EQ(readText(state.home() + "/.quorlin-teams"), "a file where the directory goes");
}

TEST(LoginE2E, RefusesKeysNotOfTheDeveloperForm) {
  IsolatedState state;
  // Each key breaks the form in one way: lowercase, an I, an O, a 0, a 1, a missing dash or an
  // extra character.
  for (std::string key : {"qle-abcd-efgh", "QLE-ABCI-EFGH", "QLE-ABCD-EFGO", "QLE-ABC0-EFGH",
                          "QLE-ABCD-1FGH", "QLE-ABCDEFGH", "QLE-ABCD-EFGHJ"}) {
    SCOPED_TRACE(key);
    auto r = runBinary(QT_BINARY, {"login", "--key", key});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              std::string(kIntro) +
                  "  ✗ that doesn't look like a developer key (expected QLE-XXXX-XXXX).\n\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(state.home() + "/.quorlin-teams/credentials"));
}

TEST(LoginE2E, PipedInputWithoutKeyFailsAtOnce) {
  IsolatedState state;
  // Piped input is not read for a key. The error goes to stderr after the banner, and no state
  // directory is created.
  auto r = runBinary(QT_BINARY, {"login"}, withStdin("", "QLE-ABCD-EFGH\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kIntro);
  EXPECT_EQ(r.err,
            "  ✗ no key provided. Pass --key QLE-XXXX-XXXX, or run `login` in a terminal.\n\n");
  EXPECT_FALSE(std::filesystem::exists(state.home() + "/.quorlin-teams"));
}

TEST(LoginE2E, NullDeviceInputPromptsAndReadsNothing) {
  IsolatedState state;
  // Unlike piped data, /dev/null input gets the prompt. The empty read then fails the key-form
  // check, not the no-key check.
  auto r = runBinary(QT_BINARY, {"login"}, withStdin("/dev/null"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kIntro) + "  ❯ Paste your developer key: \n" +
                       "  ✗ that doesn't look like a developer key (expected QLE-XXXX-XXXX).\n\n");
}

// A flag parse error exits 2 with empty stdout, and stderr holds the message followed by the
// listing. Flags given with two dashes are reported with one. -h and --help print the listing
// alone, still with status 2.
TEST(LoginE2E, FlagErrorsExitTwoWithTheListing) {
  IsolatedState state;
  const std::string listing =
      "Usage of login:\n"
      "  -api-url string\n    \tOverride ingest base URL (default: hosted)\n"
      "  -key string\n    \tDeveloper key (QLE-XXXX-XXXX); paste interactively if omitted\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } kCases[] = {
      {{"login", "--bogus"}, "flag provided but not defined: -bogus\n" + listing},
      {{"login", "--key"}, "flag needs an argument: -key\n" + listing},
      {{"login", "-h"}, listing},
      {{"login", "--help"}, listing},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[1]);
    auto r = runBinary(QT_BINARY, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// runOnTerminal waits for the prompt, then types the key with padding and a carriage return. The
// full key must never appear in the output, only its masked form.
TEST(LoginE2E, KeyPastedAtTheTerminalPromptIsTrimmedAndNotEchoed) {
  IsolatedState state;
  testing::RecordingServer server;
  auto r = testing::runOnTerminal(QT_BINARY, {"login", "--api-url", server.baseURL()},
                                  "Paste your developer key: ", "  QLE-ABCD-EFGH \r");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("QLE-ABCD-EFGH"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("reachable: 127.0.0.1:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("QLE-…EFGH"), std::string::npos) << r.out;
  EXPECT_EQ(readText(state.home() + "/.quorlin-teams/credentials"),
            credentialsFile(server.baseURL()));
}

}  // namespace
}  // namespace qt
