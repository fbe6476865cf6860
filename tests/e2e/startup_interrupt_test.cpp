// Ctrl-C pressed while a watcher is still starting (a slow process check on a stale state
// file) ends the run cleanly; a padded watch directory is trimmed by `watch` as by `status`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "e2e/watch_lines.h"
#include "platform/fs.h"
#include "support/watch_e2e.h"
#include "support/watch_fixture.h"

namespace qt::testing {
namespace {

// A `kill` that says it has started, takes its time and finds no process.
std::string slowKillDir(const WatchSandbox& box) {
  std::string dir = box.root + "/slow-bin";
  writeText(dir + "/kill", "#!/bin/sh\n: > \"$QT_TEST_SLOW_MARK\"\nsleep 3\nexit 1\n");
  ::chmod((dir + "/kill").c_str(), 0755);
  return dir;
}

TEST(StartupInterrupt, InterruptDuringStartUpEndsTheRunCleanly) {
  const struct {
    std::string command;
    std::vector<std::string> watchers;
  } kCases[] = {
      {"claude-watch", {"claude"}},
      {"codex-watch", {"codex"}},
      {"watch", {"claude", "codex"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    WatchSandbox box;
    IngestRecorder ingest;
    // Stale records of a vanished process: each watcher asks `kill` about it first.
    for (const auto& w : c.watchers) {
      writeText(box.statePath(w + "-watcher.json"), R"({"pid":999999,"startedAt":"x"})");
    }
    std::string mark = box.root + "/kill-started";
    auto env = box.env(ingest.url());
    const char* path = std::getenv("PATH");
    env["PATH"] = slowKillDir(box) + ":" + (path ? path : "/usr/bin:/bin");
    env["QT_TEST_SLOW_MARK"] = mark;
    BackgroundProcess run(QT_BINARY, {c.command}, env, box.root + "/run.err");
    ASSERT_TRUE(waitUntil([&] { return platform::pathExists(mark); })) << run.err();
    run.interrupt();
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_NE(run.err().find("-watcher: shutting down (sent 0 events)\n"), std::string::npos)
        << run.err();
    if (c.watchers.size() == 1) {
      EXPECT_TRUE(waitUntil(
          [&] { return !platform::pathExists(box.statePath(c.watchers[0] + "-watcher.json")); }));
    }
  }
}

TEST(WatchDirectory, PaddedValueIsTrimmedByWatch) {
  WatchSandbox box;
  IngestRecorder ingest;
  auto env = box.env(ingest.url());
  env["QUORLIN_TEAMS_WATCH_DIR"] = " \t" + box.repo + " \n";
  BackgroundProcess watch(QT_BINARY, {"watch", "--api-url", ingest.url()}, env,
                          box.root + "/watch.err");
  ASSERT_TRUE(watch.waitForErr("claude-watcher: started")) << watch.err();
  EXPECT_NE(watch.err().find("capturing transcripts under " + box.repo + " → "), std::string::npos)
      << watch.err();
  EXPECT_NE(watch.err().find("(workspace=" + box.repo + ")\n"), std::string::npos) << watch.err();
  writeText(box.projects + "/-repo/main.jsonl", claudePrompt(box.repo, "hello padded"));
  EXPECT_TRUE(waitUntil([&] {
    for (const auto& r : ingest.requests()) {
      if (r.body.find("hello padded") != std::string::npos) return true;
    }
    return false;
  })) << watch.err();
  watch.interrupt();
  EXPECT_EQ(watch.wait(), 0);
}

}  // namespace
}  // namespace qt::testing
