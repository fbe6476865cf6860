// The local ingest service: an HTTP(S) server that takes one event per POST, checks the
// developer key, the event's form and its signature, and keeps it in the event store.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "server/api_keys.h"
#include "server/event_store.h"
#include "server/http_transport.h"
#include "server/router.h"
#include "util/result.h"

namespace qt::server {

inline constexpr std::string_view kIngestPath = "/v1/teams/ingest";
// Room for the largest events the tool sends (a written file whole plus its diff) with a wide
// margin; bodies beyond it are refused before they are read.
inline constexpr size_t kDefaultMaxBodyBytes = 2 * 1024 * 1024;

struct ServeOptions {
  std::string Addr = "127.0.0.1";
  int Port = 8787;  // 0 picks a free port
  std::string DBPath = "quorlin-ingest.db";
  std::string CertPath;  // HTTPS when both are set
  std::string KeyPath;
  size_t MaxBodyBytes = kDefaultMaxBodyBytes;
  bool Quiet = false;  // no line per request on standard error
  ApiKeys ViewerKeys;  // may read the dashboard and its API; none: both refuse every request
  // Deadlines, connection caps and workers; MaxBodyBytes above overrides the one in here.
  TransportLimits Limits;
};

class IngestServer {
 public:
  // Opens the store and prepares the routes; nothing listens yet.
  static Result<std::unique_ptr<IngestServer>> create(const ServeOptions& options, ApiKeys keys);
  ~IngestServer();

  // Adds a route answered by handler on a worker thread: the path and everything below it
  // ("/api" takes "/api/x"); the longest matching path wins. Call before run().
  void addRoute(std::string method, std::string pathPrefix, RouteHandler handler);
  // The same with a path matched alone or as a prefix, and an optional check of the request's
  // head run before its body is read.
  void addRoute(Route route);

  // Binds the listening socket and returns the port (the chosen one when the option was 0).
  Result<int> bind();
  // Serves until stop() is called. Requires a successful bind().
  Status run();
  // Ends run(); safe to call from any thread, also before run() has started.
  void stop();
  // "http://addr:port" or "https://addr:port" once bound.
  std::string url() const;
  EventStore& store();
  TransportStats stats() const;

 private:
  struct Impl;
  explicit IngestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qt::server
