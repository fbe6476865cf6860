// The ingest service under attack and load, over loopback only and bounded in count and time:
// devices post signed chains while hundreds of slow connections and large bodies press on it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "pipeline/event.h"
#include "pipeline/signing.h"
#include "platform/crypto.h"
#include "server/ingest_handler.h"
#include "support/ingest_server.h"
#include "support/raw_http.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"

namespace qt::server {
namespace {

using testing::ingestRequest;
using testing::kTestDeveloperKey;
using testing::RawConnection;
using testing::TestIngestOptions;
using testing::TestIngestServer;

bool eventually(const std::function<bool()>& condition, int timeoutMs = 10000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A body of the largest size allowed made of the cheapest values: the worst case for a decoder.
std::string numberArray(size_t bytes) {
  std::string a = "[0";
  while (a.size() + 3 <= bytes) a += ",1";
  return a + "]";
}

// A well-formed unsigned event whose data is one text that fills the body to the given size.
std::string largeEvent(size_t bytes) {
  std::string e = pipeline::marshalEvent(pipeline::newEvent("file_diff", "dev-1")).value();
  std::string head = e.substr(0, e.size() - 1) + R"(,"data":")";
  return head + std::string(bytes - head.size() - 2, 'd') + "\"}";
}

struct SignedChain {
  std::string pub;
  std::vector<std::string> ids, bodies;
};

SignedChain signedChain(int n) {
  auto key = platform::ed25519FromSeed(platform::ed25519RandomSeed());
  SignedChain c{pipeline::publicKeyB64(key), {}, {}};
  std::string prev;
  for (int i = 0; i < n; ++i) {
    pipeline::Event e = pipeline::newEvent("command", "dev-0123456789abcdef");
    e.Source = "claude-code";
    e.Data = json::map({{"command", "make test"}, {"exitCode", 0}});
    e.PrevSig = prev;
    e.Sig = pipeline::signEvent(prev, key, e).value();
    prev = e.Sig;
    c.ids.push_back(e.ID);
    c.bodies.push_back(pipeline::marshalEvent(e).value());
  }
  return c;
}

// Attack connections that send their request a byte at a time and never finish.
class SlowSenders {
 public:
  SlowSenders(int port, int count, int perAddress, int firstAddress, std::string request)
      : request_(std::move(request)) {
    for (int i = 0; i < count; ++i) {
      conns_.emplace_back(port, "127.0.0." + std::to_string(firstAddress + i / perAddress));
      conns_.back().send(request_.substr(0, 1));
    }
    thread_ = std::thread([this] { trickle(); });
  }
  ~SlowSenders() {
    stop_ = true;
    thread_.join();
  }
  // Connections still open on the service's side: none was answered or closed.
  int stillOpen() {
    int open = 0;
    for (auto& c : conns_) open += c.silent() ? 1 : 0;
    return open;
  }

 private:
  void trickle() {
    for (size_t at = 1; !stop_ && at + 1 < request_.size(); ++at) {
      for (auto& c : conns_) c.send(request_.substr(at, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::string request_;
  std::vector<RawConnection> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(IngestLoad, SignedChainsAreStoredOnceWhileSlowAndLargeRequestsPressOnTheService) {
  TestIngestOptions options;
  options.Limits.MaxConnectionsPerClient = 40;
  options.Limits.RequestTimeoutMs = 60000;  // the slow senders stay for the whole test
  TestIngestServer server(options);

  const std::string event = pipeline::marshalEvent(pipeline::newEvent("presence", "d")).value();
  // 300 connections sending heads slowly (no key needed), 30 from each of ten addresses, and
  // 30 with a valid key sending a 100 kB body slowly.
  SlowSenders slowHeads(server.port(), 300, 30, 2, ingestRequest(event, "QLE-NONE-NONE"));
  std::string slowBody = ingestRequest(std::string(100000, ' '), kTestDeveloperKey);
  SlowSenders slowBodies(
      server.port(), 30, 30, 12,
      slowBody.substr(0, slowBody.find("\r\n\r\n") + 4) + std::string(100000, ' '));
  ASSERT_TRUE(eventually([&] { return server.stats().Open >= 330; }));

  // Worst-case bodies of the largest allowed size, with and without a key, all the while.
  std::atomic<bool> done{false};
  std::atomic<int> largeAnswers{0}, wrongLargeAnswers{0};
  const std::string worst = numberArray(kDefaultMaxBodyBytes);
  auto large = [&](std::string key, int want) {
    httplib::Client c("127.0.0.1", server.port());
    while (!done) {
      auto res = c.Post("/v1/teams/ingest", {{"X-API-Key", key}}, worst, "application/json");
      ++largeAnswers;
      if (!res || res->status != want) ++wrongLargeAnswers;
    }
  };
  std::thread largeKeyed(large, kTestDeveloperKey, 400), largeKeyless(large, "QLE-NONE-NONE", 401);

  constexpr int kDevices = 6, kEvents = 40;
  std::vector<SignedChain> chains;
  for (int d = 0; d < kDevices; ++d) chains.push_back(signedChain(kEvents));
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> devices;
  for (int d = 0; d < kDevices; ++d) {
    devices.emplace_back([&, d] {
      httplib::Client c("127.0.0.1", server.port());
      c.set_keep_alive(true);
      c.set_read_timeout(5, 0);
      httplib::Headers h = {{"X-API-Key", kTestDeveloperKey},
                            {"X-Quorlin-Device-Pubkey", chains[d].pub}};
      for (const auto& body : chains[d].bodies) {
        auto res = c.Post("/v1/teams/ingest", h, body, "application/json");
        if (!res || res->status != 201) ++wrongAnswers;
      }
    });
  }
  for (auto& t : devices) t.join();
  // The attack kept its connections through the legitimate load.
  int slowOpen = slowHeads.stillOpen() + slowBodies.stillOpen();
  ASSERT_TRUE(eventually([&] { return largeAnswers >= 4; }));
  done = true;
  largeKeyed.join();
  largeKeyless.join();

  EXPECT_EQ(wrongAnswers, 0);
  EXPECT_EQ(wrongLargeAnswers, 0);
  EXPECT_EQ(slowOpen, 330);
  auto stored = server.events();
  std::set<std::string> want, got;
  for (const auto& c : chains) want.insert(c.ids.begin(), c.ids.end());
  std::map<std::string, int> chain;
  for (const auto& e : stored) {
    got.insert(e.ID);
    ++chain[e.ChainStatus];
  }
  EXPECT_EQ(stored.size(), size_t{kDevices * kEvents});
  EXPECT_EQ(got, want);
  EXPECT_EQ(chain["new chain"], kDevices);
  EXPECT_EQ(chain["linked"], kDevices * (kEvents - 1));
}

// Peak resident memory of a process in kB (VmHWM), -1 when unknown.
long peakKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(IngestLoad, ConcurrentWorstCaseBodiesStayUnderAMemoryCeiling) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory makes the ceiling meaningless";
#endif
  if (peakKB(getpid()) < 0) GTEST_SKIP() << "no /proc/<pid>/status on this system";
  testing::TempDir dir;
  testing::ServeProcess serve(QT_INGEST_BINARY,
                              {"--db", dir.file("e.db"), "--api-key", kTestDeveloperKey});
  ASSERT_TRUE(serve.listening()) << serve.output();
  const int port = serve.port();

  // Eight at once, three rounds: the decoder's worst case (refused by its shape) and events
  // that are accepted and stored whole.
  const std::string numbers = numberArray(kDefaultMaxBodyBytes);
  std::atomic<int> wrong{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < 8; ++i) {
    posters.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(30, 0);
      for (int round = 0; round < 3; ++round) {
        bool accepted = i % 2 == 1;
        auto res =
            c.Post("/v1/teams/ingest", {{"X-API-Key", kTestDeveloperKey}},
                   accepted ? largeEvent(kDefaultMaxBodyBytes) : numbers, "application/json");
        if (!res || res->status != (accepted ? 201 : 400)) ++wrong;
      }
    });
  }
  for (auto& t : posters) t.join();
  long peak = peakKB(serve.pid());
  serve.stop();
  EXPECT_EQ(wrong, 0);
  // 24 bodies of 2 MiB went through; decoding them naively takes gigabytes.
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 128 * 1024) << "peak resident memory " << peak << " kB";
  std::cerr << "ingest service peak resident memory: " << peak << " kB\n";
}

}  // namespace
}  // namespace qt::server
