/*
 * Finds the PostgreSQL server tools, makes a temporary cluster directory, and runs initdb and
 * pg_ctl in forked children, dropping to the user nobody when running as root. The server listens
 * on a loopback port and keeps its socket inside that directory. save() records a cluster in a
 * state file so another process can adopt it without owning it, and stopSaved() later shuts it
 * down. Only an owned cluster stops itself on destruction. sharedPgCluster makes one cluster per
 * process on first call and prefers adopting a saved one.
 */
#include "support/postgres_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "server/postgres.h"

namespace qt::testing {
namespace {

namespace fs = std::filesystem;

// A directory counts only when all three tools are in it.
bool hasTools(const fs::path& dir) {
  return fs::exists(dir / "initdb") && fs::exists(dir / "pg_ctl") && fs::exists(dir / "postgres");
}

// Binding to port 0 lets the kernel pick a port, which getsockname reads back; the socket is
// closed at once so the server can take the port, and 0 comes back when binding fails.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The server refuses to run as root: the cluster belongs to "nobody" then.
const passwd* runAsUser() { return ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr; }

// Runs a server tool (as the unprivileged user when root), output to the log; true on exit 0.
bool runTool(const std::string& program, const std::vector<std::string>& args,
             const std::string& log) {
  const passwd* user = runAsUser();
  // Built before the fork: a child of a threaded process may not allocate.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups go before setgid and setgid before setuid, since after setuid the child could no
    // longer change them; failing here exits with 126, which the parent sees as nonzero.
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 ||
                 ::setuid(user->pw_uid) != 0)) {
      ::_exit(126);
    }
    // Opened as the user the tool runs as, so that the server can write to it too.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // When the log cannot be opened, the tool keeps the inherited output.
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A failed fork or wait counts as failure, and so does a child exit of 126 or 127, like any
  // nonzero status.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string makeClusterDir() {
  std::string tmpl = (fs::temp_directory_path() / "qt-pg-XXXXXX").string();
  // mkdtemp fills in the trailing XXXXXX in place, so tmpl becomes the created path; an empty
  // result makes start() report an initdb failure.
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  if (const passwd* user = runAsUser()) {
    if (::chown(tmpl.c_str(), user->pw_uid, user->pw_gid) != 0) return "";
  }
  return tmpl;
}

// The end of a log, for a reason given after the directory is gone.
std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the last 600 bytes are kept; for example, a 2000-byte log yields bytes 1400 to 1999.
  return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

}  // namespace

std::string findPostgresBin() {
  if (const char* env = std::getenv("QT_PG_BIN"); env && hasTools(env)) return env;
  // Debian keeps the server tools in /usr/lib/postgresql/<version>/bin; take the newest.
  std::string best;
  int bestVersion = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    // atoi reads the leading digits of a name such as 16 and gives 0 when there are none, so the
    // highest-numbered directory with the tools wins.
    int version = std::atoi(entry.path().filename().c_str());
    if (version > bestVersion && hasTools(entry.path() / "bin")) {
      bestVersion = version;
      best = (entry.path() / "bin").string();
    }
  }
  if (!best.empty()) return best;
  // These are tried in order, and the first with all tools is taken.
  for (const char* dir : {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin"}) {
    if (hasTools(dir)) return dir;
  }
  return "";
}

std::unique_ptr<PgCluster> PgCluster::start(std::string* why, bool durable) {
  std::unique_ptr<PgCluster> c(new PgCluster());
  c->bin_ = findPostgresBin();
  if (c->bin_.empty()) {
    *why = "PostgreSQL server binaries (initdb, pg_ctl) not found; install postgresql";
    return nullptr;
  }
  // As root, the server tools must run as nobody, so a missing nobody user ends the attempt here.
  if (::geteuid() == 0 && runAsUser() == nullptr) {
    *why = "running as root and there is no user \"nobody\" to own the cluster";
    return nullptr;
  }
  c->dir_ = makeClusterDir();
  c->port_ = freeLoopbackPort();
  std::string data = c->dir_ + "/data", log = c->dir_ + "/log";
  if (c->dir_.empty() || !runTool(c->bin_ + "/initdb",
                                  {"-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                                   "--no-locale", "--no-sync"},
                                  log)) {
    *why = "initdb failed: " + tail(log);
    return nullptr;
  }
  // The server listens only on loopback at the chosen port and keeps its socket file inside the
  // cluster directory.
  std::string opts = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(c->port_) +
                     " -c unix_socket_directories=" + c->dir_ + " -c max_connections=200";
  // Without durability, fsync and full page writes are off, so a crash can lose data in this
  // throwaway cluster.
  if (!durable) opts += " -c fsync=off -c full_page_writes=off";
  // -w waits up to 60 seconds for the server to accept connections, so a true return means it is
  // ready.
  if (!runTool(c->bin_ + "/pg_ctl", {"-D", data, "-l", log, "-w", "-t", "60", "-o", opts, "start"},
               c->dir_ + "/ctl.log")) {
    *why = "pg_ctl start failed: " + tail(log);
    return nullptr;
  }
  return c;
}

std::unique_ptr<PgCluster> PgCluster::adopt(const std::string& stateFile) {
  std::ifstream in(stateFile);
  std::unique_ptr<PgCluster> c(new PgCluster());
  // The state file holds bin, dir and port separated by whitespace, in the order save() writes
  // them.
  if (!(in >> c->bin_ >> c->dir_ >> c->port_)) return nullptr;
  // Not owned, so destruction leaves the cluster running; if the postgres database does not accept
  // a connection, the cluster is not adopted.
  c->owned_ = false;
  if (!server::PgConnection::connect(c->uri("postgres"))) return nullptr;
  return c;
}

void PgCluster::stopSaved(const std::string& stateFile) {
  std::ifstream in(stateFile);
  PgCluster c;
  if (!(in >> c.bin_ >> c.dir_ >> c.port_)) return;
  c.stop();
  std::error_code ec;
  fs::remove(stateFile, ec);
}

bool PgCluster::save(const std::string& stateFile) {
  std::ofstream out(stateFile);
  out << bin_ << "\n" << dir_ << "\n" << port_ << "\n";
  // owned_ stays true when the write failed, so the cluster is still stopped on destruction
  // instead of being left running with no record.
  owned_ = !out.good();
  return !owned_;
}

PgCluster::~PgCluster() {
  if (owned_) stop();
}

void PgCluster::stop() {
  // An empty dir_ means already stopped or never started, which makes a second stop do nothing.
  if (dir_.empty()) return;
  (void)runTool(bin_ + "/pg_ctl", {"-D", dir_ + "/data", "-m", "immediate", "-w", "stop"},
                "/dev/null");
  std::error_code ec;
  // Immediate mode aborts without a checkpoint, and the data directory is removed right after.
  fs::remove_all(dir_, ec);
  dir_.clear();
}

std::string PgCluster::uri(const std::string& database) const {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PgCluster::createDatabase() {
  static std::atomic<int> counter{0};
  // The process id plus a counter shared across the process keeps names distinct between processes
  // using one cluster, e.g. qt_4242_1 then qt_4242_2.
  std::string name = "qt_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  auto admin = server::PgConnection::connect(uri("postgres"));
  // An empty string means the connection or the CREATE DATABASE failed.
  if (!admin || !admin->exec("CREATE DATABASE " + name)) return "";
  return uri(name);
}

PgCluster* sharedPgCluster(std::string* why) {
  static std::string reason;
  // The static is initialized once, on the first call; later calls return the same cluster, or
  // null with the same reason, and an owned cluster is stopped by its destructor at exit.
  static std::unique_ptr<PgCluster> cluster = [] {
    if (const char* state = std::getenv("QT_PG_STATE")) {
      if (auto adopted = PgCluster::adopt(state)) return adopted;
    }
    return PgCluster::start(&reason);
  }();
  if (!cluster) *why = reason;
  return cluster.get();
}

}  // namespace qt::testing
