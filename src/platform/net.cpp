/*
 * Implements the non-blocking TCP layer. listenTCP turns a numeric host into a socket address,
 * then binds and listens. acceptConnection takes one connection at a time and records the peer's
 * numeric address. readSome and writeSome each make one read or send call and retry on EINTR.
 * pollItems turns PollItem requests into one poll call and copies the results back. WakePipe makes
 * a pipe whose write end wakes a poll waiting on its read end. The listening socket, accepted
 * connections and both pipe ends all pass through setNonBlocking.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qt::platform {
namespace {

// Only the non-blocking step can fail this call; the close-on-exec flag is set afterwards and its
// result is ignored.
Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return errnoError("set non-blocking", errno);
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return ok();
}

// A numeric address and port as a socket address; false when the text is no address.
bool socketAddress(const std::string& host, int port, sockaddr_storage& out, socklen_t& len) {
  // Zeroing first leaves the fields not set below (padding, IPv6 flow and scope) at zero for bind.
  std::memset(&out, 0, sizeof(out));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  // IPv4 is tried first; text such as "::1" fails it and falls through to IPv6.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// INET6_ADDRSTRLEN fits either form. An unknown family leaves the buffer zeroed, so an empty
// string comes back.
std::string numericAddress(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text,
                sizeof(text));
  } else if (addr.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text,
                sizeof(text));
  }
  return text;
}

}  // namespace

Result<UniqueFd> listenTCP(const std::string& host, int port, int backlog) {
  std::string bare = host.size() > 2 && host.front() == '[' && host.back() == ']'
                         ? host.substr(1, host.size() - 2)
                         : (host == "localhost" ? std::string("127.0.0.1") : host);
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!socketAddress(bare, port, addr, len)) {
    return Error(ErrorKind::kInvalidArgument, "not a numeric IP address: " + host);
  }
  UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM, 0));
  if (!fd.valid()) return errnoError("socket", errno);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return errnoError("bind", errno);
  }
  if (::listen(fd.get(), backlog) != 0) return errnoError("listen", errno);
  // With the listener non-blocking, accept in acceptConnection returns EAGAIN instead of waiting
  // when nothing is queued.
  QT_TRY(setNonBlocking(fd.get()));
  return fd;
}

// For a listener bound to port 0, this reads back the port the system chose. Every family other
// than IPv6 is read as IPv4.
Result<int> localPort(int fd) {
  sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return errnoError("getsockname", errno);
  }
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

Result<AcceptedConnection> acceptConnection(int listenFd) {
  sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  int fd = ::accept(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (fd < 0) {
    int err = errno;
    // Nothing waiting, or a peer that reset before we took it: not a failure of the listener.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
        err == EPROTO) {
      return AcceptedConnection{};
    }
    return errnoError("accept", err);
  }
  // out is built before the QT_TRY below, so the descriptor already belongs to out if that returns
  // early.
  AcceptedConnection out{UniqueFd(fd), numericAddress(addr)};
  QT_TRY(setNonBlocking(fd));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
#ifdef SO_NOSIGPIPE
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
  return out;
}

// A return of 0 is end of file, reported as kClosed; so is a call with size 0.
IoResult readSome(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n > 0) return {IoResult::State::kDone, static_cast<size_t>(n)};
    if (n == 0) return {IoResult::State::kClosed, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::State::kWouldBlock, 0};
    return {IoResult::State::kFailed, 0};
  }
}

// MSG_NOSIGNAL makes sending to a closed peer fail with an error instead of raising SIGPIPE. Where
// it is missing, the SO_NOSIGPIPE option set in acceptConnection does this.
IoResult writeSome(int fd, const char* data, size_t size) {
#ifdef MSG_NOSIGNAL
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;
#endif
  for (;;) {
    ssize_t n = ::send(fd, data, size, kFlags);
    // Bytes may be fewer than size; the caller sends the rest later.
    if (n >= 0) return {IoResult::State::kDone, static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::State::kWouldBlock, 0};
    return {IoResult::State::kFailed, 0};
  }
}

void shutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }

Status pollItems(std::vector<PollItem>& items, int timeoutMs) {
  std::vector<pollfd> fds(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    fds[i].fd = items[i].Fd;
    fds[i].events =
        static_cast<short>((items[i].WantRead ? POLLIN : 0) | (items[i].WantWrite ? POLLOUT : 0));
  }
  // A timeoutMs of -1 waits without limit; on timeout n is 0 and every revents is zero, so all
  // flags below are cleared.
  int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeoutMs);
  if (n < 0) {
    if (errno == EINTR) return ok();
    return errnoError("poll", errno);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    // An error, hang-up or invalid descriptor marks the item both readable and writable, so its
    // owner tries I/O and learns the failure from readSome or writeSome.
    bool broken = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    items[i].Readable = broken || (fds[i].revents & POLLIN) != 0;
    items[i].Writable = broken || (fds[i].revents & POLLOUT) != 0;
  }
  return ok();
}

// Both ends are non-blocking, so wake cannot stall on a full pipe and drain stops once the pipe is
// empty.
Result<WakePipe> WakePipe::create() {
  int fds[2];
  if (::pipe(fds) != 0) return errnoError("pipe", errno);
  WakePipe p;
  p.read_.reset(fds[0]);
  p.write_.reset(fds[1]);
  QT_TRY(setNonBlocking(fds[0]));
  QT_TRY(setNonBlocking(fds[1]));
  return p;
}

void WakePipe::wake() const {
  // The byte's value is never looked at; only the pipe becoming readable matters.
  char c = 1;
  // A full pipe already wakes the reader.
  (void)!::write(write_.get(), &c, 1);
}

void WakePipe::drain() const {
  char buf[256];
  // A short read has emptied the pipe: no second read to learn that it is empty. A wake after
  // this read makes the pipe readable again.
  while (::read(read_.get(), buf, sizeof(buf)) == static_cast<ssize_t>(sizeof(buf))) {
  }
}

int64_t monotonicMillis() {
  using namespace std::chrono;
  // The clock's starting point is arbitrary, so only differences between two readings mean
  // anything.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

size_t raiseOpenFileLimit() {
  rlimit lim{};
  // 1024 is returned when the limit cannot be read.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  rlim_t want = lim.rlim_max;
#ifdef OPEN_MAX
  if (want > OPEN_MAX) want = OPEN_MAX;  // macOS refuses more than this for the soft limit
#endif
  if (want > lim.rlim_cur) {
    rlimit raised{want, lim.rlim_max};
    // If raising fails, the old soft limit stays in lim and is returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = want;
  }
  // An unlimited soft limit is reported as 2^20 = 1048576.
  return lim.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(lim.rlim_cur);
}

}  // namespace qt::platform
