// `watch` over several repositories as a black box: one process captures transcripts of two
// repositories into one chain, follows a repos file that adds and drops repositories while it
// runs, publishes the set in capture.json and removes it on a clean exit.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/watch_lines.h"
#include "json/reader.h"
#include "platform/fs.h"
#include "support/run_binary.h"
#include "support/watch_e2e.h"
#include "support/watch_fixture.h"

namespace qt::testing {
namespace {

std::string makeRepo(const std::string& path) {
  std::filesystem::create_directories(path);
  RunResult r = runBinary("/usr/bin/env", {"git", "-C", path, "init", "-q"});
  if (r.status != 0) throw std::runtime_error("git init failed: " + r.err);
  return path;
}

// The prompt texts of the buffered events.
std::vector<std::string> promptsIn(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    auto ev = pipeline::unmarshalEvent(l);
    if (ev && ev->Kind == "prompt") out.emplace_back(ev->Data["text"].asString());
  }
  return out;
}

bool hasPrompt(const WatchSandbox& box, const std::string& text) {
  auto p = promptsIn(box.bufferLines());
  return std::find(p.begin(), p.end(), text) != p.end();
}

// The "repos" member of capture.json, or {"<missing>"} when the file is absent or unparsable.
std::vector<std::string> capturedRepos(const std::string& path, int* pid = nullptr) {
  auto doc = json::parse(readText(path));
  if (!doc || !doc->isObject()) return {"<missing>"};
  if (pid) *pid = static_cast<int>((*doc)["pid"].asInt());
  std::vector<std::string> out;
  if (const json::Array* repos = (*doc)["repos"].asArray()) {
    for (const auto& v : *repos) out.emplace_back(v.asString());
  }
  return out;
}

// Each buffered line names the signature of the line before it: one unbroken chain.
void expectOneChain(const std::vector<std::string>& lines) {
  std::string prev;
  for (const auto& l : lines) {
    auto ev = pipeline::unmarshalEvent(l);
    ASSERT_TRUE(ev.has_value()) << l;
    EXPECT_EQ(ev->PrevSig, prev) << l;
    EXPECT_FALSE(ev->Sig.empty()) << l;
    prev = ev->Sig;
  }
}

TEST(WatchReposE2E, TwoRepositoriesInOneProcessAndOneChain) {
  WatchSandbox box;
  IngestRecorder ingest;
  box.createSigningKey();
  std::string other = makeRepo(box.root + "/other");
  std::string capture = box.home + "/.quorlin-teams/capture.json";
  auto env = box.env(ingest.url());
  env["QUORLIN_TEAMS_WATCH_DIR"] = box.home;  // the working directory is neither repository
  BackgroundProcess watch(QT_BINARY, {"watch", "--repo", box.repo, "--repo", other}, env,
                          box.root + "/watch.err");
  ASSERT_TRUE(watch.waitForErr("capturing transcripts under " + other + ", " + box.repo))
      << watch.err();
  ASSERT_TRUE(watch.waitForErr("codex-watcher: started")) << watch.err();
  int pid = 0;
  EXPECT_EQ(capturedRepos(capture, &pid), (std::vector<std::string>{other, box.repo}));
  EXPECT_EQ(pid, watch.pid());

  writeText(box.projects + "/-repo/a.jsonl", claudePrompt(box.repo + "/src", "claude in repo"));
  writeText(box.projects + "/-other/b.jsonl", claudePrompt(other, "claude in other"));
  writeText(box.projects + "/-elsewhere/c.jsonl", claudePrompt(box.home, "claude elsewhere"));
  writeText(box.sessions + "/2026/12/16/rollout-other.jsonl",
            codexMeta(other) + codexPrompt("codex in other"));
  ASSERT_TRUE(waitUntil([&] {
    return hasPrompt(box, "claude in repo") && hasPrompt(box, "claude in other") &&
           hasPrompt(box, "codex in other");
  })) << watch.err();

  // A second capture is refused, its hint naming the one-process way.
  RunOptions options;
  options.env = env;
  auto second = runBinary(QT_BINARY, {"watch", "--repo", box.home}, options);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("--repo"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find(" watcher already running (pid " + std::to_string(watch.pid())),
            std::string::npos)
      << second.err;
  EXPECT_EQ(capturedRepos(capture), (std::vector<std::string>{other, box.repo}));

  watch.interrupt();
  EXPECT_EQ(watch.wait(), 0);
  EXPECT_FALSE(platform::pathExists(capture));
  auto lines = box.bufferLines();
  EXPECT_FALSE(hasPrompt(box, "claude elsewhere"));
  expectOneChain(lines);
  for (const auto& r : ingest.requests()) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), r.body), lines.end());
  }
}

TEST(WatchReposE2E, ReposFileAddsAndDropsWhileRunning) {
  WatchSandbox box;
  IngestRecorder ingest;
  box.createSigningKey();
  std::string parent = box.root + "/code";
  std::string nested = makeRepo(parent + "/team/svc");
  makeRepo(parent + "/node_modules/dep");  // never a captured repository
  std::string list = box.root + "/repos.txt";
  std::string capture = box.home + "/.quorlin-teams/capture.json";
  writeText(list, "# what to capture\n\nrepo " + box.repo + "\n");
  auto env = box.env(ingest.url());
  BackgroundProcess watch(QT_BINARY, {"watch", "--repos-file", list}, env,
                          box.root + "/watch.err");
  ASSERT_TRUE(watch.waitForErr("codex-watcher: started")) << watch.err();
  EXPECT_EQ(capturedRepos(capture), std::vector<std::string>{box.repo});

  writeText(box.projects + "/-svc/early.jsonl", claudePrompt(nested, "svc before it is added"));
  writeText(list, "repo " + box.repo + "\nroot " + parent + "  # every repository below\n");
  ASSERT_TRUE(waitUntil([&] {
    return capturedRepos(capture) == std::vector<std::string>{nested, box.repo};
  })) << watch.err();
  writeText(box.projects + "/-svc/late.jsonl", claudePrompt(nested, "svc after it is added"));
  ASSERT_TRUE(waitUntil([&] { return hasPrompt(box, "svc after it is added"); })) << watch.err();

  // Dropping the first repository: its new transcripts are no longer read.
  writeText(list, "root " + parent + "\n");
  ASSERT_TRUE(waitUntil([&] {
    return capturedRepos(capture) == std::vector<std::string>{nested};
  })) << watch.err();
  writeText(box.projects + "/-repo/dropped.jsonl", claudePrompt(box.repo, "repo after drop"));
  writeText(box.projects + "/-svc/marker.jsonl", claudePrompt(nested, "svc marker"));
  ASSERT_TRUE(waitUntil([&] { return hasPrompt(box, "svc marker"); })) << watch.err();
  EXPECT_FALSE(hasPrompt(box, "repo after drop"));

  // A broken file keeps the set as it was.
  writeText(list, "repository " + box.repo + "\n");
  ASSERT_TRUE(watch.waitForErr("line 1: expected \"repo PATH\" or \"root DIR\"")) << watch.err();
  EXPECT_EQ(capturedRepos(capture), std::vector<std::string>{nested});

  watch.interrupt();
  EXPECT_EQ(watch.wait(), 0);
  EXPECT_FALSE(platform::pathExists(capture));
  expectOneChain(box.bufferLines());
}

TEST(WatchReposE2E, StartErrors) {
  WatchSandbox box;
  RunOptions options;
  options.env = box.env("http://127.0.0.1:9");
  std::string bad = box.root + "/bad.txt";
  writeText(bad, "repo " + box.repo + "\nroot\n");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } kCases[] = {
      {{"watch", "--repo", box.root + "/missing"},
       "watch error: repository not found: " + box.root + "/missing\n"},
      {{"watch", "--repos-file", bad},
       "watch error: repos file " + bad + ": line 2: expected \"repo PATH\" or \"root DIR\"\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.back());
    auto r = runBinary(QT_BINARY, c.args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(platform::pathExists(box.home + "/.quorlin-teams/capture.json"));
}

}  // namespace
}  // namespace qt::testing
