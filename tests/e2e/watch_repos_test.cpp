// `watch` over several repositories as a black box: one process captures the real sample
// transcripts of two repositories into one chain the service stores without a gap, attributes
// each file to its repository, follows a repos file that adds and drops repositories while it
// runs, publishes the set in capture.json and removes it on a clean exit; and the background
// service's program starts such a capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "e2e/watch_lines.h"
#include "json/reader.h"
#include "platform/fs.h"
#include "server/event_store.h"
#include "support/ingest_server.h"
#include "support/run_binary.h"
#include "support/samples.h"
#include "support/watch_e2e.h"
#include "support/watch_fixture.h"
#include "watch/watcher_state.h"

namespace qt::testing {
namespace {

std::string makeRepo(const std::string& path) {
  std::filesystem::create_directories(path);
  RunResult r = runBinary("/usr/bin/env", {"git", "-C", path, "init", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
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
std::vector<std::string> capturedRepos(const std::string& path, int64_t* pid = nullptr,
                                       std::string* startedAt = nullptr) {
  auto doc = json::parse(readText(path));
  if (!doc || !doc->isObject()) return {"<missing>"};
  if (pid) *pid = (*doc)["pid"].asInt();
  if (startedAt) *startedAt = std::string((*doc)["startedAt"].asString());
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

// A sample log moved into a repository: its recorded directory replaced by the repository
// wherever it occurs (working directory and file paths alike), its times moved to now.
std::string movedSample(const std::string& relPath, const std::string& from,
                        const std::string& to) {
  std::istringstream in(readText((samplesRoot() / relPath).string()));
  std::string out;
  for (std::string line; std::getline(in, line);) {
    for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at)) {
      line.replace(at, from.size(), to);
      at += to.size();
    }
    auto doc = json::parse(line);
    if (doc && doc->isObject() && doc->objectValue().contains("timestamp")) {
      doc->objectValue().set("timestamp", nowText());
      line = *json::write(*doc);
    }
    out += line + "\n";
  }
  return out;
}

// The "path" and "file_path" members of every buffered event's payload.
std::set<std::string> eventPaths(const std::vector<std::string>& lines) {
  std::set<std::string> out;
  for (const auto& l : lines) {
    auto ev = pipeline::unmarshalEvent(l);
    if (!ev) continue;
    for (const char* key : {"path", "file_path"}) {
      if (auto p = ev->Data[key].asString(); !p.empty()) out.emplace(p);
    }
  }
  return out;
}

bool readToEnd(const std::string& progressPath, const std::vector<std::string>& files) {
  auto progress = watch::loadWatchProgress(progressPath);
  for (const auto& f : files) {
    auto it = progress.Offsets.find(f);
    if (it == progress.Offsets.end() ||
        it->second != static_cast<int64_t>(std::filesystem::file_size(f))) {
      return false;
    }
  }
  return true;
}

bool serviceHoldsBuffer(TestIngestServer& ingest, const WatchSandbox& box) {
  std::set<std::string> stored;
  for (const auto& e : ingest.events()) stored.insert(e.ID);
  auto lines = box.bufferLines();
  for (const auto& line : lines) {
    auto ev = pipeline::unmarshalEvent(line);
    if (!ev || !stored.contains(ev->ID)) return false;
  }
  return !lines.empty() && stored.size() == lines.size();
}

TEST(WatchReposE2E, TwoRepositoriesOfSamplesInOneProcessAndOneChain) {
  QT_REQUIRE_SAMPLES();
  WatchSandbox box;
  TestIngestServer ingest;
  std::string other = makeRepo(box.root + "/other");
  std::string capture = box.home + "/.quorlin-teams/capture.json";
  auto env = box.env("");
  env["QUORLIN_TEAMS_WATCH_DIR"] = box.home;  // the working directory is neither repository
  env["QUORLIN_TEAMS_TOKEN"] = std::nullopt;
  env["QUORLIN_API_URL"] = std::nullopt;
  BackgroundProcess watch(QT_BINARY,
                          {"watch", "--key", kTestDeveloperKey, "--api-url", ingest.url(), "--repo",
                           box.repo, "--repo", other},
                          env, box.root + "/watch.err");
  ASSERT_TRUE(watch.waitForErr("capturing transcripts under " + other + ", " + box.repo))
      << watch.err();
  ASSERT_TRUE(watch.waitForErr("claude-watcher: started")) << watch.err();
  ASSERT_TRUE(watch.waitForErr("codex-watcher: started")) << watch.err();
  int64_t pid = 0;
  std::string startedAt;
  EXPECT_EQ(capturedRepos(capture, &pid, &startedAt), (std::vector<std::string>{other, box.repo}));
  EXPECT_EQ(pid, watch.pid());
  EXPECT_TRUE(platform::parseRFC3339(startedAt).has_value()) << startedAt;

  const std::string inRepo = box.projects + "/-repo/258c7280.jsonl";
  const std::string inOther = box.projects + "/-other/5c0375b4.jsonl";
  const std::string elsewhere = box.projects + "/-spotter/short.jsonl";
  const std::string rollout = box.sessions + "/2025/11/17/rollout-chatbot.jsonl";
  writeText(inRepo,
            movedSample("claude/projects/-home-marco-projects-spotter-worktrees-spotter-gqc/"
                        "258c7280-ae70-4798-800f-63464d01a85d.jsonl",
                        "/home/USER/projects/spotter-worktrees/spotter-gqc", box.repo));
  writeText(inOther, movedSample("claude/projects/-path-to-Demo/"
                                 "5c0375b4-57a5-4f26-b12d-d022ee4e51b7.jsonl",
                                 "/path/to/Demo", other));
  writeText(elsewhere, movedSample("claude/projects/-spotter-test-fixtures/short.jsonl",
                                   "/home/marco/projects/spotter", box.home));
  writeText(rollout,
            movedSample("codex/sessions/2025/11/17/"
                        "rollout-2025-11-17T15-30-28-019a93b9-f380-7600-98ff-940e6b99603c.jsonl",
                        "/home/user/projects/temp/chatbot-ui", other));
  ASSERT_TRUE(waitUntil(
      [&] {
        return readToEnd(box.statePath("claude-watcher-progress.json"), {inRepo, inOther}) &&
               readToEnd(box.statePath("codex-watcher-progress.json"), {rollout});
      },
      std::chrono::seconds(60)))
      << watch.err();
  ASSERT_TRUE(waitUntil([&] { return serviceHoldsBuffer(ingest, box); }, std::chrono::seconds(60)))
      << watch.err();
  auto progress = watch::loadWatchProgress(box.statePath("claude-watcher-progress.json"));
  EXPECT_EQ(progress.Match[elsewhere], "no");

  // A second capture is refused, its hint naming the one-process way.
  RunOptions options;
  options.env = env;
  options.env["QUORLIN_TEAMS_TOKEN"] = kTestDeveloperKey;
  auto second = runBinary(QT_BINARY, {"watch", "--repo", box.home}, options);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("--repo PATH"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find(" watcher already running (pid " + std::to_string(watch.pid())),
            std::string::npos)
      << second.err;
  EXPECT_EQ(capturedRepos(capture), (std::vector<std::string>{other, box.repo}));

  watch.interrupt();
  EXPECT_EQ(watch.wait(), 0) << watch.err();
  EXPECT_FALSE(platform::pathExists(capture));

  // Paths are relative to the repository each file belongs to, so none stays absolute.
  auto lines = box.bufferLines();
  std::set<std::string> paths = eventPaths(lines);
  EXPECT_TRUE(paths.contains("config/test.exs")) << ::testing::PrintToString(paths);
  EXPECT_TRUE(paths.contains("todo-app/package.json")) << ::testing::PrintToString(paths);
  for (const auto& p : paths) EXPECT_FALSE(p.starts_with("/")) << p;
  // One census per repository at start.
  size_t censuses = 0;
  for (const auto& l : lines) censuses += eventSummary(l).starts_with("config_census:") ? 1 : 0;
  EXPECT_EQ(censuses, 2u);
  // One device, one chain: the service links every event to the one before it.
  expectOneChain(lines);
  std::map<std::string, server::StoredEvent> stored;
  for (auto& e : ingest.events()) stored.emplace(e.ID, std::move(e));
  ASSERT_EQ(stored.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& s = stored[pipeline::unmarshalEvent(lines[i])->ID];
    EXPECT_EQ(s.ChainStatus, i == 0 ? server::kChainNew : server::kChainLinked) << lines[i];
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
  BackgroundProcess watch(QT_BINARY, {"watch", "--repos-file", list}, env, box.root + "/watch.err");
  ASSERT_TRUE(watch.waitForErr("codex-watcher: started")) << watch.err();
  EXPECT_EQ(capturedRepos(capture), std::vector<std::string>{box.repo});

  writeText(box.projects + "/-svc/early.jsonl", claudePrompt(nested, "svc before it is added"));
  writeText(list, "repo " + box.repo + "\nroot " + parent + "  # every repository below\n");
  ASSERT_TRUE(waitUntil([&] {
    return capturedRepos(capture) == std::vector<std::string>{nested, box.repo};
  })) << watch.err();
  ASSERT_TRUE(watch.waitForErr("quorlin-teams: now capturing " + nested + ", " + box.repo))
      << watch.err();
  writeText(box.projects + "/-svc/late.jsonl", claudePrompt(nested, "svc after it is added"));
  writeText(box.sessions + "/2026/12/16/rollout-svc.jsonl",
            codexMeta(nested + "/src") + codexPrompt("codex in svc"));
  ASSERT_TRUE(waitUntil([&] {
    return hasPrompt(box, "svc after it is added") && hasPrompt(box, "codex in svc");
  })) << watch.err();
  // A transcript written before its repository was added counts too: it lies in the window.
  ASSERT_TRUE(waitUntil([&] { return hasPrompt(box, "svc before it is added"); })) << watch.err();

  // Dropping the first repository: its new transcripts are no longer read.
  writeText(list, "root " + parent + "\n");
  ASSERT_TRUE(waitUntil([&] { return capturedRepos(capture) == std::vector<std::string>{nested}; }))
      << watch.err();
  writeText(box.projects + "/-repo/dropped.jsonl", claudePrompt(box.repo, "repo after drop"));
  writeText(box.projects + "/-svc/marker.jsonl", claudePrompt(nested, "svc marker"));
  ASSERT_TRUE(waitUntil([&] { return hasPrompt(box, "svc marker"); })) << watch.err();
  EXPECT_FALSE(hasPrompt(box, "repo after drop"));

  // A broken file keeps the set as it was.
  writeText(list, "repository " + box.repo + "\n");
  ASSERT_TRUE(
      watch.waitForErr("line 1: expected \"repo PATH\" or \"root DIR\" (keeping the "
                       "previous set)"))
      << watch.err();
  EXPECT_EQ(capturedRepos(capture), std::vector<std::string>{nested});

  watch.interrupt();
  EXPECT_EQ(watch.wait(), 0);
  EXPECT_FALSE(platform::pathExists(capture));
  expectOneChain(box.bufferLines());
  // Polls that read notified files and the whole walks after each change of the set agree on
  // every file's progress: nothing was read twice.
  auto prompts = promptsIn(box.bufferLines());
  std::set<std::string> distinct(prompts.begin(), prompts.end());
  EXPECT_EQ(distinct.size(), prompts.size()) << ::testing::PrintToString(prompts);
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
      {{"watch", "--root", box.root + "/missing"},
       "watch error: root not found: " + box.root + "/missing\n"},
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
  EXPECT_FALSE(platform::pathExists(box.statePath("claude-watcher.json")));
}

// What the installed service runs: `service run --repos-file` starts a capture of the listed
// repositories, logs it, and stops it cleanly when interrupted.
TEST(WatchReposE2E, ServiceRunCapturesTheListedRepositories) {
  WatchSandbox box;
  IngestRecorder ingest;
  box.createSigningKey();
  std::string globalDir = box.home + "/.quorlin-teams";
  std::string list = globalDir + "/service-repos";
  writeText(list, "repo " + box.repo + "\n");
  auto env = box.env(ingest.url());
  env["QUORLIN_TEAMS_API_URL"] = ingest.url();  // as `login --api-url` would have stored it
  BackgroundProcess service(QT_BINARY, {"service", "run", "--repos-file", list}, env,
                            box.root + "/service.err");
  ASSERT_TRUE(waitUntil([&] {
    return capturedRepos(globalDir + "/capture.json") == std::vector<std::string>{box.repo};
  })) << service.err();
  std::string log = globalDir + "/logs/capture.log";
  ASSERT_TRUE(waitUntil([&] {
    return readText(log).find("codex-watcher: started") != std::string::npos;
  })) << readText(log);
  writeText(box.projects + "/-repo/a.jsonl", claudePrompt(box.repo, "from the service"));
  ASSERT_TRUE(waitUntil([&] { return hasPrompt(box, "from the service"); })) << readText(log);
  EXPECT_TRUE(waitUntil([&] { return !ingest.requests().empty(); })) << readText(log);
  service.interrupt();
  EXPECT_EQ(service.wait(), 0) << readText(log);
  EXPECT_FALSE(platform::pathExists(globalDir + "/capture.json"));
  EXPECT_NE(readText(log).find("capture ended with status 0"), std::string::npos) << readText(log);
}

}  // namespace
}  // namespace qt::testing
