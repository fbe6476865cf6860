// The `watch` command run as a black box: both agents captured, presence and census sent at
// once, the flag key on every request, the banner, a clean interrupt, a running twin, errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/watch_lines.h"
#include "platform/fs.h"
#include "reporters/presence.h"
#include "support/run_binary.h"
#include "support/watch_e2e.h"
#include "support/watch_fixture.h"

namespace qt::testing {
namespace {

constexpr std::string_view kSecondBannerLine =
    "quorlin-teams: everything is redacted on-device before it leaves this machine. Ctrl-C to "
    "stop.\n";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The request bodies whose event has the given kind.
std::vector<std::string> bodiesOfKind(IngestRecorder& ingest, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& r : ingest.requests()) {
    auto e = pipeline::unmarshalEvent(r.body);
    if (e && e->Kind == kind) out.push_back(r.body);
  }
  return out;
}

// The raw data member of a request body, keys in the order they were sent.
std::string dataOf(const std::string& body) {
  size_t start = body.find("\"data\":");
  if (start == std::string::npos) return "";
  start += 7;
  int depth = 0;
  for (size_t i = start; i < body.size(); ++i) {
    if (body[i] == '{' || body[i] == '[') ++depth;
    if ((body[i] == '}' || body[i] == ']') && --depth == 0)
      return body.substr(start, i + 1 - start);
  }
  return "";
}

TEST(WatchE2E, FlagKeyAndURLReachEverySender) {
  WatchSandbox box;
  IngestRecorder ingest;
  auto env = box.env("");
  std::string stateDir = box.root + "/fresh/state";
  env["QUORLIN_STATE_DIR"] = stateDir;
  env["QUORLIN_TEAMS_TOKEN"] = std::nullopt;
  env["QUORLIN_API_URL"] = std::nullopt;
  BackgroundProcess watch(QT_BINARY,
                          {"watch", "--key", "QLE-ABCD-EFGH", "-api-url=" + ingest.url()}, env,
                          box.root + "/watch.err");
  std::string host = ingest.url().substr(std::string("http://").size());
  ASSERT_TRUE(watch.waitForErr("quorlin-teams: capturing transcripts under " + box.repo + " → " +
                               host + "\n" + std::string(kSecondBannerLine)))
      << watch.err();
  ASSERT_TRUE(watch.waitForErr("claude-watcher: started")) << watch.err();
  ASSERT_TRUE(watch.waitForErr("codex-watcher: started")) << watch.err();
  ASSERT_TRUE(waitUntil([&] {
    return !bodiesOfKind(ingest, "presence").empty() &&
           !bodiesOfKind(ingest, "config_census").empty();
  }));
  writeText(box.projects + "/-repo/main.jsonl", claudePrompt(box.repo, "hello claude"));
  writeText(box.sessions + "/2026/12/16/rollout-main.jsonl",
            codexMeta(box.repo) + codexPrompt("hello codex"));
  ASSERT_TRUE(waitUntil([&] {
    return bodiesOfKind(ingest, "prompt").size() == 2 &&
           !bodiesOfKind(ingest, "session_start").empty();
  })) << watch.err();
  watch.interrupt();
  EXPECT_EQ(watch.wait(), 0);
  EXPECT_NE(watch.err().find("-watcher: shutting down"), std::string::npos) << watch.err();

  std::string presence = bodiesOfKind(ingest, "presence")[0];
  EXPECT_EQ(dataOf(presence), R"({"device":")" + (*pipeline::unmarshalEvent(presence)).SessionID +
                                  R"(","cliVersion":"0.3.0","os":")" +
                                  std::string(reporters::buildOS()) + R"(","arch":")" +
                                  std::string(reporters::buildArch()) +
                                  R"(","watching":["claude-code","codex"]})");
  EXPECT_EQ(dataOf(bodiesOfKind(ingest, "config_census")[0]),
            R"({"globalClaudeMdTokens":0,"projectClaudeMdTokens":0,"skills":[],)"
            R"("skillListingTokens":0,"skillCount":0,"plugins":[],"pluginListingTokens":0,)"
            R"("pluginCount":0,"mcpServers":[],"mcpDeferred":false})");
  auto requests = ingest.requests();
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/v1/teams/ingest");
    EXPECT_EQ(r.header("X-API-Key"), "QLE-ABCD-EFGH");
  }
  // Every post is a line of the buffer, signed with the key the command created.
  std::string buffer = readText(stateDir + "/buffer.jsonl");
  for (const auto& r : requests) EXPECT_NE(buffer.find(r.body + "\n"), std::string::npos);
  EXPECT_EQ(modeOf(stateDir + "/session.key"), 0600u);
  EXPECT_EQ(modeOf(stateDir), 0700u);
  EXPECT_FALSE((*pipeline::unmarshalEvent(requests[0].body)).Sig.empty());
}

TEST(WatchE2E, SecondWatchFailsWithTheRunningTwin) {
  WatchSandbox box;
  IngestRecorder ingest;
  auto first =
      BackgroundProcess(QT_BINARY, {"watch"}, box.env(ingest.url()), box.root + "/first.err");
  std::string pid = "\"pid\":" + std::to_string(first.pid());
  ASSERT_TRUE(waitUntil([&] {
    return readText(box.statePath("claude-watcher.json")).find(pid) != std::string::npos &&
           readText(box.statePath("codex-watcher.json")).find(pid) != std::string::npos;
  })) << first.err();
  std::string claudeState = readText(box.statePath("claude-watcher.json"));
  auto second =
      BackgroundProcess(QT_BINARY, {"watch"}, box.env(ingest.url()), box.root + "/second.err");
  EXPECT_EQ(second.wait(), 1);
  std::string err = second.err();
  std::string tail = " watcher already running (pid " + std::to_string(first.pid()) + ")\n";
  EXPECT_TRUE(err.ends_with("watch error: claude" + tail) ||
              err.ends_with("watch error: codex" + tail))
      << err;
  EXPECT_NE(readText(box.statePath("claude-watcher.json")).find(pid), std::string::npos);
  EXPECT_NE(readText(box.statePath("codex-watcher.json")).find(pid), std::string::npos);
  first.interrupt();
  EXPECT_EQ(first.wait(), 0);
}

TEST(WatchE2E, StartErrors) {
  WatchSandbox box;
  const std::string listing =
      "Usage of watch:\n"
      "  -api-url string\n    \tOverride ingest base URL\n"
      "  -key string\n    \tDeveloper key (QLE-XXXX-XXXX); overrides env/stored\n"
      "  -repo PATH\n    \tCapture the repository at PATH (repeatable)\n"
      "  -repos-file FILE\n    \tRead repo/root lines from FILE, again whenever it changes\n"
      "  -root DIR\n    \tCapture every git repository below DIR (repeatable)\n";
  auto env = box.env("http://127.0.0.1:9");
  env["QUORLIN_TEAMS_TOKEN"] = std::nullopt;
  RunOptions options;
  options.env = env;
  const struct {
    std::vector<std::string> args;
    std::string err;
  } kCases[] = {
      {{"watch"},
       "watch error: no developer key configured — run `quorlin-teams login`, set "
       "QUORLIN_TEAMS_TOKEN, or pass --key QLE-XXXX-XXXX\n"},
      {{"watch", "--key", " "},
       "watch error: no developer key configured — run `quorlin-teams login`, set "
       "QUORLIN_TEAMS_TOKEN, or pass --key QLE-XXXX-XXXX\n"},
      {{"watch", "--bogus"},
       "flag provided but not defined: -bogus\n" + listing +
           "watch error: flag provided but not defined: -bogus\n"},
      {{"watch", "-h"}, listing + "watch error: flag: help requested\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.back());
    auto r = runBinary(QT_BINARY, c.args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(platform::pathExists(box.statePath("session.key")));
}

}  // namespace
}  // namespace qt::testing
