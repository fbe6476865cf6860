// TCP sockets for the ingest service's own event loop: a listening socket, non-blocking
// connections with their peer address, readiness polling and a pipe that wakes the poller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "util/result.h"

namespace qt::platform {

// Binds and listens on host:port (a numeric IPv4 or IPv6 address; port 0 picks a free one).
// The socket is non-blocking.
Result<UniqueFd> listenTCP(const std::string& host, int port, int backlog);
// The local port a socket is bound to.
Result<int> localPort(int fd);

struct AcceptedConnection {
  UniqueFd Fd;           // invalid when no connection was waiting
  std::string PeerAddr;  // the peer's numeric address, without the port
};

// Takes one waiting connection, non-blocking with Nagle's algorithm off. An invalid Fd with
// no error when none is waiting (or the peer left before it was taken).
Result<AcceptedConnection> acceptConnection(int listenFd);

// The outcome of one non-blocking read or write.
struct IoResult {
  enum class State { kDone, kWouldBlock, kClosed, kFailed };
  State St = State::kDone;
  size_t Bytes = 0;
};
IoResult readSome(int fd, char* buf, size_t size);
IoResult writeSome(int fd, const char* data, size_t size);

// Ends the sending side of a connection (the peer reads end of file); reading goes on.
void shutdownWrite(int fd);

// One descriptor to wait on: ask for reading and/or writing; the answer says what is ready
// (an error or hang-up counts as both).
struct PollItem {
  int Fd = -1;
  bool WantRead = false;
  bool WantWrite = false;
  bool Readable = false;
  bool Writable = false;
};
// Waits until an item is ready or timeoutMs passes (-1: no limit). Interrupted waits return
// with nothing ready.
Status pollItems(std::vector<PollItem>& items, int timeoutMs);

// A self-pipe: wake() from any thread makes the read end readable until drain().
class WakePipe {
 public:
  static Result<WakePipe> create();
  int readFd() const { return read_.get(); }
  void wake() const;
  void drain() const;

 private:
  UniqueFd read_, write_;
};

// Milliseconds of a monotonic clock, for deadlines that wall-clock changes must not move.
int64_t monotonicMillis();

// Raises the soft limit on open descriptors to the hard limit and returns the new soft limit.
size_t raiseOpenFileLimit();

}  // namespace qt::platform
