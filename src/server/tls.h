// Server-side TLS over the service's non-blocking sockets (OpenSSL): a context loaded from a
// certificate and key, and one session per connection whose reads and writes never block.
#pragma once

#include <memory>
#include <string>

#include "platform/net.h"
#include "util/result.h"

namespace qt::server {

class TlsContext {
 public:
  static Result<std::unique_ptr<TlsContext>> load(const std::string& certPath,
                                                  const std::string& keyPath);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  void* native() const { return ctx_; }

 private:
  explicit TlsContext(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // SSL_CTX, kept out of this header
};

// One connection's TLS session over a descriptor it does not own. The handshake happens within
// the first reads. After kWouldBlock, wantsWrite() says the call waits for the socket to be
// writable (and otherwise readable).
class TlsSession {
 public:
  static Result<std::unique_ptr<TlsSession>> start(const TlsContext& ctx, int fd);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  platform::IoResult read(char* buf, size_t size);
  platform::IoResult write(const char* data, size_t size);
  bool wantsWrite() const { return wantsWrite_; }
  bool wantsRead() const { return wantsRead_; }
  // True once the handshake is done, so that an answer can be sent.
  bool established() const;

 private:
  explicit TlsSession(void* ssl) : ssl_(ssl) {}
  platform::IoResult outcome(int ret);
  void* ssl_;  // SSL
  bool wantsWrite_ = false;
  bool wantsRead_ = false;
};

}  // namespace qt::server
