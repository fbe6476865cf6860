/*
 * Opens a plain TCP socket bound to a chosen loopback address, writes raw bytes, and reads HTTP
 * answers by polling against a deadline until answerSize sees a complete head plus body. Bytes
 * past one answer are kept in pending_ for the next readAnswer, and silent() treats them as
 * already heard.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace qt::testing {
namespace {

sockaddr_in loopback(const std::string& addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  return a;
}

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The size of the first whole answer (head and announced body) in text; 0 when incomplete.
size_t answerSize(const std::string& text) {
  size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t cl = text.find("Content-Length: ");
  // Content-Length is honoured only inside the head; without it the body counts as empty. For
  // example, a 38-byte head with Content-Length: 5 is whole once text holds 43 bytes.
  size_t length =
      cl == std::string::npos || cl > end ? 0 : std::strtoul(text.c_str() + cl + 16, nullptr, 10);
  return text.size() >= end + 4 + length ? end + 4 + length : 0;
}

}  // namespace

RawConnection::RawConnection(int port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  // Binding to port 0 on the given address makes the connection come from that address.
  sockaddr_in local = loopback(from, 0);
  sockaddr_in remote = loopback("127.0.0.1", port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and a short write loops on the
    // remainder.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RawConnection::readAnswer(int timeoutMs) {
  std::string out = std::move(pending_);
  pending_.clear();
  int64_t until = nowMs() + timeoutMs;
  char buf[4096];
  // The loop ends on a whole answer, the deadline, a poll timeout or error, or a close (recv 0),
  // and returns whatever was read.
  for (size_t size = answerSize(out); size == 0; size = answerSize(out)) {
    int64_t left = until - nowMs();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // Only the first answer is returned; two answers arriving in one read leave the second in
  // pending_.
  if (size_t size = answerSize(out); size > 0 && size < out.size()) {
    pending_ = out.substr(size);
    out.resize(size);
  }
  return out;
}

int RawConnection::statusOf(std::string_view answer) {
  // Needs at least the 12 bytes of the HTTP/1.1 prefix, a space and a three-digit code.
  if (answer.size() < 12 || answer.substr(0, 9) != "HTTP/1.1 ") return -1;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

bool RawConnection::silent() {
  pollfd p{fd_, POLLIN, 0};
  // Polls with zero timeout; an end of file also makes the socket readable, so a close counts as
  // not silent.
  return pending_.empty() && ::poll(&p, 1, 0) == 0;
}

bool RawConnection::closedWithin(int timeoutMs) {
  int64_t until = nowMs() + timeoutMs;
  char buf[4096];
  for (;;) {
    int64_t left = until - nowMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // The deadline or a poll failure counts as not closed; any data that arrives meanwhile is read
    // and discarded.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return true;  // end of file, or reset
  }
}

std::string ingestRequest(std::string_view body, std::string_view key,
                          std::string_view extraHeaders) {
  std::string out = "POST /v1/teams/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  out += "Content-Type: application/json\r\nX-API-Key: ";
  out += key;
  out += "\r\n";
  out += extraHeaders;
  // The length always matches the body as given, even when the body is empty.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace qt::testing
