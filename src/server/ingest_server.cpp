#include "server/ingest_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "server/dashboard.h"
#include "server/ingest_handler.h"

namespace qt::server {

struct IngestServer::Impl {
  ServeOptions options;
  ApiKeys keys;
  std::unique_ptr<EventStore> store;
  std::unique_ptr<Dashboard> dashboard;
  std::unique_ptr<httplib::Server> http;
  std::atomic<int> port{0};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> runEntered{false};
  std::atomic<bool> runFinished{false};

  void log(std::string_view line) const {
    if (options.Quiet) return;
    // Fields of the event are the sender's text; keep terminal controls out of the log.
    std::string shown(line);
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    fmt::print(stderr, "quorlin-ingest: {}\n", shown);
  }
  void routes();
  void dashboardRoutes();
};

namespace {

constexpr size_t kWorkerThreads = 48;

void reply(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// The transport's request in the service's own terms: path and query as sent.
HttpRequest toHttpRequest(const httplib::Request& req) {
  HttpRequest out;
  out.Method = req.method;
  std::string_view target = req.target;
  size_t q = target.find('?');
  out.Path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.Query = std::string(target.substr(q + 1));
  for (const auto& [name, value] : req.headers) out.Headers.emplace_back(name, value);
  out.Body = req.body;
  out.RemoteAddr = req.remote_addr;
  return out;
}

void fromHttpResponse(HttpResponse in, httplib::Response& res) {
  res.status = in.Status;
  for (auto& [name, value] : in.Headers) res.set_header(name, value);
  res.set_content(std::move(in.Body), in.ContentType);
}

Result<std::unique_ptr<httplib::Server>> makeHTTP(const ServeOptions& options) {
  if (options.CertPath.empty() != options.KeyPath.empty()) {
    return Error(ErrorKind::kInvalidArgument, "--cert and --key must be given together");
  }
  if (options.CertPath.empty()) return std::make_unique<httplib::Server>();
  auto https =
      std::make_unique<httplib::SSLServer>(options.CertPath.c_str(), options.KeyPath.c_str());
  if (!https->is_valid()) {
    return Error(ErrorKind::kInvalidArgument, "cannot load TLS certificate " + options.CertPath +
                                                  " with key " + options.KeyPath);
  }
  return std::unique_ptr<httplib::Server>(std::move(https));
}

}  // namespace

void IngestServer::Impl::routes() {
  http->Get("/", [](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, R"({"service":"quorlin-ingest"})");
  });
  http->Post(std::string(kIngestPath), [this](const httplib::Request& req, httplib::Response& res) {
    std::string apiKey = req.get_header_value("X-API-Key");
    std::string pubKey = req.get_header_value("X-Quorlin-Device-Pubkey");
    IngestReply out = handleIngest({apiKey, pubKey, req.body}, keys, *store);
    log(out.LogLine);
    reply(res, out.Status, out.Body);
  });
  dashboardRoutes();
  // The HTTP layer refuses an oversized body with 413 before any handler runs; the tool treats
  // only 400 and 422 as final, so an event that can never fit is answered 400.
  httplib::Server::HandlerWithResponse onError = [this](const httplib::Request&,
                                                        httplib::Response& res) {
    if (res.status != 413) return httplib::Server::HandlerResponse::Unhandled;
    log("400 body larger than the limit");
    reply(res, 400, R"({"error":"body larger than the limit"})");
    return httplib::Server::HandlerResponse::Handled;
  };
  http->set_error_handler(std::move(onError));
}

void IngestServer::Impl::dashboardRoutes() {
  if (!dashboard) return;
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    fromHttpResponse(dashboard->handle(toHttpRequest(req)), res);
  };
  http->Get(R"(/dashboard(/.*)?)", serve);
  http->Get(R"(/api/.*)", serve);
}

IngestServer::IngestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IngestServer::~IngestServer() = default;

Result<std::unique_ptr<IngestServer>> IngestServer::create(const ServeOptions& options,
                                                           ApiKeys keys) {
  if (keys.empty()) return Error(ErrorKind::kInvalidArgument, "no API keys configured");
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->keys = std::move(keys);
  QT_TRY_ASSIGN(impl->store, EventStore::open(options.DBPath));
  QT_TRY_ASSIGN(impl->http, makeHTTP(options));
  // The dashboard reads through a connection of its own, which cannot see an in-memory store.
  QT_TRY_ASSIGN(StoreLocation where, parseStoreLocation(options.DBPath));
  if (where.Kind == StoreLocation::Backend::kPostgres || where.Target != ":memory:") {
    QT_TRY_ASSIGN(impl->dashboard, Dashboard::open(where, options.ViewerKeys));
  } else if (!options.ViewerKeys.empty()) {
    return Error(ErrorKind::kInvalidArgument,
                 "the dashboard needs a stored database; start serve without viewer keys");
  }
  impl->http->set_payload_max_length(options.MaxBodyBytes);
  // Each sender keeps one connection open for its whole run; answers go out in several small
  // writes, which Nagle's algorithm would hold back for the peer's delayed acknowledgement.
  impl->http->set_keep_alive_max_count(100000);
  impl->http->set_tcp_nodelay(true);
  // A kept-alive connection holds a worker while it idles; every device keeps up to three
  // (two watchers and the shared client), so a small team needs more than the default eight.
  impl->http->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  impl->routes();
  return std::unique_ptr<IngestServer>(new IngestServer(std::move(impl)));
}

Result<int> IngestServer::bind() {
  const ServeOptions& o = impl_->options;
  int port = o.Port == 0 ? impl_->http->bind_to_any_port(o.Addr)
                         : (impl_->http->bind_to_port(o.Addr, o.Port) ? o.Port : -1);
  if (port < 0) {
    return Error(ErrorKind::kIo, fmt::format("cannot listen on {}:{}", o.Addr, o.Port));
  }
  impl_->port = port;
  return port;
}

Status IngestServer::run() {
  if (impl_->port == 0) return Error(ErrorKind::kInvalidArgument, "server is not bound");
  // Entered before the stop flag is read, and stop() sets its flag before reading this one:
  // whichever comes second sees the other, so a stop is never lost.
  impl_->runEntered = true;
  bool served = impl_->stopRequested || impl_->http->listen_after_bind();
  impl_->runFinished = true;
  if (!served && !impl_->stopRequested) return Error(ErrorKind::kIo, "server stopped unexpectedly");
  return ok();
}

void IngestServer::stop() {
  impl_->stopRequested = true;
  if (!impl_->runEntered) return;
  // The listener ignores a stop that comes before its loop has started.
  while (!impl_->http->is_running() && !impl_->runFinished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->http->stop();
}

std::string IngestServer::url() const {
  const char* scheme = impl_->options.CertPath.empty() ? "http" : "https";
  return fmt::format("{}://{}:{}", scheme, impl_->options.Addr, impl_->port.load());
}

EventStore& IngestServer::store() { return *impl_->store; }

}  // namespace qt::server
