// The dashboard page in a real headless chromium, driven by tests/browser/dashboard_check.mjs
// against the real service binary. Skips when chromium or node is not installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "json/writer.h"
#include "platform/clock.h"
#include "support/ingest_process.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace qt {
namespace {

// Drives the dashboard through headless chromium: it finds chromium and node on PATH, posts a
// fabricated agent conversation plus a presence event to a real ingest service, then runs the
// browser script with a screenshot path and the --hostile flag. The test passes when the script
// exits with 0 and leaves a screenshot of real size. This helper scans PATH (or "/usr/bin:/bin"
// when unset) for the first executable match; each name is tried in every directory before the
// next name, and an empty string means none was found.
std::string findProgram(std::initializer_list<const char*> names) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (const char* name : names) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::filesystem::path candidate =
          std::filesystem::path(dirs.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      start = end + 1;
    }
  }
  return {};
}

// An RFC 3339 timestamp the given number of seconds before now.
std::string ago(int seconds) {
  return platform::formatRFC3339(platform::addSeconds(platform::now(), -seconds));
}

// One agent conversation with hostile text in a prompt and a diff's path, a secret a careless
// sender did not redact, a failed command and a diff.
std::vector<std::string> conversation() {
  // An access-key-shaped value appended unredacted to the first prompt.
  const std::string secret = std::string("AKIA") + "TESTONLY" + "QQQQZZZZ";
  auto meta = json::map({{"ideSessionId", "browser-conv"}, {"cwd", "/work/shop"}});
  // Attaches the same meta (session id and working directory) to every event so all seven read as
  // one conversation.
  auto with = [&](json::Object data) {
    data.set("meta", meta);
    return json::Value(std::move(data));
  };
  struct Line {
    const char* kind;
    json::Value data;
  } lines[] = {
      {"prompt",
       with(json::map({{"text", "<script>window.pwned=1</script> fix the build; key " + secret}}))},
      {"ai_response", with(json::map({{"text", "Looking at the failing test."},
                                      {"lastAssistantMessage", "Looking at the failing test."},
                                      {"inputTokens", 12},
                                      {"outputTokens", 340},
                                      {"cacheReadTokens", 9000},
                                      {"model", "model-x"}}))},
      {"command", with(json::map({{"command", "make test"},
                                  {"exitCode", 2},
                                  {"stdout", "FAIL: parse_test\n1 of 9 failed"},
                                  {"stderr", ""}}))},
      {"file_diff",
       with(json::map({{"path", "src/\"><img src=x onerror=alert(3)>.js"},
                       {"diff",
                        "--- a/parse.js\n+++ b/parse.js\n@@ -1,2 +1,2 @@\n-const a = 1;\n"
                        "+const a = 2; // <img src=x onerror=window.pwned=2>\n ok();\n"},
                       {"linesAdded", 1},
                       {"linesRemoved", 1}}))},
      {"planning", with(json::map({{"todos", json::Array{json::map({{"content", "Fix parse"},
                                                                    {"status", "completed"}})}}}))},
      {"subagent_usage",
       with(json::map(
           {{"agentId", "a1"}, {"sidechain", true}, {"inputTokens", 5}, {"outputTokens", 6}}))},
      {"context_compact", with(json::map({{"trigger", "manual"}}))},
  };
  std::vector<std::string> out;
  int n = 0;
  for (auto& l : lines) {
    // Ids run b0 to b6 and timestamps from 600 to 540 seconds ago, ten apart, so order matches the
    // array and all fall in the last ten minutes.
    out.push_back(json::write(json::Value(json::record({{"id", "b" + std::to_string(n)},
                                                        {"sessionId", "dev-0123456789abcdef"},
                                                        {"ts", ago(600 - 10 * n)},
                                                        {"kind", l.kind},
                                                        {"source", "claude-code"},
                                                        {"v", 1},
                                                        {"data", l.data}})))
                      .value());
    ++n;
  }
  return out;
}

TEST(DashboardBrowser, SignsInOpensASessionAndSeesItsEventsAndDiff) {
  std::string chromium = findProgram({"chromium", "chromium-browser"});
  std::string node = findProgram({"node", "nodejs"});
  // Skips rather than fails, so machines without a browser still run the rest of the suite.
  if (chromium.empty() || node.empty()) {
    GTEST_SKIP() << "chromium or node is not installed (scripts/bootstrap installs both); "
                    "the browser check of the dashboard did not run";
  }
  testing::IngestProcess service;
  for (const auto& body : conversation()) {
    // Every event must be accepted with 201 before the page is checked.
    ASSERT_EQ(service.post(body, "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE="), 201);
  }
  // A presence event 30 seconds old from another source, with empty data, on the same session id.
  ASSERT_EQ(
      service.post(json::write(json::Value(json::record({{"id", "p1"},
                                                         {"sessionId", "dev-0123456789abcdef"},
                                                         {"ts", ago(30)},
                                                         {"kind", "presence"},
                                                         {"source", "quorlin-teams"},
                                                         {"v", 1},
                                                         {"data", json::map({})}})))
                       .value()),
      201);
  std::string shot = service.dir() + "/dashboard-session.png";
  // The script gets the browser, the service URL, the viewer key and where to save its screenshot.
  testing::RunResult r = testing::runBinary(
      node, {std::string(QT_SOURCE_DIR) + "/tests/browser/dashboard_check.mjs", chromium,
             service.url(), testing::kProcessViewerKey, shot, "--hostile"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A missing file counts as size 0, so the check fails instead of throwing; over 10000 bytes
  // rules out an empty image.
  EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0u, 10000u);
}

}  // namespace
}  // namespace qt
