// Every real agent log under the samples folder, replayed through both watchers at once: the
// files are copied into a fresh projects and sessions tree with their times moved to now and
// their working directories moved to the sandbox workspace, half before the watchers start and
// half while they run. Nothing may crash and every line must be consumed.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "e2e/watch_lines.h"
#include "json/reader.h"
#include "pipeline/signing.h"
#include "support/claude_samples.h"
#include "support/samples.h"
#include "support/watch_e2e.h"
#include "support/watch_fixture.h"
#include "watch/watcher_state.h"

namespace qt::testing {
namespace {

namespace fs = std::filesystem;

// The line with its timestamp set to now and its working directory (top level, or in a Codex
// payload) set to the workspace. Lines that are not JSON objects stay as they are.
std::string moveLine(const std::string& line, const std::string& workspace) {
  auto doc = json::parse(line);
  if (!doc || !doc->isObject()) return line;
  json::Object& o = doc->objectValue();
  if (o.contains("timestamp")) o.set("timestamp", nowText());
  if (o.contains("cwd")) o.set("cwd", workspace);
  if (json::Value* payload = o.find("payload"); payload && payload->isObject()) {
    if (payload->objectValue().contains("cwd")) payload->objectValue().set("cwd", workspace);
  }
  return *json::write(*doc);
}

struct ReplayFile {
  std::string target;
  std::vector<std::string> lines;
};

std::vector<ReplayFile> prepare(const std::string& from, const std::string& to,
                                const std::string& workspace) {
  std::vector<ReplayFile> files;
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
    ReplayFile f{to + "/" + fs::relative(e.path(), from).string(), {}};
    std::istringstream in(readText(e.path().string()));
    for (std::string line; std::getline(in, line);) f.lines.push_back(moveLine(line, workspace));
    files.push_back(std::move(f));
  }
  return files;
}

void writeHalf(const std::vector<ReplayFile>& files, bool firstHalf) {
  for (const auto& f : files) {
    size_t half = f.lines.size() / 2;
    std::string text;
    for (size_t i = firstHalf ? 0 : half; i < (firstHalf ? half : f.lines.size()); ++i) {
      text += f.lines[i] + "\n";
    }
    writeText(f.target, text, !firstHalf);
  }
}

// True when the progress file records every file as read to its end.
bool allConsumed(const std::string& progressPath, const std::vector<ReplayFile>& files) {
  auto progress = watch::loadWatchProgress(progressPath);
  for (const auto& f : files) {
    auto it = progress.Offsets.find(f.target);
    if (it == progress.Offsets.end() ||
        it->second != static_cast<int64_t>(fs::file_size(f.target))) {
      return false;
    }
  }
  return true;
}

TEST(ReplaySamplesE2E, BothWatchersConsumeEveryLine) {
  QT_REQUIRE_SAMPLES();
  WatchSandbox box;
  box.createSigningKey();
  IngestRecorder ingest;
  auto claudeFiles =
      prepare((testing::samplesRoot() / "claude" / "projects").string(), box.projects, box.repo);
  auto codexFiles =
      prepare((testing::samplesRoot() / "codex" / "sessions").string(), box.sessions, box.repo);
  ASSERT_GE(claudeFiles.size(), 11u);
  ASSERT_GE(codexFiles.size(), 7u);
  writeHalf(claudeFiles, true);
  writeHalf(codexFiles, true);
  auto claudeWatcher = box.start("claude-watch", ingest.url(), "claude.err");
  auto codexWatcher = box.start("codex-watch", ingest.url(), "codex.err");
  ASSERT_TRUE(claudeWatcher.waitForErr("claude-watcher: started"));
  ASSERT_TRUE(codexWatcher.waitForErr("codex-watcher: started"));
  writeHalf(claudeFiles, false);
  writeHalf(codexFiles, false);
  EXPECT_TRUE(waitUntil(
      [&] { return allConsumed(box.statePath("claude-watcher-progress.json"), claudeFiles); },
      std::chrono::seconds(60)));
  EXPECT_TRUE(waitUntil(
      [&] { return allConsumed(box.statePath("codex-watcher-progress.json"), codexFiles); },
      std::chrono::seconds(60)));
  // Progress is saved as soon as a line's events are buffered; posting follows on its own.
  EXPECT_TRUE(waitUntil([&] { return ingest.requests().size() == box.bufferLines().size(); },
                        std::chrono::seconds(60)));
  claudeWatcher.interrupt();
  codexWatcher.interrupt();
  EXPECT_EQ(claudeWatcher.wait(std::chrono::seconds(60)), 0) << claudeWatcher.err();
  EXPECT_EQ(codexWatcher.wait(std::chrono::seconds(60)), 0) << codexWatcher.err();
  EXPECT_EQ(claudeWatcher.err().find("error"), std::string::npos) << claudeWatcher.err();
  EXPECT_EQ(codexWatcher.err().find("error"), std::string::npos) << codexWatcher.err();

  // Both processes appended to one buffer: one chain, every line signed and posted.
  auto lines = box.bufferLines();
  EXPECT_GT(lines.size(), 100u);
  EXPECT_EQ(ingest.requests().size(), lines.size());
  ScopedEnv env("QUORLIN_STATE_DIR", box.stateDir);
  std::string pub = pipeline::devicePubKeyB64(), prev;
  for (const auto& line : lines) {
    auto ev = pipeline::unmarshalEvent(line);
    ASSERT_TRUE(ev.has_value()) << line;
    EXPECT_EQ(ev->PrevSig, prev);
    EXPECT_TRUE(pipeline::verifyEventSignature(pub, *ev).has_value());
    prev = ev->Sig;
  }
}

}  // namespace
}  // namespace qt::testing
