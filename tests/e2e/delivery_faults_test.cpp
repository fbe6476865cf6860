// Delivery through faults, as a user meets them: the real watcher binary, the real ingest
// service binary on loopback, and its database read afterwards. Every event the transcripts
// produced must be stored exactly once, and the buffer's chain must verify.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/watch_lines.h"
#include "pipeline/signing.h"
#include "server/event_store.h"
#include "support/ingest_server.h"
#include "support/run_binary.h"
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
      std::vector<std::string>{"serve", "--port", std::to_string(port), "--db", db, "--api-key",
                               kTestDeveloperKey},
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

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readText(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every buffered event stored once, byte for byte, and the buffer's chain intact; stateDir
// holds the buffer and the signing key.
void expectStoredOnce(const std::string& stateDir, const std::string& db, size_t wantPrompts) {
  auto lines = linesOf(stateDir + "/buffer.jsonl");
  EXPECT_EQ(countPrompts(lines), wantPrompts);
  std::set<std::string> distinct;
  for (const auto& l : lines) {
    if (eventSummary(l).starts_with("prompt:")) distinct.insert(eventSummary(l));
  }
  EXPECT_EQ(distinct.size(), wantPrompts) << "a prompt was captured twice";
  std::map<std::string, std::string> stored;
  for (const auto& e : storedEvents(db)) {
    EXPECT_TRUE(stored.emplace(e.ID, e.Body).second) << "stored twice: " << e.ID;
  }
  EXPECT_EQ(stored.size(), lines.size());
  ScopedEnv env("QUORLIN_STATE_DIR", stateDir);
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

void expectStoredOnce(const WatchSandbox& box, const std::string& db, size_t wantPrompts) {
  expectStoredOnce(box.stateDir, db, wantPrompts);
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

// kill -9 while a large backlog is being delivered, more lines written while no watcher runs,
// then a restart: it resumes where the killed run stopped, reading and posting, and nothing is
// captured twice.
TEST(DeliveryFaults, KillDuringADrainThenRestart) {
  WatchSandbox box;
  box.createSigningKey();
  int port = unusedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::string db = box.root + "/ingest.db";
  auto ingest = startIngest(box, port, db);
  std::string transcript = box.projects + "/-repo/t.jsonl";
  constexpr int kFirst = 400, kWhileDown = 30, kAfter = 10;
  {
    auto watcher = box.start("claude-watch", url);
    ASSERT_TRUE(watcher.waitForErr("claude-watcher: started"));
    writeText(transcript, prompts(box, "first", kFirst / 2));
    writeText(transcript, prompts(box, "second", kFirst / 2), true);
    ASSERT_TRUE(waitUntil([&] { return storedEvents(db).size() >= 20; })) << watcher.err();
    stopWatcher(watcher, SIGKILL);
  }
  writeText(transcript, prompts(box, "while down", kWhileDown), true);
  auto watcher = box.start("claude-watch", url, "restarted.err");
  ASSERT_TRUE(watcher.waitForErr("claude-watcher: started")) << watcher.err();
  writeText(transcript, prompts(box, "after", kAfter), true);
  size_t total = kFirst + kWhileDown + kAfter;
  ASSERT_TRUE(
      waitUntil([&] { return countPrompts(box.bufferLines()) >= total && allStored(box, db); },
                std::chrono::seconds(60)))
      << watcher.err();
  watcher.interrupt();
  EXPECT_EQ(watcher.wait(), 0);
  ingest->interrupt();
  ingest->wait();
  expectStoredOnce(box, db, total);
}

// The watcher runs with its state directory on a small tmpfs in a mount namespace of its own,
// driven through files in ctl: "fill" fills the tmpfs, "free" empties it again, "stop"
// interrupts the watcher, whose state is then copied to out.
constexpr const char* kFullDiskScript = R"(
state=$1 ctl=$2 out=$3 seed=$4 bin=$5
mount -t tmpfs -o size=512k tmpfs "$state" || exit 77
cp -a "$seed"/. "$state"/
"$bin" claude-watch &
w=$!
while [ ! -e "$ctl/stop" ]; do
  if [ -e "$ctl/fill" ] && [ ! -e "$ctl/filled" ]; then
    cat /dev/zero > "$state/filler" 2>/dev/null
    touch "$ctl/filled"
  fi
  if [ -e "$ctl/free" ] && [ ! -e "$ctl/freed" ]; then
    rm -f "$state/filler"
    touch "$ctl/freed"
  fi
  sleep 0.05
done
kill -INT $w
wait $w
rc=$?
rm -f "$state/filler"
cp -a "$state"/. "$out"/
exit $rc
)";

std::string unshareBinary() {
  for (const char* p : {"/usr/bin/unshare", "/bin/unshare"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// Whether this machine lets the test mount a tmpfs in a user and mount namespace.
std::string cannotMountReason(const std::string& unshare, const std::string& dir) {
  if (unshare.empty()) return "no unshare command";
  RunResult probe = runBinary(unshare, {"-rm", "sh", "-c", "mount -t tmpfs tmpfs \"$0\"", dir});
  if (probe.status != 0) return "unshare -rm cannot mount a tmpfs here: " + probe.err;
  return {};
}

TEST(DeliveryFaults, FullDiskUnderTheStateDirectory) {
  WatchSandbox box;
  std::string unshare = unshareBinary();
  std::string tmpfs = box.root + "/tmpfs", ctl = box.root + "/ctl", out = box.root + "/out";
  for (const auto& d : {tmpfs, ctl, out}) std::filesystem::create_directories(d);
  if (std::string why = cannotMountReason(unshare, tmpfs); !why.empty()) {
    GTEST_SKIP() << "full-disk test skipped: " << why;
  }
  box.createSigningKey();
  int port = unusedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::string db = box.root + "/ingest.db";
  auto ingest = startIngest(box, port, db);
  auto env = box.env(url);
  env["QUORLIN_STATE_DIR"] = tmpfs;
  BackgroundProcess watcher(
      unshare, {"-rm", "sh", "-c", kFullDiskScript, "sh", tmpfs, ctl, out, box.stateDir, QT_BINARY},
      env, box.root + "/watcher.err");
  ASSERT_TRUE(watcher.waitForErr("claude-watcher: started")) << watcher.err();
  std::string transcript = box.projects + "/-repo/t.jsonl";
  writeText(transcript, prompts(box, "before", 5));
  ASSERT_TRUE(waitUntil([&] { return storedEvents(db).size() == 5; })) << watcher.err();

  writeText(ctl + "/fill", "");
  ASSERT_TRUE(waitUntil([&] { return platform::pathExists(ctl + "/filled"); }));
  writeText(transcript, prompts(box, "disk full", 20), true);
  ASSERT_TRUE(watcher.waitForErr("claude-watcher: buffer error: ")) << watcher.err();
  // While full, what the buffer cannot take waits (a few lines may still fit in the buffer
  // file's last page); nothing is re-read or posted around the buffer.
  ASSERT_TRUE(watcher.waitForErr("claude-watcher: cannot save progress: ")) << watcher.err();
  EXPECT_LT(storedEvents(db).size(), 25u);

  writeText(ctl + "/free", "");
  ASSERT_TRUE(waitUntil([&] { return storedEvents(db).size() == 25; }, std::chrono::seconds(40)))
      << watcher.err();
  writeText(transcript, prompts(box, "after", 5), true);
  ASSERT_TRUE(waitUntil([&] { return storedEvents(db).size() == 30; })) << watcher.err();
  writeText(ctl + "/stop", "");
  EXPECT_EQ(watcher.wait(std::chrono::seconds(30)), 0) << watcher.err();
  ingest->interrupt();
  ingest->wait();
  std::string err = watcher.err();
  EXPECT_EQ(err.find("buffer error"), err.rfind("buffer error")) << err;
  expectStoredOnce(out, db, 30);
}

#endif

}  // namespace
}  // namespace qt::testing
