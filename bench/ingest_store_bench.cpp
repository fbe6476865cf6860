// Accepted events per second of the ingest service by store: one instance on SQLite, one and
// two instances sharing a PostgreSQL database (a scratch cluster with the server's durable
// defaults). The same 4 clients each post a signed chain on kept-alive loopback connections;
// with two instances each client alternates between them, so a device's events arrive at both.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "pipeline/event.h"
#include "pipeline/signing.h"
#include "platform/crypto.h"
#include "server/ingest_server.h"
#include "support/postgres_cluster.h"
#include "support/temp_dir.h"

namespace qt::server {
namespace {

// Each client's chain holds kIterations * kEventsPerClient = 3 * 400 = 1200 events, and each timed
// iteration posts the next 400 of them, so no body is posted twice within a run.
constexpr int kClients = 4;
constexpr int kEventsPerClient = 400;
constexpr int kIterations = 3;
// The one API key registered on every instance and sent as X-API-Key by every client.
constexpr const char* kKey = "QLE-BNCH-STOR";

// Makes a fresh key from a random seed, writes its public key to *pub and returns 1200 marshalled
// bodies. Each event's PrevSig is the previous event's Sig, and the first is empty, so the bodies
// form one chain in index order.
std::vector<std::string> signedChain(std::string* pub) {
  auto key = platform::ed25519FromSeed(platform::ed25519RandomSeed());
  *pub = pipeline::publicKeyB64(key);
  std::vector<std::string> bodies;
  std::string prev;
  for (int i = 0; i < kIterations * kEventsPerClient; ++i) {
    pipeline::Event e = pipeline::newEvent("command", "dev-0123456789abcdef");
    e.Source = "claude-code";
    e.Data =
        json::map({{"command", "make test"}, {"exitCode", 0}, {"output", std::string(300, 'x')}});
    e.PrevSig = prev;
    e.Sig = pipeline::signEvent(prev, key, e).value();
    prev = e.Sig;
    bodies.push_back(pipeline::marshalEvent(e).value());
  }
  return bodies;
}

// The cluster starts once, on the first call, and every PostgreSQL run in the process shares it. A
// failed start leaves a null pointer, and because reason is static, each later call still receives
// the failure text.
testing::PgCluster* benchCluster(std::string* why) {
  static std::string reason;
  static std::unique_ptr<testing::PgCluster> cluster =
      testing::PgCluster::start(&reason, /*durable=*/true);
  *why = reason;
  return cluster.get();
}

// The serving thread holds the raw server pointer, so the server must stay alive until that thread
// has been joined.
struct Instance {
  std::unique_ptr<IngestServer> server;
  std::thread serving;
};

// Port 0 leaves the port choice to bind, so several instances can start side by side, and url()
// reports the chosen address. Every instance is given the same db string.
void startInstance(Instance& in, const std::string& db) {
  ServeOptions options;
  options.Port = 0;
  options.DBPath = db;
  options.Quiet = true;
  ApiKeys keys;
  (void)keys.add(kKey);
  in.server = IngestServer::create(options, std::move(keys)).value();
  (void)in.server->bind();
  in.serving = std::thread([s = in.server.get()] { (void)s->run(); });
}

// args: backend (0 SQLite, 1 PostgreSQL), instances.
void BM_IngestByStore(benchmark::State& state) {
  // The SQLite file lives in this TempDir. For PostgreSQL, db is replaced by a database newly
  // created for this run.
  testing::TempDir dir;
  std::string db = dir.file("bench.db"), why;
  if (state.range(0) == 1) {
    testing::PgCluster* cluster = benchCluster(&why);
    if (cluster == nullptr) return state.SkipWithError(why.c_str());
    db = cluster->createDatabase();
  }
  // The vector is sized once and never grown, so no Instance moves after its thread has started.
  std::vector<Instance> instances(static_cast<size_t>(state.range(1)));
  for (auto& in : instances) startInstance(in, db);
  std::vector<std::string> pubs(kClients);
  std::vector<std::vector<std::string>> chains;
  // The chains are signed before the timed loop, so signing is not counted in the rate.
  for (int c = 0; c < kClients; ++c) chains.push_back(signedChain(&pubs[c]));
  std::atomic<int> failures{0};
  // Selects the slice of each chain for this iteration: on iteration 2 with i = 399, the index is
  // 2*400+399 = 1199, the last body.
  int iteration = 0;
  for (auto _ : state) {
    std::vector<std::thread> posters;
    for (int c = 0; c < kClients; ++c) {
      posters.emplace_back([&, c] {
        // Each poster opens its own connections in every iteration, so setting up the connections
        // is timed too.
        std::vector<std::unique_ptr<httplib::Client>> conns;
        for (auto& in : instances) {
          conns.push_back(std::make_unique<httplib::Client>(in.server->url()));
          conns.back()->set_keep_alive(true);
          conns.back()->set_tcp_nodelay(true);
        }
        httplib::Headers headers = {{"X-API-Key", kKey}, {"X-Quorlin-Device-Pubkey", pubs[c]}};
        for (int i = 0; i < kEventsPerClient; ++i) {
          // With one instance every post goes to it. With two, even i goes to the first and odd i
          // to the second, so consecutive links of a chain reach different instances.
          auto& conn = *conns[static_cast<size_t>(i) % conns.size()];
          auto res = conn.Post(std::string(kIngestPath), headers,
                               chains[c][static_cast<size_t>(iteration * kEventsPerClient + i)],
                               "application/json");
          // failures is atomic because all four poster threads increment it.
          if (!res || res->status != 201) ++failures;
        }
      });
    }
    for (auto& t : posters) t.join();
    ++iteration;
  }
  // stop() makes run() return, so the join can complete.
  for (auto& in : instances) {
    in.server->stop();
    in.serving.join();
  }
  if (failures > 0) return state.SkipWithError("some events were not accepted");
  // Over 3 iterations this counts 3*4*400 = 4800 events, and UseRealTime turns that into a
  // per-wall-second rate.
  state.SetItemsProcessed(state.iterations() * kClients * kEventsPerClient);
}
// Iterations is fixed to kIterations because each chain only holds enough bodies for that many
// rounds.
BENCHMARK(BM_IngestByStore)
    ->ArgNames({"postgres", "instances"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Iterations(kIterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qt::server
