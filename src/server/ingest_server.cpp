#include "server/ingest_server.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

#include "server/dashboard.h"
#include "server/ingest_handler.h"
#include "server/line_log.h"

namespace qt::server {

struct IngestServer::Impl {
  ServeOptions options;
  // The line per request on standard error (none when quiet); kept while the transport that
  // logs into it lives.
  std::unique_ptr<LineLog> lines;
  ApiKeys keys;
  std::unique_ptr<EventStore> store;
  std::unique_ptr<Dashboard> dashboard;
  std::unique_ptr<TlsContext> tls;
  Router router;
  std::unique_ptr<HttpTransport> transport;
  std::atomic<int> port{0};

  void log(std::string_view line) const {
    if (!lines) return;
    // Fields of the event are the sender's text; keep terminal controls out of the log.
    std::string shown = fmt::format("quorlin-ingest: {}", line);
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    lines->add(shown);
  }
  void routes();
  HttpResponse ingest(const HttpRequest& req);
};

HttpResponse IngestServer::Impl::ingest(const HttpRequest& req) {
  IngestReply out = handleIngest(
      {req.header("X-API-Key"), req.header("X-Quorlin-Device-Pubkey"), req.Body}, keys, *store);
  log(out.LogLine);
  HttpResponse res;
  res.Status = out.Status;
  res.Body = std::move(out.Body);
  return res;
}

void IngestServer::Impl::routes() {
  router.add(Route{"GET", "/", RouteMatch::kExact,
                   [](const HttpRequest&) {
                     HttpResponse res;
                     res.Body = R"({"service":"quorlin-ingest"})";
                     return res;
                   },
                   nullptr});
  // An unknown key is answered before the body is read, so a sender without a key costs the
  // service a request head at most.
  auto admit = [this](const HttpRequest& head) -> std::optional<HttpResponse> {
    if (keys.contains(head.header("X-API-Key"))) return std::nullopt;
    log("401 unknown API key");
    return errorResponse(401, "unknown API key");
  };
  router.add(Route{"POST", std::string(kIngestPath), RouteMatch::kExact,
                   [this](const HttpRequest& req) { return ingest(req); }, admit});
  if (!dashboard) return;
  // The page and its API check the viewer key themselves.
  auto view = [this](const HttpRequest& req) { return dashboard->handle(req); };
  router.add(Route{"GET", "/dashboard", RouteMatch::kPrefix, view, nullptr});
  router.add(Route{"GET", "/api", RouteMatch::kPrefix, view, nullptr});
}

IngestServer::IngestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IngestServer::~IngestServer() = default;

Result<std::unique_ptr<IngestServer>> IngestServer::create(const ServeOptions& options,
                                                           ApiKeys keys) {
  if (keys.empty()) return Error(ErrorKind::kInvalidArgument, "no API keys configured");
  if (options.CertPath.empty() != options.KeyPath.empty()) {
    return Error(ErrorKind::kInvalidArgument, "--cert and --key must be given together");
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (!options.Quiet) impl->lines = std::make_unique<LineLog>(stderr);
  impl->keys = std::move(keys);
  QT_TRY_ASSIGN(impl->store, EventStore::open(options.DBPath));
  // The dashboard reads through a connection of its own, which cannot see an in-memory store.
  QT_TRY_ASSIGN(StoreLocation where, parseStoreLocation(options.DBPath));
  if (where.Kind == StoreLocation::Backend::kPostgres || where.Target != ":memory:") {
    QT_TRY_ASSIGN(impl->dashboard, Dashboard::open(where, options.ViewerKeys));
  } else if (!options.ViewerKeys.empty()) {
    return Error(ErrorKind::kInvalidArgument,
                 "the dashboard needs a stored database; start serve without viewer keys");
  }
  if (!options.CertPath.empty()) {
    QT_TRY_ASSIGN(impl->tls, TlsContext::load(options.CertPath, options.KeyPath));
  }
  impl->routes();
  TransportLimits limits = options.Limits;
  limits.MaxBodyBytes = options.MaxBodyBytes;
  Impl* self = impl.get();
  QT_TRY_ASSIGN(impl->transport,
                HttpTransport::create(limits, impl->router, impl->tls.get(),
                                      [self](std::string_view line) { self->log(line); }));
  return std::unique_ptr<IngestServer>(new IngestServer(std::move(impl)));
}

void IngestServer::addRoute(std::string method, std::string pathPrefix, RouteHandler handler) {
  impl_->router.add(Route{std::move(method), std::move(pathPrefix), RouteMatch::kPrefix,
                          std::move(handler), nullptr});
}

void IngestServer::addRoute(Route route) { impl_->router.add(std::move(route)); }

Result<int> IngestServer::bind() {
  const ServeOptions& o = impl_->options;
  auto port = impl_->transport->bind(o.Addr, o.Port);
  if (!port) {
    return wrap(fmt::format("cannot listen on {}:{}", o.Addr, o.Port), std::move(port.error()));
  }
  impl_->port = *port;
  return *port;
}

Status IngestServer::run() {
  if (impl_->port == 0) return Error(ErrorKind::kInvalidArgument, "server is not bound");
  Status result = impl_->transport->run();
  if (impl_->lines) impl_->lines->flush();  // before whatever the caller prints next
  return result;
}

void IngestServer::stop() { impl_->transport->stop(); }

std::string IngestServer::url() const {
  const char* scheme = impl_->options.CertPath.empty() ? "http" : "https";
  const std::string& a = impl_->options.Addr;
  bool v6 = a.find(':') != std::string::npos && a.front() != '[';
  return fmt::format("{}://{}{}{}:{}", scheme, v6 ? "[" : "", a, v6 ? "]" : "", impl_->port.load());
}

EventStore& IngestServer::store() { return *impl_->store; }

TransportStats IngestServer::stats() const { return impl_->transport->stats(); }

}  // namespace qt::server
