#include "server/http_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/net.h"
#include "server/http_parser.h"

namespace qt::server {
namespace {

using platform::IoResult;
using State = IoResult::State;

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kMaxPollWaitMs = 1000;
// Closing with unread bytes makes the kernel reset the connection, and a reset can destroy
// the answer before the client reads it; so the rest of a refused body is read and dropped,
// for this long at most.
constexpr int kDrainMs = 2000;

enum class Phase {
  kIdle,      // waiting for the first byte of a request
  kHead,      // reading the request line and headers
  kBody,      // reading the body
  kHandling,  // a worker has the request; nothing is read meanwhile
  kWriting,   // sending the answer
  kDraining,  // answered before the body was read: taking in the rest before closing
  kClosed,    // to be removed
};

struct Connection {
  uint64_t Id = 0;
  platform::UniqueFd Fd;
  std::string Peer;
  std::unique_ptr<TlsSession> Tls;
  Phase Ph = Phase::kIdle;
  bool FirstRequest = true;
  int64_t Deadline = kNever;
  std::string In;      // bytes read and not used yet (head, body, a pipelined next request)
  size_t Scanned = 0;  // how much of In was searched for the end of the head
  std::string Out;
  size_t OutSent = 0;
  RequestHead Head;
  const Route* Target = nullptr;
  size_t Reserved = 0;  // body bytes counted against the shared budget
  bool CloseAfterWrite = false;
  bool DrainAfterWrite = false;
  bool CountedForPeer = true;  // in perClient; a connection only draining is not
};

struct Job {
  uint64_t ConnId = 0;
  const Route* Target = nullptr;
  HttpRequest Request;
  int DirectFd = -1;  // a plain connection with nothing else to send: the worker answers on it
  bool KeepAlive = true;
};

struct Done {
  uint64_t ConnId = 0;
  HttpResponse Response;
  // Answered by the worker (on a connection that stays open): what it could not send yet.
  bool Direct = false;
  std::string Unsent;
  bool Failed = false;
};

bool unsafeHeaderText(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

std::string serialize(const HttpResponse& r, bool close, bool headOnly) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n",
                                r.Status, reasonPhrase(r.Status), r.ContentType, r.Body.size());
  for (const auto& [k, v] : r.Headers) {
    // A handler's header never splits the answer.
    if (unsafeHeaderText(k) || unsafeHeaderText(v)) continue;
    out += fmt::format("{}: {}\r\n", k, v);
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!headOnly) out += r.Body;
  return out;
}

}  // namespace

struct HttpTransport::Impl {
  TransportLimits limits;
  const Router* router = nullptr;
  const TlsContext* tls = nullptr;
  Log log;
  platform::UniqueFd listener;
  platform::WakePipe wake;
  std::atomic<bool> stopRequested{false};

  // Loop thread only.
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> conns;
  std::unordered_map<std::string, size_t> perClient;
  size_t buffered = 0;
  uint64_t nextId = 1;
  int64_t acceptPausedUntil = 0;

  // Shared with the workers.
  std::mutex mu;
  std::condition_variable jobReady;
  std::deque<Job> jobs;
  std::deque<Done> done;
  bool workersStop = false;
  std::vector<std::thread> workers;

  std::atomic<uint64_t> accepted{0}, refused{0}, timedOut{0};
  std::atomic<size_t> open{0};

  void note(std::string_view line) const {
    if (log) log(line);
  }
  void startWorkers();
  void stopWorkers();
  void work();
  Done answerDirectly(Job& job, HttpResponse res);
  Status loop();
  void pollOnce();
  void acceptAll(int64_t now);
  void admitConnection(platform::AcceptedConnection a, int64_t now);
  void service(Connection& c, bool readable, bool writable);
  void pump(Connection& c);
  IoResult readInto(Connection& c, char* buf, size_t size);
  bool processInput(Connection& c);
  bool takeHead(Connection& c);
  void startBody(Connection& c);
  void dispatch(Connection& c);
  void answer(Connection& c, const HttpResponse& r, bool close);
  void flush(Connection& c);
  void drain(Connection& c);
  void finishAnswer(Connection& c);
  void collectDone();
  void answered(Connection& c, Done& d);
  void expire(int64_t now);
  void release(Connection& c);
  void uncountPeer(Connection& c);
  void sweep();
};

void HttpTransport::Impl::startWorkers() {
  size_t n = std::max<size_t>(1, limits.Workers);
  for (size_t i = 0; i < n; ++i) workers.emplace_back([this] { work(); });
}

void HttpTransport::Impl::stopWorkers() {
  {
    std::lock_guard lock(mu);
    workersStop = true;
  }
  jobReady.notify_all();
  for (auto& t : workers) t.join();
  workers.clear();
}

void HttpTransport::Impl::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu);
      jobReady.wait(lock, [&] { return workersStop || !jobs.empty(); });
      if (workersStop) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    HttpResponse res = job.Target->Handle(job.Request);
    Done d = job.DirectFd >= 0 ? answerDirectly(job, std::move(res))
                               : Done{job.ConnId, std::move(res), false, {}, false};
    {
      std::lock_guard lock(mu);
      done.push_back(std::move(d));
    }
    wake.wake();
  }
}

// Sends the answer from the worker, so that the client has it without waiting for the loop
// thread to wake; the loop thread leaves a connection being handled alone, and takes over
// whatever the socket would not take at once. An answer that ends the connection goes through
// the loop thread, which closes it before the client can read it: a client that reconnects at
// once must not find its old connection still counted against its limit.
Done HttpTransport::Impl::answerDirectly(Job& job, HttpResponse res) {
  if (!job.KeepAlive || stopRequested) return Done{job.ConnId, std::move(res), false, {}, false};
  std::string out = serialize(res, false, job.Request.Method == "HEAD");
  size_t sent = 0;
  Done d{job.ConnId, {}, true, {}, false};
  while (sent < out.size()) {
    IoResult r = platform::writeSome(job.DirectFd, out.data() + sent, out.size() - sent);
    if (r.St == State::kWouldBlock) break;
    if (r.St != State::kDone) {
      d.Failed = true;
      return d;
    }
    sent += r.Bytes;
  }
  d.Unsent = out.substr(sent);
  return d;
}

Status HttpTransport::Impl::loop() {
  startWorkers();
  while (!stopRequested) pollOnce();
  stopWorkers();
  conns.clear();
  return ok();
}

void HttpTransport::Impl::pollOnce() {
  int64_t now = platform::monotonicMillis();
  std::vector<platform::PollItem> items;
  std::vector<Connection*> order;
  items.reserve(conns.size() + 2);
  items.push_back({wake.readFd(), true, false, false, false});
  bool listening = now >= acceptPausedUntil;
  items.push_back({listening ? listener.get() : -1, listening, false, false, false});
  int64_t next = now + kMaxPollWaitMs;
  for (auto& [id, c] : conns) {
    bool reading = c->Ph == Phase::kIdle || c->Ph == Phase::kHead || c->Ph == Phase::kBody ||
                   c->Ph == Phase::kDraining;
    bool wantRead = reading || (c->Tls && c->Tls->wantsRead() && c->Ph != Phase::kHandling);
    bool wantWrite = !c->Out.empty() || (c->Tls && c->Tls->wantsWrite());
    // A connection waiting for its worker is not watched: a hang-up would wake poll() at once
    // and keep waking it until the answer is ready.
    int fd = wantRead || wantWrite ? c->Fd.get() : -1;
    items.push_back({fd, wantRead, wantWrite, false, false});
    order.push_back(c.get());
    next = std::min(next, c->Deadline);
  }
  int wait = static_cast<int>(std::clamp<int64_t>(next - now, 0, kMaxPollWaitMs));
  if (auto st = platform::pollItems(items, wait); !st) note("poll: " + st.error().message());
  if (items[0].Readable) wake.drain();
  collectDone();
  for (size_t i = 0; i < order.size(); ++i) {
    const auto& it = items[i + 2];
    if (it.Readable || it.Writable) service(*order[i], it.Readable, it.Writable);
  }
  now = platform::monotonicMillis();
  if (items[1].Readable) acceptAll(now);
  expire(now);
  sweep();
}

void HttpTransport::Impl::acceptAll(int64_t now) {
  // A bounded batch per turn, so a flood of connections cannot starve the open ones.
  for (int i = 0; i < 64; ++i) {
    auto a = platform::acceptConnection(listener.get());
    if (!a) {
      // Out of descriptors or similar: stop taking connections for a moment instead of
      // spinning on a listener that stays readable.
      note("accept: " + a.error().message());
      acceptPausedUntil = now + 100;
      return;
    }
    if (!a->Fd.valid()) return;
    admitConnection(std::move(*a), now);
  }
}

void HttpTransport::Impl::admitConnection(platform::AcceptedConnection a, int64_t now) {
  auto known = perClient.find(a.PeerAddr);
  size_t mine = known == perClient.end() ? 0 : known->second;
  if (conns.size() >= limits.MaxConnections || mine >= limits.MaxConnectionsPerClient) {
    ++refused;
    if (tls == nullptr) {
      std::string busy = serialize(errorResponse(503, "too many connections"), true, false);
      (void)platform::writeSome(a.Fd.get(), busy.data(), busy.size());
    }
    return;
  }
  auto c = std::make_unique<Connection>();
  c->Id = nextId++;
  c->Fd = std::move(a.Fd);
  c->Peer = std::move(a.PeerAddr);
  c->Deadline = now + limits.RequestTimeoutMs;
  if (tls != nullptr) {
    auto session = TlsSession::start(*tls, c->Fd.get());
    if (!session) return note(session.error().message());
    c->Tls = std::move(*session);
  }
  ++perClient[c->Peer];
  ++accepted;
  ++open;
  Connection& ref = *c;
  conns.emplace(c->Id, std::move(c));
  pump(ref);  // the request may already be waiting
}

void HttpTransport::Impl::service(Connection& c, bool readable, bool writable) {
  if (c.Ph == Phase::kClosed) return;
  if (!c.Out.empty() && (writable || readable)) flush(c);
  if (c.Ph == Phase::kIdle || c.Ph == Phase::kHead || c.Ph == Phase::kBody) pump(c);
  if (c.Ph == Phase::kDraining) drain(c);
}

void HttpTransport::Impl::drain(Connection& c) {
  char buf[kReadChunk];
  for (;;) {
    IoResult r = readInto(c, buf, sizeof(buf));
    if (r.St == State::kWouldBlock) return;
    if (r.St != State::kDone) {
      c.Ph = Phase::kClosed;
      return;
    }
  }
}

IoResult HttpTransport::Impl::readInto(Connection& c, char* buf, size_t size) {
  if (c.Tls) return c.Tls->read(buf, size);
  return platform::readSome(c.Fd.get(), buf, size);
}

// Reads while the connection is taking a request, until the socket has nothing more.
void HttpTransport::Impl::pump(Connection& c) {
  char buf[kReadChunk];
  while (processInput(c)) {
    size_t want = kReadChunk;
    if (c.Ph == Phase::kBody) want = std::min(want, c.Head.ContentLength - c.In.size());
    IoResult r = readInto(c, buf, want);
    if (r.St == State::kWouldBlock) return;
    if (r.St != State::kDone) {
      c.Ph = Phase::kClosed;
      return;
    }
    c.In.append(buf, r.Bytes);
  }
}

// Acts on the bytes read so far; true when more are needed.
bool HttpTransport::Impl::processInput(Connection& c) {
  if (c.Ph == Phase::kIdle) {
    // Blank lines before a request line are allowed and ignored.
    size_t skip = c.In.find_first_not_of("\r\n");
    c.In.erase(0, skip == std::string::npos ? c.In.size() : skip);
    if (c.In.empty()) return true;
    c.Ph = Phase::kHead;
    if (!c.FirstRequest) c.Deadline = platform::monotonicMillis() + limits.RequestTimeoutMs;
  }
  if (c.Ph == Phase::kHead && !takeHead(c)) return c.Ph == Phase::kHead;
  if (c.Ph != Phase::kBody) return false;
  if (c.In.size() < c.Head.ContentLength) return true;
  dispatch(c);
  return false;
}

// Parses the head once it is complete; false while it is not (or when it was refused).
bool HttpTransport::Impl::takeHead(Connection& c) {
  // Search only the new bytes (and the three before them), so a head sent a byte at a time
  // costs linear time.
  size_t from = c.Scanned > 3 ? c.Scanned - 3 : 0;
  c.Scanned = c.In.size();
  size_t end = c.In.find("\r\n\r\n", from);
  if (end == std::string::npos) {
    // Bare line feeds would end the head for a lenient reader: refuse rather than wait.
    if (c.In.find("\n\n", from) != std::string::npos ||
        c.In.find("\n\r\n", from) != std::string::npos) {
      note(fmt::format("400 malformed line ending from {}", c.Peer));
      answer(c, errorResponse(400, "malformed line ending"), true);
    } else if (c.In.size() > limits.MaxHeadBytes) {
      answer(c, errorResponse(431, "request head too large"), true);
    }
    return false;
  }
  if (end + 4 > limits.MaxHeadBytes) {
    answer(c, errorResponse(431, "request head too large"), true);
    return false;
  }
  auto parsed = parseRequestHead(std::string_view(c.In).substr(0, end + 2));
  c.In.erase(0, end + 4);
  c.Scanned = 0;
  if (auto* e = std::get_if<HeadError>(&parsed)) {
    note(fmt::format("{} {} from {}", e->Status, e->Reason, c.Peer));
    answer(c, errorResponse(e->Status, e->Reason), true);
    return false;
  }
  c.Head = std::move(std::get<RequestHead>(parsed));
  c.Head.Request.RemoteAddr = c.Peer;
  startBody(c);
  return c.Ph == Phase::kBody;
}

// Routes the request and decides, before any body byte is read, whether to take the body.
void HttpTransport::Impl::startBody(Connection& c) {
  const HttpRequest& req = c.Head.Request;
  // An answer given before the body is read leaves the body unread: close after it.
  bool unreadBody = c.Head.ContentLength > 0;
  bool methodAllowed = false;
  c.Target = router->find(req.Method, req.Path, methodAllowed);
  if (c.Target == nullptr) {
    int status = methodAllowed ? 405 : 404;
    return answer(c, errorResponse(status, methodAllowed ? "method not allowed" : "not found"),
                  unreadBody);
  }
  if (c.Target->Admit) {
    if (auto refusal = c.Target->Admit(req)) return answer(c, *refusal, unreadBody);
  }
  if (c.Head.ContentLength > limits.MaxBodyBytes) {
    // The tool takes only 400 and 422 as final; an event that can never fit is answered 400.
    note(fmt::format("400 body larger than the limit from {}", c.Peer));
    return answer(c, errorResponse(400, "body larger than the limit"), true);
  }
  if (buffered + c.Head.ContentLength > limits.MaxBufferedBodyBytes) {
    note(fmt::format("503 too many bodies in flight, refused {}", c.Peer));
    return answer(c, errorResponse(503, "busy, try again later"), true);
  }
  c.Reserved = c.Head.ContentLength;
  buffered += c.Reserved;
  c.In.reserve(c.Head.ContentLength);
  if (c.Head.ExpectContinue && c.In.size() < c.Head.ContentLength) {
    c.Out += "HTTP/1.1 100 Continue\r\n\r\n";
    flush(c);
  }
  c.Ph = Phase::kBody;
}

void HttpTransport::Impl::dispatch(Connection& c) {
  HttpRequest req = std::move(c.Head.Request);
  if (c.In.size() == c.Head.ContentLength) {
    req.Body = std::move(c.In);
    c.In.clear();
  } else {
    req.Body = c.In.substr(0, c.Head.ContentLength);
    c.In.erase(0, c.Head.ContentLength);
  }
  c.Ph = Phase::kHandling;
  c.Deadline = kNever;
  int direct = c.Tls == nullptr && c.Out.empty() ? c.Fd.get() : -1;
  {
    std::lock_guard lock(mu);
    jobs.push_back(Job{c.Id, c.Target, std::move(req), direct, c.Head.KeepAlive});
  }
  jobReady.notify_one();
}

void HttpTransport::Impl::answer(Connection& c, const HttpResponse& r, bool close) {
  bool closing = close || !c.Head.KeepAlive || stopRequested;
  c.Out += serialize(r, closing, c.Head.Request.Method == "HEAD");
  c.CloseAfterWrite = closing;
  // Answered from the head: the body, or part of it, may still be on its way.
  c.DrainAfterWrite = closing && c.Ph != Phase::kHandling;
  c.Ph = Phase::kWriting;
  c.Deadline = platform::monotonicMillis() + limits.WriteTimeoutMs;
  buffered -= c.Reserved;
  c.Reserved = 0;
  flush(c);
}

void HttpTransport::Impl::flush(Connection& c) {
  while (c.OutSent < c.Out.size()) {
    const char* p = c.Out.data() + c.OutSent;
    size_t n = c.Out.size() - c.OutSent;
    IoResult r = c.Tls ? c.Tls->write(p, n) : platform::writeSome(c.Fd.get(), p, n);
    if (r.St == State::kWouldBlock) return;
    if (r.St != State::kDone) {
      c.Ph = Phase::kClosed;
      return;
    }
    c.OutSent += r.Bytes;
  }
  c.Out.clear();
  c.OutSent = 0;
  if (c.Ph == Phase::kWriting) finishAnswer(c);
}

void HttpTransport::Impl::finishAnswer(Connection& c) {
  if (c.CloseAfterWrite && c.DrainAfterWrite) {
    // Answered: what is left is taking in the rest of a refused body before closing, for
    // kDrainMs at most. That no longer counts against its client, who may reconnect at once
    // (the total limit still counts it).
    uncountPeer(c);
    if (!c.Tls) platform::shutdownWrite(c.Fd.get());
    c.Ph = Phase::kDraining;
    c.Deadline = platform::monotonicMillis() + kDrainMs;
    return drain(c);
  }
  if (c.CloseAfterWrite) {
    c.Ph = Phase::kClosed;
    return;
  }
  c.Ph = Phase::kIdle;
  c.FirstRequest = false;
  c.Head = RequestHead{};
  c.Target = nullptr;
  c.Deadline = platform::monotonicMillis() + limits.IdleTimeoutMs;
  pump(c);  // a pipelined request, or TLS bytes already decrypted, would not wake poll()
}

void HttpTransport::Impl::collectDone() {
  std::deque<Done> ready;
  {
    std::lock_guard lock(mu);
    ready.swap(done);
  }
  for (auto& d : ready) {
    auto it = conns.find(d.ConnId);
    if (it == conns.end() || it->second->Ph != Phase::kHandling) continue;
    if (d.Direct)
      answered(*it->second, d);
    else
      answer(*it->second, d.Response, false);
  }
}

// The worker has sent the answer, or its beginning: the same steps as answer() from there.
void HttpTransport::Impl::answered(Connection& c, Done& d) {
  buffered -= c.Reserved;
  c.Reserved = 0;
  if (d.Failed) {
    c.Ph = Phase::kClosed;
    return;
  }
  c.Out = std::move(d.Unsent);
  c.OutSent = 0;
  c.CloseAfterWrite = false;
  c.DrainAfterWrite = false;
  c.Ph = Phase::kWriting;
  c.Deadline = platform::monotonicMillis() + limits.WriteTimeoutMs;
  flush(c);
}

void HttpTransport::Impl::expire(int64_t now) {
  for (auto& [id, c] : conns) {
    if (c->Ph == Phase::kClosed || c->Deadline > now) continue;
    if (c->Ph == Phase::kHead || c->Ph == Phase::kBody) {
      ++timedOut;
      note(fmt::format("408 request not complete in time from {}", c->Peer));
      if (!c->Tls || c->Tls->established()) {
        // One attempt only: a client too slow to send is not waited for to read.
        c->Out = serialize(errorResponse(408, "request not complete in time"), true, false);
        c->OutSent = 0;
        flush(*c);
      }
    } else if (c->Ph == Phase::kWriting) {
      ++timedOut;
    }
    c->Ph = Phase::kClosed;
  }
}

void HttpTransport::Impl::uncountPeer(Connection& c) {
  if (!c.CountedForPeer) return;
  c.CountedForPeer = false;
  auto it = perClient.find(c.Peer);
  if (it != perClient.end() && --it->second == 0) perClient.erase(it);
}

void HttpTransport::Impl::release(Connection& c) {
  buffered -= c.Reserved;
  c.Reserved = 0;
  uncountPeer(c);
  --open;
}

void HttpTransport::Impl::sweep() {
  for (auto it = conns.begin(); it != conns.end();) {
    if (it->second->Ph == Phase::kClosed) {
      release(*it->second);
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

HttpTransport::HttpTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpTransport::~HttpTransport() = default;

Result<std::unique_ptr<HttpTransport>> HttpTransport::create(const TransportLimits& limits,
                                                             const Router& router,
                                                             const TlsContext* tls, Log log) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  // Keep room for the database, the log and the wake pipe below the descriptor limit.
  size_t fds = platform::raiseOpenFileLimit();
  size_t room = fds > 128 ? fds - 64 : fds / 2;
  impl->limits.MaxConnections = std::min(limits.MaxConnections, room);
  impl->router = &router;
  impl->tls = tls;
  impl->log = std::move(log);
  QT_TRY_ASSIGN(impl->wake, platform::WakePipe::create());
  return std::unique_ptr<HttpTransport>(new HttpTransport(std::move(impl)));
}

Result<int> HttpTransport::bind(const std::string& host, int port) {
  QT_TRY_ASSIGN(impl_->listener, platform::listenTCP(host, port, 1024));
  return platform::localPort(impl_->listener.get());
}

Status HttpTransport::run() {
  if (!impl_->listener.valid()) return Error(ErrorKind::kInvalidArgument, "server is not bound");
  return impl_->loop();
}

void HttpTransport::stop() {
  impl_->stopRequested = true;
  impl_->wake.wake();
}

TransportStats HttpTransport::stats() const {
  return TransportStats{impl_->accepted, impl_->refused, impl_->timedOut, impl_->open};
}

}  // namespace qt::server
