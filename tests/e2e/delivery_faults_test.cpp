// Delivery through faults, as a user meets them: the real watcher binary, the real ingest
// service binary on loopback, and its database read afterwards. Every event the transcripts
// produced must be stored exactly once, and the buffer's chain must verify.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "e2e/watch_lines.h"
#include "pipeline/signing.h"
#include "server/event_store.h"
#include "support/ingest_server.h"
#include "support/watch_e2e.h"
#include "support/watch_fixture.h"

namespace qt::testing {
namespace {

#ifdef QT_INGEST_BINARY

// A loopback listener that accepts connections and never answers; closed on destruction.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_.push_back(c);
      }
    });
  }
  ~SilentListener() { close(); }
  void close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : accepted_) ::close(c);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> accepted_;
};

// A port nothing listens on (until the test starts the service there).
int unusedPort() {
  SilentListener probe;
  return probe.port();
}

std::unique_ptr<BackgroundProcess> startIngest(const WatchSandbox& box, int port,
                                               const std::string& db) {
  return std::make_unique<BackgroundProcess>(
      QT_INGEST_BINARY,
      std::vector<std::string>{"serve", "--port", std::to_string(port), "--db", db,
                               "--api-key", kTestDeveloperKey},
      std::map<std::string, std::optional<std::string>>{}, box.root + "/ingest.err");
}

std::vector<server::StoredEvent> storedEvents(const std::string& db) {
  auto store = server::EventStore::openReadOnly(db);
  if (!store) return {};
  auto events = (*store)->events();
  return events ? std::move(*events) : std::vector<server::StoredEvent>{};
}

size_t countPrompts(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const auto& l : lines) n += eventSummary(l).starts_with("prompt:") ? 1 : 0;
  return n;
}

std::string prompts(const WatchSandbox& box, const std::string& tag, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += claudePrompt(box.repo, tag + " " + std::to_string(i));
  return text;
}

// Every buffered event stored once, byte for byte, and the buffer's chain intact.
void expectStoredOnce(const WatchSandbox& box, const std::string& db, size_t wantPrompts) {
  auto lines = box.bufferLines();
  EXPECT_EQ(countPrompts(lines), wantPrompts);
  std::map<std::string, std::string> stored;
  for (const auto& e : storedEvents(db)) {
    EXPECT_TRUE(stored.emplace(e.ID, e.Body).second) << "stored twice: " << e.ID;
  }
  EXPECT_EQ(stored.size(), lines.size());
  ScopedEnv env("QUORLIN_STATE_DIR", box.stateDir);
  std::string pub = pipeline::devicePubKeyB64();
  std::string prev;
  for (const auto& line : lines) {
    auto ev = pipeline::unmarshalEvent(line);
    ASSERT_TRUE(ev.has_value()) << line;
    EXPECT_EQ(stored[ev->ID], line);
    EXPECT_EQ(ev->PrevSig, prev);
    EXPECT_TRUE(pipeline::verifyEventSignature(pub, *ev).has_value()) << line;
    prev = ev->Sig;
  }
}

bool allStored(const WatchSandbox& box, const std::string& db) {
  auto lines = box.bufferLines();
  return !lines.empty() && storedEvents(db).size() == lines.size();
}

TEST(DeliveryFaults, OutageThenRecovery) {
  WatchSandbox box;
  box.createSigningKey();
  int port = unusedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::string db = box.root + "/ingest.db";
  auto watcher = box.start("claude-watch", url);
  ASSERT_TRUE(watcher.waitForErr("claude-watcher: started"));
  std::string transcript = box.projects + "/-repo/t.jsonl";
  writeText(transcript, prompts(box, "during outage", 5));
  ASSERT_TRUE(watcher.waitForErr("claude-watcher: send error (prompt): ")) << watcher.err();
  writeText(transcript, prompts(box, "still down", 5), true);
  ASSERT_TRUE(waitUntil([&] { return box.bufferLines().size() == 10; })) << watcher.err();

  auto ingest = startIngest(box, port, db);
  ASSERT_TRUE(waitUntil([&] { return allStored(box, db); })) << watcher.err();
  ASSERT_TRUE(watcher.waitForErr("claude-watcher: sent ")) << watcher.err();
  watcher.interrupt();
  EXPECT_EQ(watcher.wait(), 0);
  // One line for the whole outage, however many retries it took.
  std::string err = watcher.err();
  EXPECT_EQ(err.find("send error"), err.rfind("send error")) << err;
  EXPECT_NE(err.find("shutting down (sent 10 events)"), std::string::npos) << err;
  ingest->interrupt();
  ingest->wait();
  expectStoredOnce(box, db, 10);
}

TEST(DeliveryFaults, ServiceThatNeverAnswersDoesNotSlowCapture) {
  WatchSandbox box;
  box.createSigningKey();
  auto silent = std::make_unique<SilentListener>();
  int port = silent->port();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::string db = box.root + "/ingest.db";
  auto watcher = box.start("claude-watch", url);
  ASSERT_TRUE(watcher.waitForErr("claude-watcher: started"));
  std::string transcript = box.projects + "/-repo/t.jsonl";
  writeText(transcript, prompts(box, "first", 20));
  // Posting hangs; reading and buffering go on.
  ASSERT_TRUE(waitUntil([&] { return box.bufferLines().size() == 20; })) << watcher.err();
  writeText(transcript, prompts(box, "second", 20), true);
  ASSERT_TRUE(waitUntil([&] { return box.bufferLines().size() == 40; })) << watcher.err();

  silent->close();
  auto ingest = startIngest(box, port, db);
  ASSERT_TRUE(waitUntil([&] { return allStored(box, db); })) << watcher.err();
  watcher.interrupt();
  EXPECT_EQ(watcher.wait(), 0);
  ingest->interrupt();
  ingest->wait();
  expectStoredOnce(box, db, 40);
}

#endif

}  // namespace
}  // namespace qt::testing
