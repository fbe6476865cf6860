/*
 * Parses the quorlin-ingest command line and runs its commands. ingestMain picks serve, report or
 * version from the first argument, and each runner parses its own flags. Every error passes
 * through fail, which prints it and returns exit status 2 for invalid arguments or 1 otherwise.
 * Serving reads flags into ServeOptions and ApiKeys, prepares the database directory and binds the
 * server. It then runs the server while a second thread waits on a queue for either a stop signal
 * or the server's own end.
 */
#include "server/commands.h"

#include <fmt/format.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <thread>

#include "platform/fs.h"
#include "platform/signals.h"
#include "server/flags.h"
#include "server/report.h"
#include "util/version.h"

namespace qt::server {
namespace {

constexpr const char* kUsage =
    "usage: quorlin-ingest <command> [flags]\n"
    "\n"
    "commands:\n"
    "  serve    run the local ingest service until interrupted\n"
    "  report   sum up the events stored in a database\n"
    "  version  print the version\n"
    "\n"
    "Run `quorlin-ingest <command> --help` for the flags of a command.\n";

constexpr const char* kDBHelp =
    "the store: a SQLite file (PATH or sqlite:PATH) or a PostgreSQL database "
    "(postgres://user@host:port/dbname); default quorlin-ingest.db";

Error usageError(std::string message) {
  return Error(ErrorKind::kInvalidArgument, std::move(message));
}

// Accepts only text that from_chars consumes entirely and that lies within lo..hi. For the port,
// "8080x" fails on leftover text, "70000" fails the range, and a value too large for T makes
// from_chars itself fail.
template <typename T>
Result<T> parseNumber(std::string_view flag, std::string_view text, T lo, T hi) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi) {
    return usageError(fmt::format("invalid value \"{}\" for flag -{}", text, flag));
  }
  return value;
}

int fail(std::string_view command, const Error& e) {
  // A help request comes back as an error carrying the usage text.
  if (e.message().rfind("usage:", 0) == 0) {
    fmt::print(stderr, "{}", e.message());
  } else {
    fmt::print(stderr, "quorlin-ingest {}: {}\n", command, e.message());
  }
  // Exit status 2 marks a bad invocation (invalid flags, values or keys); 1 marks any other
  // failure.
  return e.is(ErrorKind::kInvalidArgument) ? 2 : 1;
}

// Stops the server once SIGINT or SIGTERM arrives; a 0 in the queue means the server ended
// by itself and nothing is left to stop.
void watchStopSignals(IngestServer& server, platform::BlockingQueue<int>& stops) {
  // Blocks until the interrupt registration or serve puts a value into the queue.
  if (stops.pop() != 0) server.stop();
}

// A SQLite file's directory is made when missing; a database server needs nothing here.
Status prepareDatabaseDir(const StoreLocation& where) {
  if (where.Kind != StoreLocation::Backend::kSqlite) return ok();
  std::string dir = platform::dirName(where.Target);
  // A bare file name yields an empty or "." directory, which already exists, so nothing is
  // created.
  if (dir.empty() || dir == ".") return ok();
  return platform::makeDirs(dir, 0755);
}

Status serve(const ServeOptions& options, ApiKeys keys) {
  // Before any thread starts, so every thread inherits the blocked signals. An interrupt
  // ignored from the start (a background job of a script) stays ignored, as shells expect;
  // SIGTERM still stops the service.
  platform::startInterruptHandling({.Terminate = true, .KeepIgnoredInterrupt = true});
  // A client that hangs up mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  QT_TRY_ASSIGN(StoreLocation where, parseStoreLocation(options.DBPath));
  QT_TRY(prepareDatabaseDir(where));
  QT_TRY_ASSIGN(auto server, IngestServer::create(options, std::move(keys)));
  QT_TRY(server->bind());
  fmt::print("quorlin-ingest: listening on {} (database {})\n", server->url(), where.display());
  if (!options.ViewerKeys.empty())
    fmt::print("quorlin-ingest: dashboard at {}/dashboard/\n", server->url());
  // Flushed so that the listening line reaches a pipe or log before the server starts waiting.
  std::fflush(stdout);
  platform::BlockingQueue<int> stops(2);
  // Registered before the stopper thread starts and kept until serve returns, so a signal that
  // arrives while the server runs is queued for watchStopSignals.
  platform::InterruptRegistration registration(stops);
  std::thread stopper(watchStopSignals, std::ref(*server), std::ref(stops));
  Status result = server->run();
  // Wakes the stopper when the server ended without a signal. Joining before server goes out of
  // scope keeps the thread from touching a destroyed server or queue.
  stops.put(0);
  stopper.join();
  if (!options.Quiet) fmt::print(stderr, "quorlin-ingest: stopped\n");
  return result;
}

}  // namespace

Status parseServeArgs(const std::vector<std::string>& args, ServeOptions& options, ApiKeys& keys) {
  // Numeric flags are read as text pre-filled with the current defaults, so the help texts below
  // can show those defaults. parseNumber checks each value once parsing is done.
  std::string port = std::to_string(options.Port);
  std::string maxBody = std::to_string(options.MaxBodyBytes);
  TransportLimits& lim = options.Limits;
  std::string maxConns = std::to_string(lim.MaxConnections);
  std::string maxClientConns = std::to_string(lim.MaxConnectionsPerClient);
  // The limits hold milliseconds but the flags take seconds; integer division drops any part of a
  // second, so 30500 ms shows and reparses as 30 seconds.
  std::string requestTimeout = std::to_string(lim.RequestTimeoutMs / 1000);
  std::string idleTimeout = std::to_string(lim.IdleTimeoutMs / 1000);
  std::string keysFile;
  std::vector<std::string> apiKeys;
  std::string viewerKeysFile;
  std::vector<std::string> viewerKeys;
  FlagSet flags("serve");
  flags.text("addr", &options.Addr, "address to listen on (default 127.0.0.1)");
  flags.text("port", &port, "port to listen on; 0 picks a free one (default 8787)");
  flags.text("db", &options.DBPath, kDBHelp);
  flags.text("keys-file", &keysFile, "file of accepted developer keys, one per line");
  flags.list("api-key", &apiKeys, "an accepted developer key (repeatable)");
  flags.list("viewer-key", &viewerKeys, "a key that may read the dashboard (repeatable)");
  flags.text("viewer-keys-file", &viewerKeysFile, "file of dashboard viewer keys, one per line");
  flags.text("cert", &options.CertPath, "TLS certificate (PEM); serve HTTPS with --key");
  flags.text("key", &options.KeyPath, "TLS private key (PEM)");
  flags.text("max-body", &maxBody,
             fmt::format("largest accepted request body in bytes (default {})", maxBody));
  flags.text("max-connections", &maxConns,
             fmt::format("connections open at once, all clients together (default {})", maxConns));
  flags.text("max-client-connections", &maxClientConns,
             fmt::format("connections open at once from one address (default {})", maxClientConns));
  flags.text(
      "request-timeout", &requestTimeout,
      fmt::format("seconds a client has to send a whole request (default {})", requestTimeout));
  flags.text("idle-timeout", &idleTimeout,
             fmt::format("seconds a kept-alive connection may wait for its next request "
                         "(default {})",
                         idleTimeout));
  flags.toggle("quiet", &options.Quiet, "no line per request on standard error");
  QT_TRY(flags.parse(args));
  QT_TRY_ASSIGN(options.Port, parseNumber<int>("port", port, 0, 65535));
  // Bodies may range from 1 byte to 1 GiB (1 << 30).
  QT_TRY_ASSIGN(options.MaxBodyBytes, parseNumber<size_t>("max-body", maxBody, 1, size_t{1} << 30));
  QT_TRY_ASSIGN(lim.MaxConnections, parseNumber<size_t>("max-connections", maxConns, 1, 1000000));
  QT_TRY_ASSIGN(lim.MaxConnectionsPerClient,
                parseNumber<size_t>("max-client-connections", maxClientConns, 1, 1000000));
  QT_TRY_ASSIGN(int requestSeconds, parseNumber<int>("request-timeout", requestTimeout, 1, 3600));
  QT_TRY_ASSIGN(int idleSeconds, parseNumber<int>("idle-timeout", idleTimeout, 1, 86400));
  // The upper bounds keep these products within int: 3600 s gives 3,600,000 ms and 86400 s gives
  // 86,400,000 ms.
  lim.RequestTimeoutMs = requestSeconds * 1000;
  lim.IdleTimeoutMs = idleSeconds * 1000;
  // An unreadable keys file or an empty --api-key stops parsing with that error. Keys added before
  // it stay in keys, but runServe then ends anyway.
  if (!keysFile.empty()) QT_TRY(keys.addFile(keysFile));
  for (const auto& k : apiKeys) QT_TRY(keys.add(k));
  // The check comes after both sources, so either a keys file or --api-key alone is enough.
  if (keys.empty()) return usageError("no API keys: pass --api-key KEY or --keys-file FILE");
  // Viewer keys are optional; with none, serve prints no dashboard address.
  if (!viewerKeysFile.empty()) QT_TRY(options.ViewerKeys.addFile(viewerKeysFile));
  for (const auto& k : viewerKeys) QT_TRY(options.ViewerKeys.add(k));
  // A developer key is handed to every developer; it must not also open the team's view.
  if (options.ViewerKeys.sharesKeyWith(keys)) {
    return usageError("a viewer key must differ from every developer key");
  }
  return ok();
}

int runServe(const std::vector<std::string>& args) {
  ServeOptions options;
  ApiKeys keys;
  if (auto st = parseServeArgs(args, options, keys); !st) return fail("serve", st.error());
  if (auto st = serve(options, std::move(keys)); !st) return fail("serve", st.error());
  return 0;
}

namespace {

Result<std::string> report(const std::string& dbPath, bool asJSON) {
  QT_TRY_ASSIGN(StoreLocation where, parseStoreLocation(dbPath));
  // A missing SQLite file is reported as not found before any open is tried; for PostgreSQL, the
  // open itself reports problems.
  if (where.Kind == StoreLocation::Backend::kSqlite && !platform::pathExists(where.Target)) {
    return Error(ErrorKind::kNotFound, "no database at " + where.Target);
  }
  // Opened from the original text, not from where, which serves only the check above and the
  // report's label.
  QT_TRY_ASSIGN(auto store, EventStore::openReadOnly(dbPath));
  QT_TRY_ASSIGN(Report r, buildReport(*store, where.display()));
  if (asJSON) return renderReportJSON(r);
  return renderReportText(r);
}

}  // namespace

int runReport(const std::vector<std::string>& args) {
  std::string dbPath = "quorlin-ingest.db";
  bool asJSON = false;
  FlagSet flags("report");
  flags.text("db", &dbPath, kDBHelp);
  flags.toggle("json", &asJSON, "print JSON instead of text");
  if (auto rest = flags.parse(args); !rest) return fail("report", rest.error());
  auto text = report(dbPath, asJSON);
  if (!text) return fail("report", text.error());
  fmt::print("{}", *text);
  return 0;
}

int ingestMain(const std::vector<std::string>& args) {
  // args holds the command line without the program name; the command word is removed and the rest
  // goes to its runner.
  std::string command = args.empty() ? "" : args[0];
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (command == "serve") return runServe(rest);
  if (command == "report") return runReport(rest);
  if (command == "version") {
    fmt::print("quorlin-ingest {}\n", kVersion);
    return 0;
  }
  if (command == "help" || command == "-h" || command == "--help") {
    fmt::print("{}", kUsage);
    return 0;
  }
  // With no command only the usage is printed; an unknown command is named first. Both cases exit
  // with 2.
  fmt::print(stderr, "{}",
             command.empty() ? kUsage : "unknown command: " + command + "\n" + kUsage);
  return 2;
}

}  // namespace qt::server
