// The `watch` command run as a black box against the real ingest service: what the service
// stores is exactly what the buffer holds, every event verifies, and the stored chain links
// follow the order in which the buffer signed them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "e2e/watch_lines.h"
#include "pipeline/event.h"
#include "server/event_store.h"
#include "support/ingest_server.h"
#include "support/watch_e2e.h"
#include "support/watch_fixture.h"

namespace qt::testing {
namespace {

size_t countKind(const std::vector<server::StoredEvent>& events, const std::string& kind) {
  size_t n = 0;
  for (const auto& e : events) n += e.Kind == kind ? 1 : 0;
  return n;
}

// True once the service holds both prompts, the rollout's session start and every buffered line.
bool allArrived(TestIngestServer& ingest, const WatchSandbox& box) {
  auto events = ingest.events();
  if (countKind(events, "prompt") != 2 || countKind(events, "session_start") == 0) return false;
  std::set<std::string> stored;
  for (const auto& e : events) stored.insert(e.ID);
  auto lines = box.bufferLines();
  for (const auto& line : lines) {
    auto ev = pipeline::unmarshalEvent(line);
    if (!ev || !stored.contains(ev->ID)) return false;
  }
  return stored.size() == lines.size();
}

TEST(WatchIngestE2E, ServiceStoresTheSignedBufferInChainOrder) {
  WatchSandbox box;
  TestIngestServer ingest;
  auto env = box.env("");
  env["QUORLIN_TEAMS_TOKEN"] = std::nullopt;
  env["QUORLIN_API_URL"] = std::nullopt;
  BackgroundProcess watch(QT_BINARY,
                          {"watch", "--key", kTestDeveloperKey, "--api-url", ingest.url()}, env,
                          box.root + "/watch.err");
  ASSERT_TRUE(watch.waitForErr("claude-watcher: started")) << watch.err();
  ASSERT_TRUE(watch.waitForErr("codex-watcher: started")) << watch.err();
  writeText(box.projects + "/-repo/main.jsonl", claudePrompt(box.repo, "hello claude"));
  writeText(box.sessions + "/2026/12/16/rollout-main.jsonl",
            codexMeta(box.repo) + codexPrompt("hello codex"));
  ASSERT_TRUE(waitUntil([&] { return allArrived(ingest, box); })) << watch.err();
  watch.interrupt();
  ASSERT_EQ(watch.wait(), 0) << watch.err();

  auto lines = box.bufferLines();
  std::map<std::string, server::StoredEvent> stored;
  for (auto& e : ingest.events()) stored.emplace(e.ID, std::move(e));
  ASSERT_EQ(stored.size(), lines.size());
  std::string deviceKey;
  std::string prevSig;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto ev = pipeline::unmarshalEvent(lines[i]);
    ASSERT_TRUE(ev);
    auto it = stored.find(ev->ID);
    ASSERT_NE(it, stored.end());
    const server::StoredEvent& s = it->second;
    EXPECT_EQ(s.Body, lines[i]);
    // One buffer, one chain: each line is signed over the signature of the line before it.
    EXPECT_FALSE(ev->Sig.empty());
    EXPECT_EQ(ev->PrevSig, prevSig);
    EXPECT_EQ(s.Sig, ev->Sig);
    EXPECT_EQ(s.PrevSig, ev->PrevSig);
    // Arrival order may differ from buffer order; a late predecessor turns a gap into a link.
    EXPECT_EQ(s.ChainStatus, i == 0 ? server::kChainNew : server::kChainLinked);
    if (i == 0) deviceKey = s.DeviceKey;
    EXPECT_FALSE(s.DeviceKey.empty());
    EXPECT_EQ(s.DeviceKey, deviceKey);
    prevSig = ev->Sig;
  }
}

}  // namespace
}  // namespace qt::testing
