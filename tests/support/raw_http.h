// A bare TCP client for tests that must send what no HTTP library would: malformed heads,
// headers a byte at a time, bodies that never finish. Connects from a chosen loopback address
// so that tests can play several clients.
#pragma once

#include <string>
#include <string_view>

namespace qt::testing {

class RawConnection {
 public:
  // Connects to 127.0.0.1:port from the given local address (any 127.x.y.z works on Linux).
  // valid() is false when the connection failed.
  explicit RawConnection(int port, const std::string& from = "127.0.0.1");
  ~RawConnection();
  RawConnection(RawConnection&& o) noexcept : fd_(o.fd_), pending_(std::move(o.pending_)) {
    o.fd_ = -1;
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool valid() const { return fd_ >= 0; }
  bool send(std::string_view data);
  // Reads until the peer closes, a whole answer with its body has arrived, or timeoutMs
  // passes; returns that answer (or the part read). Bytes of a next answer are kept for the
  // next call.
  std::string readAnswer(int timeoutMs);
  // The status code of an answer text, -1 when there is none.
  static int statusOf(std::string_view answer);
  // True when nothing has come from the peer yet: no answer, no close.
  bool silent();
  // True when the peer has closed the connection (reads end of file) within timeoutMs.
  bool closedWithin(int timeoutMs);

 private:
  int fd_ = -1;
  std::string pending_;
};

// A POST of body to the ingest path with the given extra header lines (each ending in CRLF).
std::string ingestRequest(std::string_view body, std::string_view key,
                          std::string_view extraHeaders = "");

}  // namespace qt::testing
