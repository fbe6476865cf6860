#include "pipeline/diff_dedup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "support/isolated_state.h"

namespace qt::pipeline {
namespace {

using qt::testing::IsolatedState;
using qt::testing::readText;
using qt::testing::writeText;

Event diffEvent(std::string path, std::string diff = "@@ -1 +1 @@", bool ai = true,
                std::string session = "dev-aaaaaaaaaaaaaaaa") {
  Event e = newEvent("file_diff", session);
  e.Data = json::map({{"path", std::move(path)}, {"diff", std::move(diff)}});
  if (ai) e.Provenance = aiProvenance({"tool_use"});
  return e;
}

json::Value readJson(const std::string& path) {
  auto v = json::parse(readText(path));
  return v ? *v : json::Value();
}

TEST(DiffDedup, RelativizeEventPaths) {
  const struct {
    std::string root;
    json::Value path, filePath;
    json::Value wantPath, wantFilePath;
  } kCases[] = {
      {"/repo", "/repo/src/a.go", "/repo//src/./b.go", "src/a.go", "src/b.go"},
      {"/repo/", "/repo", "/repo/", ".", "."},
      {"/repo", "/repo/../other/x", "/elsewhere/y", "/repo/../other/x", "/elsewhere/y"},
      {"/repo", "src/rel.go", 42, "src/rel.go", 42},
      {"/repo", "", nullptr, "", nullptr},
      {"/repo/./sub/..", "/repo/a", "/repository/a", "a", "/repository/a"},
      {"", "/repo/a", "/repo/b", "/repo/a", "/repo/b"},
      {"relative", "/repo/a", "/relative/b", "/repo/a", "/relative/b"},
  };
  for (const auto& c : kCases) {
    Event e = newEvent("file_read", "s");
    e.Data = json::map({{"path", c.path}, {"file_path", c.filePath}, {"other", "/repo/z"}});
    relativizeEventPaths(&e, c.root);
    EXPECT_EQ(e.Data["path"], c.wantPath) << c.root << " " << c.path.asString();
    EXPECT_EQ(e.Data["file_path"], c.wantFilePath) << c.root;
    EXPECT_EQ(e.Data["other"].asString(), "/repo/z");
  }
  relativizeEventPaths(nullptr, "/repo");
  Event notObject = newEvent("file_read", "s");
  notObject.Data = json::Array{"/repo/a"};
  relativizeEventPaths(&notObject, "/repo");
  EXPECT_EQ(notObject.Data, json::Value(json::Array{"/repo/a"}));
}

TEST(DiffDedup, OtherEventsPassWithoutTouchingTheLedgers) {
  IsolatedState st;
  Event prompt = newEvent("prompt", "s");
  prompt.Data = json::map({{"path", "/x"}});
  Event noPath = diffEvent("");
  Event numberPath = diffEvent("");
  numberPath.Data.asObject()->set("path", 7);
  Event noData = newEvent("file_diff", "s");
  const Event* kEvents[] = {&prompt, &noPath, &numberPath, &noData, nullptr};
  for (const Event* e : kEvents) {
    EXPECT_TRUE(dedupeFileDiff("/repo", e));
    EXPECT_TRUE(dedupeFileDiff("/repo", e));
  }
  EXPECT_FALSE(std::filesystem::exists(diffDedupLedgerPath()));
  EXPECT_FALSE(std::filesystem::exists(aiPathsLedgerPath()));
}

TEST(DiffDedup, SameContentIsClaimedOnce) {
  IsolatedState st;
  std::string root = st.path("repo");
  writeText(root + "/a.txt", "one\n");
  Event e = diffEvent("a.txt", "d1", false);
  EXPECT_TRUE(dedupeFileDiff(root, &e));
  EXPECT_FALSE(dedupeFileDiff(root, &e));
  Event other = diffEvent("a.txt", "different diff text, same content", false);
  EXPECT_FALSE(dedupeFileDiff(root, &other));

  writeText(root + "/a.txt", "two\n");
  EXPECT_TRUE(dedupeFileDiff(root, &e));
  json::Value ledger = readJson(diffDedupLedgerPath());
  EXPECT_EQ(ledger["a.txt"]["hash"].asString(), platform::sha256Hex("two\n"));

  // The claim ages out of the window.
  int64_t old = platform::now().unixMillis() - kDiffDedupWindowMs - 1;
  writeText(diffDedupLedgerPath(), R"({"a.txt":{"hash":")" + platform::sha256Hex("two\n") +
                                       R"(","tsMs":)" + std::to_string(old) + "}}");
  EXPECT_TRUE(dedupeFileDiff(root, &e));
}

TEST(DiffDedup, WindowBoundaryAndPruning) {
  IsolatedState st;
  const int64_t t0 = 1700000000000;
  EXPECT_TRUE(claimFileDiffAt("p", "h", t0));
  EXPECT_TRUE(claimFileDiffAt("q", "h", t0 - 10));
  EXPECT_FALSE(claimFileDiffAt("p", "h", t0 + kDiffDedupWindowMs));  // time not refreshed
  EXPECT_TRUE(claimFileDiffAt("p", "h", t0 + kDiffDedupWindowMs + 1));
  // "q" was pruned by that rewrite; the ledger is compact with sorted keys and escapes.
  EXPECT_EQ(readText(diffDedupLedgerPath()),
            R"({"p":{"hash":"h","tsMs":)" + std::to_string(t0 + kDiffDedupWindowMs + 1) + "}}");
  EXPECT_TRUE(claimFileDiffAt("b<&>", "h", t0 + kDiffDedupWindowMs + 2));
  EXPECT_EQ(readText(diffDedupLedgerPath()).substr(0, 21), R"({"b\u003c\u0026\u003e)");
  // Exactly as the JSON writer writes the ledger's map, whatever the paths hold.
  for (std::string path : {"dir/\xC3\xA4 \"q\" \\", "tab\there", "\xE2\x80\xA8", "Z", "\x7F~"}) {
    EXPECT_TRUE(claimFileDiffAt(path, "h\n", t0 + kDiffDedupWindowMs + 3));
  }
  const std::string written = readText(diffDedupLedgerPath());
  auto parsed = json::parse(written);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->asObject()->size(), 7u);
  EXPECT_EQ(written, *json::write(*parsed));
}

// Another process replaces the ledger (atomically, as every writer does): the next claim reads
// what it holds now, however little the file's size and time changed.
TEST(DiffDedup, LedgerReplacedByAnotherProcessIsReadAgain) {
  IsolatedState st;
  const int64_t t0 = 1700000000000;
  EXPECT_TRUE(claimFileDiffAt("p", "h", t0));
  EXPECT_FALSE(claimFileDiffAt("p", "h", t0 + 1));
  const std::string same = readText(diffDedupLedgerPath());
  std::string other = same;
  other[2] = 'q';  // {"q":...}, as long as before
  ASSERT_TRUE(platform::writeFileAtomic(diffDedupLedgerPath(), other, 0644).has_value());
  EXPECT_TRUE(claimFileDiffAt("p", "h", t0 + 2));
  EXPECT_FALSE(claimFileDiffAt("q", "h", t0 + 3));
}

// The same for the ledger of AI-touched paths, whose paths are written as the JSON writer
// writes them.
TEST(DiffDedup, AiPathsLedgerReplacedByAnotherProcessIsReadAgain) {
  IsolatedState st;
  const std::string a = "dev-aaaaaaaaaaaaaaaa";
  recordAiTouchedPath(a, "x");
  const std::string mine = readText(aiPathsLedgerPath());
  std::string other = mine;
  other[other.find("-a") + 1] = 'b';  // another session, as long as before
  ASSERT_TRUE(platform::writeFileAtomic(aiPathsLedgerPath(), other, 0644).has_value());
  recordAiTouchedPath(a, "x");
  EXPECT_EQ(readText(aiPathsLedgerPath()), mine);

  for (std::string path : {"dir/\xC3\xA4 \"q\" \\", "<&>", "\xE2\x80\xA8", "Z"}) {
    recordAiTouchedPath(a, path);
  }
  const std::string written = readText(aiPathsLedgerPath());
  auto parsed = json::parse(written);
  ASSERT_TRUE(parsed.has_value());
  const std::string paths = *json::write((*parsed)["paths"]);
  EXPECT_EQ(written, R"({"sessionId":")" + a + R"(","paths":)" + paths + "}");
  EXPECT_EQ((*parsed)["paths"].asObject()->size(), 5u);
}

TEST(DiffDedup, DeletedFileFallsBackToTheDiffText) {
  IsolatedState st;
  Event first = diffEvent("/gone/file.txt", "same diff", false);
  Event again = diffEvent("/gone/file.txt", "same diff", false);
  Event changed = diffEvent("/gone/file.txt", "other diff", false);
  EXPECT_TRUE(dedupeFileDiff("/repo", &first));
  EXPECT_FALSE(dedupeFileDiff("/repo", &again));
  EXPECT_TRUE(dedupeFileDiff("/repo", &changed));
  EXPECT_EQ(readJson(diffDedupLedgerPath())["/gone/file.txt"]["hash"].asString(),
            hashString("\xE2\x88\x85:other diff"));
}

TEST(DiffDedup, RelativePathWithEmptyRootUsesTheWorkingDirectory) {
  IsolatedState st;
  writeText(st.path("cwd/f.txt"), "content");
  auto saved = std::filesystem::current_path();
  std::filesystem::current_path(st.path("cwd"));
  Event e = diffEvent("f.txt", "diff", false);
  EXPECT_TRUE(dedupeFileDiff("", &e));
  std::filesystem::current_path(saved);
  EXPECT_EQ(readJson(diffDedupLedgerPath())["f.txt"]["hash"].asString(),
            platform::sha256Hex("content"));
}

TEST(DiffDedup, AiPathsLedgerFollowsTheSession) {
  IsolatedState st;
  Event a = diffEvent("/gone/a", "d");
  Event b = diffEvent("/gone/b", "d");
  EXPECT_TRUE(dedupeFileDiff("/repo", &a));
  EXPECT_TRUE(dedupeFileDiff("/repo", &b));
  EXPECT_FALSE(dedupeFileDiff("/repo", &b));  // a dropped repeat is still recorded
  Event human = diffEvent("/gone/h", "d", false);
  EXPECT_TRUE(dedupeFileDiff("/repo", &human));
  EXPECT_EQ(readText(aiPathsLedgerPath()),
            R"({"sessionId":"dev-aaaaaaaaaaaaaaaa","paths":{"/gone/a":true,"/gone/b":true}})");

  Event next = diffEvent("/gone/c", "d", true, "dev-bbbbbbbbbbbbbbbb");
  EXPECT_TRUE(dedupeFileDiff("/repo", &next));
  EXPECT_EQ(readText(aiPathsLedgerPath()),
            R"({"sessionId":"dev-bbbbbbbbbbbbbbbb","paths":{"/gone/c":true}})");

  recordAiTouchedPath("", "/x");
  recordAiTouchedPath("dev-bbbbbbbbbbbbbbbb", "");
  EXPECT_EQ(readJson(aiPathsLedgerPath())["paths"].asObject()->size(), 1u);
}

TEST(DiffDedup, BrokenLedgersCountAsEmptyAndFailuresFailOpen) {
  IsolatedState st;
  writeText(diffDedupLedgerPath(), R"({"p":{"hash":"h","tsMs":"soon"}})");
  EXPECT_TRUE(claimFileDiff("p", "h"));
  writeText(diffDedupLedgerPath(), "not json");
  EXPECT_TRUE(claimFileDiff("p", "h"));
  EXPECT_FALSE(claimFileDiff("p", "h"));
  writeText(aiPathsLedgerPath(), R"({"sessionId":"s","paths":{"x":"yes"}})");
  recordAiTouchedPath("s", "y");
  EXPECT_EQ(readText(aiPathsLedgerPath()), R"({"sessionId":"s","paths":{"y":true}})");

  // A state directory that cannot exist: no lock, so every diff is delivered.
  writeText(st.path("plain-file"), "x");
  st.env().set("QUORLIN_STATE_DIR", st.path("plain-file/state"));
  EXPECT_TRUE(claimFileDiff("p", "h"));
  EXPECT_TRUE(claimFileDiff("p", "h"));
}

}  // namespace
}  // namespace qt::pipeline
