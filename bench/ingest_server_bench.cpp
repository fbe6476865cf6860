// Accepted events per second of the local ingest service over loopback: 4 clients, each on
// one kept-alive connection, post signed chains of events concurrently. Beside the rate: the
// service's CPU per event (the process's less the clients' threads'), the clients' CPU per
// event, and the events per write transaction.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>

#include "pipeline/event.h"
#include "pipeline/signing.h"
#include "platform/crypto.h"
#include "server/ingest_handler.h"
#include "server/ingest_server.h"
#include "support/temp_dir.h"

namespace qt::server {
namespace {

constexpr int kClients = 4;
constexpr int kEventsPerClient = 500;
constexpr int kIterations = 5;
constexpr const char* kKey = "QLE-BNCH-KEYS";

struct Batch {
  std::string pub;
  std::vector<std::string> bodies;  // signed, chained, kIterations * kEventsPerClient
};

Batch signedBatch() {
  auto key = platform::ed25519FromSeed(platform::ed25519RandomSeed());
  Batch b{pipeline::publicKeyB64(key), {}};
  std::string prev;
  for (int i = 0; i < kIterations * kEventsPerClient; ++i) {
    pipeline::Event e = pipeline::newEvent("command", "dev-0123456789abcdef");
    e.Source = "claude-code";
    e.Data =
        json::map({{"command", "make test"}, {"exitCode", 0}, {"output", std::string(300, 'x')}});
    e.PrevSig = prev;
    e.Sig = pipeline::signEvent(prev, key, e).value();
    prev = e.Sig;
    b.bodies.push_back(pipeline::marshalEvent(e).value());
  }
  return b;
}

// CPU seconds of the whole process, or of the calling thread, so far: service and clients
// share the two cores, so CPU per event is the figure that a busy machine disturbs least.
double cpuSeconds(clockid_t which) {
  timespec t{};
  ::clock_gettime(which, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Posts one iteration's slice on a thread of its own; adds the thread's CPU to clientCpuUs.
void postSlice(httplib::Client& client, const Batch& batch, int iteration,
               std::atomic<int>& failures, std::atomic<int64_t>& clientCpuUs) {
  httplib::Headers headers = {{"X-API-Key", kKey}, {"X-Quorlin-Device-Pubkey", batch.pub}};
  for (int i = 0; i < kEventsPerClient; ++i) {
    const std::string& body = batch.bodies[iteration * kEventsPerClient + i];
    auto res = client.Post(std::string(kIngestPath), headers, body, "application/json");
    if (!res || res->status != 201) ++failures;
  }
  clientCpuUs += static_cast<int64_t>(cpuSeconds(CLOCK_THREAD_CPUTIME_ID) * 1e6);
}

void BM_IngestAcceptedEvents(benchmark::State& state) {
  testing::TempDir dir;
  ServeOptions options;
  options.Port = 0;
  options.DBPath = dir.file("bench.db");
  options.Quiet = true;
  ApiKeys keys;
  (void)keys.add(kKey);
  auto server = IngestServer::create(options, std::move(keys)).value();
  (void)server->bind();
  std::thread serving([&] { (void)server->run(); });
  std::vector<Batch> batches;
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int c = 0; c < kClients; ++c) {
    batches.push_back(signedBatch());
    clients.push_back(std::make_unique<httplib::Client>(server->url()));
    clients.back()->set_keep_alive(true);
    clients.back()->set_tcp_nodelay(true);
  }
  std::atomic<int> failures{0};
  std::atomic<int64_t> clientCpuUs{0};
  int iteration = 0;
  EventStore::WriteStats writesBefore = server->store().writeStats();
  double cpuBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    std::vector<std::thread> posters;
    for (int c = 0; c < kClients; ++c) {
      posters.emplace_back(postSlice, std::ref(*clients[c]), std::cref(batches[c]), iteration,
                           std::ref(failures), std::ref(clientCpuUs));
    }
    for (auto& t : posters) t.join();
    ++iteration;
  }
  double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore;
  EventStore::WriteStats writes = server->store().writeStats();
  clients.clear();
  server->stop();
  serving.join();
  server.reset();
  if (failures > 0) return state.SkipWithError("some events were not accepted");
  auto events = static_cast<double>(state.iterations() * kClients * kEventsPerClient);
  state.SetItemsProcessed(state.iterations() * kClients * kEventsPerClient);
  double clientUs = static_cast<double>(clientCpuUs.load());
  state.counters["cpu_us_per_event"] = cpu * 1e6 / events;
  state.counters["service_cpu_us_per_event"] = (cpu * 1e6 - clientUs) / events;
  state.counters["client_cpu_us_per_event"] = clientUs / events;
  state.counters["events_per_txn"] =
      static_cast<double>(writes.Events - writesBefore.Events) /
      static_cast<double>(std::max<uint64_t>(1, writes.Transactions - writesBefore.Transactions));
}
BENCHMARK(BM_IngestAcceptedEvents)
    ->Iterations(kIterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same work without HTTP: key check, parse, signature, chain and insert, one thread.
void BM_IngestHandlerOnly(benchmark::State& state) {
  testing::TempDir dir;
  auto store = EventStore::open(dir.file("bench.db")).value();
  ApiKeys keys;
  (void)keys.add(kKey);
  Batch batch = signedBatch();
  size_t next = 0, failures = 0;
  for (auto _ : state) {
    if (next == batch.bodies.size()) {
      state.PauseTiming();
      batch = signedBatch();
      next = 0;
      state.ResumeTiming();
    }
    IngestReply reply = handleIngest({kKey, batch.pub, batch.bodies[next++]}, keys, *store);
    failures += reply.Status != 201;
  }
  store.reset();
  if (failures > 0) return state.SkipWithError("some events were not accepted");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IngestHandlerOnly);

}  // namespace
}  // namespace qt::server
