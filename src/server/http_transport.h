// The service's HTTP/1.1 transport: one thread waits on every connection with poll(), reads
// and checks each request against deadlines and limits, and hands complete requests to a
// small pool of workers. A slow or idle client holds a descriptor and a few kilobytes, never a
// worker, and loses its connection when its deadline passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/router.h"
#include "server/tls.h"
#include "util/result.h"

namespace qt::server {

struct TransportLimits {
  size_t MaxBodyBytes = 2 * 1024 * 1024;
  size_t MaxHeadBytes = 16 * 1024;
  // From the first byte of a request (for a new connection: from its arrival, TLS handshake
  // included) to its last body byte; the tool's own clients give up after 5 and 15 seconds.
  int RequestTimeoutMs = 15000;
  // How long a kept-alive connection may wait for its next request.
  int IdleTimeoutMs = 30000;
  // How long a client may take to take in an answer.
  int WriteTimeoutMs = 15000;
  size_t MaxConnections = 1000;
  size_t MaxConnectionsPerClient = 64;
  // Bodies announced by requests being read or handled, all together; beyond it new requests
  // are answered 503, so a burst of large bodies cannot exhaust memory.
  size_t MaxBufferedBodyBytes = 64 * 1024 * 1024;
  size_t Workers = 4;
};

// Counters for logs and tests.
struct TransportStats {
  uint64_t Accepted = 0;
  uint64_t Refused = 0;   // connections closed at once: over a connection limit
  uint64_t TimedOut = 0;  // connections closed at a deadline
  size_t Open = 0;        // connections open now
};

class HttpTransport {
 public:
  using Log = std::function<void(std::string_view)>;

  // tls may be null (plain HTTP); router and tls must outlive the transport.
  static Result<std::unique_ptr<HttpTransport>> create(const TransportLimits& limits,
                                                       const Router& router, const TlsContext* tls,
                                                       Log log);
  ~HttpTransport();

  // Binds the listening socket; returns the port (the chosen one for port 0).
  Result<int> bind(const std::string& host, int port);
  // Serves until stop(). Requires a successful bind().
  Status run();
  // Ends run(); safe from any thread, also before run() has started.
  void stop();
  TransportStats stats() const;

 private:
  struct Impl;
  explicit HttpTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qt::server
