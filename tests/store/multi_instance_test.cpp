// Several `quorlin-ingest serve` processes on one PostgreSQL database, many clients posting
// the signed chains of several devices to all of them at once, each chain's events spread over
// clients and instances out of order, each sent twice. Afterwards the database must hold each
// event once with its chain whole.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <thread>

#include "json/reader.h"
#include "pipeline/event.h"
#include "pipeline/signing.h"
#include "platform/crypto.h"
#include "server/event_store.h"
#include "server/ingest_server.h"
#include "support/postgres_cluster.h"
#include "support/run_binary.h"
#include "support/serve_process.h"

namespace qt::server {
namespace {

constexpr const char* kKey = "QLE-MULT-INST";
constexpr int kInstances = 3, kDevices = 6, kChainLength = 36, kClients = 12;

struct Post {
  std::string pub, id, body;
};

// A device's chain signed by the tool's own signing code, as its buffer would sign it.
std::vector<Post> signedChain() {
  auto key = platform::ed25519FromSeed(platform::ed25519RandomSeed());
  std::string pub = pipeline::publicKeyB64(key), prev;
  std::vector<Post> out;
  for (int i = 0; i < kChainLength; ++i) {
    pipeline::Event e = pipeline::newEvent("command", "dev-0123456789abcdef");
    e.Source = "claude-code";
    e.Data = json::map({{"command", "make test"}, {"n", static_cast<double>(i)}});
    e.PrevSig = prev;
    e.Sig = pipeline::signEvent(prev, key, e).value();
    prev = e.Sig;
    out.push_back(Post{pub, e.ID, pipeline::marshalEvent(e).value()});
  }
  return out;
}

struct Tally {
  std::mutex mu;
  std::map<int, int> byStatus;
  std::map<std::string, int> byChain;  // chain status in the 201 answers
};

void postAll(const std::vector<int>& ports, const std::vector<const Post*>& posts, int client,
             std::barrier<>& round, Tally& tally) {
  std::vector<std::unique_ptr<httplib::Client>> conns;
  for (int port : ports) {
    conns.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
    conns.back()->set_keep_alive(true);
  }
  for (size_t i = 0; i < posts.size(); ++i) {
    round.arrive_and_wait();
    // Neighbouring clients, and consecutive posts of one client, use different instances.
    const size_t twin = static_cast<size_t>(client / (kClients / 2));  // the duplicate's side
    auto& conn = *conns[(static_cast<size_t>(client) + twin + i) % conns.size()];
    auto res = conn.Post(std::string(kIngestPath),
                         {{"X-API-Key", kKey}, {"X-Quorlin-Device-Pubkey", posts[i]->pub}},
                         posts[i]->body, "application/json");
    std::lock_guard lock(tally.mu);
    ++tally.byStatus[res ? res->status : -1];
    if (res && res->status == 201) {
      ++tally.byChain[json::parse(res->body).value()["chain"].stringValue()];
    }
  }
}

TEST(MultiInstance, EveryEventStoredOnceWithChainsWholeAcrossInstances) {
  std::string why;
  testing::PgCluster* cluster = testing::sharedPgCluster(&why);
  if (cluster == nullptr) GTEST_SKIP() << why;
  const std::string db = cluster->createDatabase();
  ASSERT_FALSE(db.empty());

  // The instances start together and so migrate the empty database at the same moment.
  std::vector<std::unique_ptr<testing::ServeProcess>> instances(kInstances);
  std::vector<std::thread> starting;
  for (auto& slot : instances) {
    starting.emplace_back([&slot, &db] {
      slot = std::make_unique<testing::ServeProcess>(
          QT_INGEST_BINARY, std::vector<std::string>{"--db", db, "--api-key", kKey});
    });
  }
  for (auto& t : starting) t.join();
  std::vector<int> ports;
  for (auto& s : instances) {
    ASSERT_TRUE(s->listening()) << s->output();
    ports.push_back(s->port());
  }

  std::vector<std::vector<Post>> chains;
  for (int d = 0; d < kDevices; ++d) chains.push_back(signedChain());
  // Rounds in lockstep: in each, half the clients post a block of consecutive events of one
  // device, last first, and the other half post the same block again, so that successors race
  // their predecessors and duplicates race each other on different instances.
  const int half = kClients / 2, blocks = kChainLength / half;
  std::vector<std::vector<const Post*>> perClient(kClients);
  for (int r = 0; r < kDevices * blocks; ++r) {
    const auto& chain = chains[static_cast<size_t>(r % kDevices)];
    const int first = (r / kDevices) * half;
    for (int c = 0; c < kClients; ++c) {
      perClient[static_cast<size_t>(c)].push_back(
          &chain[static_cast<size_t>(first + half - 1 - c % half)]);
    }
  }
  const size_t distinct = static_cast<size_t>(kDevices * blocks * half);
  const size_t posts = distinct * 2;
  Tally tally;
  std::barrier round(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back(postAll, std::cref(ports), std::cref(perClient[static_cast<size_t>(c)]), c,
                         std::ref(round), std::ref(tally));
  }
  for (auto& t : clients) t.join();

  EXPECT_EQ(tally.byStatus[201], static_cast<int>(distinct));
  EXPECT_EQ(tally.byStatus[200], static_cast<int>(posts - distinct));
  EXPECT_EQ(tally.byStatus.size(), 2u);
  // Out-of-order arrival did happen: some events were a gap when they came.
  EXPECT_GT(tally.byChain["gap"], 0);

  for (auto& s : instances) EXPECT_EQ(s->stop(), 0) << s->output();
  auto store = EventStore::openReadOnly(db).value();
  std::map<std::string, std::string> stored;
  const auto events = store->events().value();
  for (const auto& e : events) {
    EXPECT_TRUE(stored.emplace(e.ID, e.ChainStatus).second) << "stored twice: " << e.ID;
  }
  ASSERT_EQ(stored.size(), distinct);
  // The report reads the same database through the binary.
  auto report = testing::runBinary(QT_INGEST_BINARY, {"report", "--db", db, "--json"});
  ASSERT_EQ(report.status, 0) << report.err;
  auto summary = json::parse(report.out).value();
  EXPECT_EQ(summary["events"].asDouble(), static_cast<double>(distinct));
  EXPECT_EQ(summary["chain"]["linked"].asDouble(), static_cast<double>(distinct - kDevices));
  EXPECT_EQ(summary["devices"].arrayValue().size(), static_cast<size_t>(kDevices));
  for (const auto& chain : chains) {
    for (size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(stored[chain[i].id], i == 0 ? "new chain" : "linked") << i;
    }
  }
}

// A database without a store is reported as such, not as a failed query.
TEST(MultiInstance, ReportSaysWhenADatabaseHoldsNoStore) {
  std::string why;
  testing::PgCluster* cluster = testing::sharedPgCluster(&why);
  if (cluster == nullptr) GTEST_SKIP() << why;
  const std::string db = cluster->createDatabase();
  auto report = testing::runBinary(QT_INGEST_BINARY, {"report", "--db", db});
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(report.err, "quorlin-ingest report: no event store in " + db + "\n");
}

}  // namespace
}  // namespace qt::server
