/*
 * Runs a child with stdin from /dev/null and stdout and stderr joined into one pipe, and copies
 * its output into a size-capped log that rotates into numbered files. runLogged installs handlers
 * that turn SIGTERM, SIGHUP or SIGINT into a SIGINT for the child, spawns the child, drains the
 * pipe until it closes, then reaps the child. The handler and runLogged share two sig_atomic_t
 * globals: the child id and a stop flag.
 */
#include "platform/log_writer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace qt::platform {

Result<RotatingLog> RotatingLog::open(std::string path, int64_t maxBytes, int keep) {
  if (maxBytes <= 0 || keep < 1) {
    return Error(ErrorKind::kInvalidArgument,
                 "rotating log: limit and file count must be positive");
  }
  RotatingLog log(std::move(path), maxBytes, keep);
  QT_TRY(log.reopen());
  return log;
}

Status RotatingLog::reopen() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open log " + path_, errno);
  fd_.reset(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errnoError("stat log " + path_, errno);
  // The size comes from fstat, so reopening an existing log in append mode goes on counting its
  // earlier bytes.
  size_ = static_cast<int64_t>(st.st_size);
  return ok();
}

Status RotatingLog::rotate() {
  // Moves the oldest file first so nothing is overwritten before it has moved. With keep 3, .2
  // becomes .3, then .1 becomes .2, then the live file becomes .1. ENOENT skips any gaps.
  for (int i = keep_ - 1; i >= 1; --i) {
    std::string from = path_ + "." + std::to_string(i);
    std::string to = path_ + "." + std::to_string(i + 1);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return errnoError("rotate " + from, errno);
    }
  }
  std::string first = path_ + ".1";
  if (::rename(path_.c_str(), first.c_str()) != 0 && errno != ENOENT) {
    return errnoError("rotate " + path_, errno);
  }
  return reopen();
}

Status RotatingLog::write(std::string_view data) {
  if (data.empty()) return ok();
  // An empty log never rotates, so a single write larger than maxBytes goes into a fresh file
  // instead of rotating each time. Example: with limit 100 and size 90, a 20-byte write rotates
  // first and leaves size 20.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > maxBytes_) QT_TRY(rotate());
  QT_TRY(writeAll(fd_.get(), data));
  size_ += static_cast<int64_t>(data.size());
  return ok();
}

namespace {

volatile sig_atomic_t gChildPid = 0;
volatile sig_atomic_t gStopRequested = 0;

extern "C" void forwardStop(int) {
  gStopRequested = 1;
  // Each stop signal becomes SIGINT for the child; the flag covers a signal that arrives before
  // the child's id is known.
  if (gChildPid > 0) ::kill(static_cast<pid_t>(gChildPid), SIGINT);
}

constexpr int kForwarded[] = {SIGTERM, SIGHUP, SIGINT};

// Installs the forwarding handler for the stop signals and restores the previous handlers.
class StopForwarding {
 public:
  StopForwarding() {
    gChildPid = 0;
    gStopRequested = 0;
    struct sigaction sa = {};
    sa.sa_handler = forwardStop;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kForwarded); ++i) ::sigaction(kForwarded[i], &sa, &old_[i]);
  }
  ~StopForwarding() {
    for (size_t i = 0; i < std::size(kForwarded); ++i)
      ::sigaction(kForwarded[i], &old_[i], nullptr);
    gChildPid = 0;
  }
  StopForwarding(const StopForwarding&) = delete;
  StopForwarding& operator=(const StopForwarding&) = delete;

 private:
  struct sigaction old_[std::size(kForwarded)] = {};
};

// Owns the spawn attributes and file actions of one child.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup(int outFd) {
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, outFd, 2);
    // After the dup2 calls, the child closes the original outFd, so its only copies of the write
    // end are stdout and stderr.
    posix_spawn_file_actions_addclose(&fa, outFd);
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : kForwarded) sigaddset(&defaults, s);
    // The child starts with no blocked signals and default actions for the three stop signals, so
    // the forwarded SIGINT can end it.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Copies the pipe into the log until every writer has closed it. Log write failures are
// skipped: the child must never block on a full pipe.
void drainInto(int fd, RotatingLog& log) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    (void)log.write(std::string_view(buf, static_cast<size_t>(n)));
  }
}

// Waits for the child to end; the stop handler forgets it before it is reaped, so that a late
// signal can never reach a process that reuses its id.
Result<int> waitForChild(pid_t pid, const std::string& name) {
  siginfo_t info;
  // WNOWAIT waits without reaping, so the id stays reserved while gChildPid is cleared; only then
  // does waitpid free it.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return errnoError("wait " + name, errno);
  }
  gChildPid = 0;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errnoError("wait " + name, errno);
  }
  // Death by a signal maps to 128 plus the signal number; for example SIGINT (2) gives 130.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

Result<int> runLogged(const std::vector<std::string>& argv, RotatingLog& log) {
  if (argv.empty()) return Error(ErrorKind::kInvalidArgument, "run logged: empty argument list");
  int fds[2];
  if (::pipe(fds) != 0) return errnoError("pipe", errno);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  ::fcntl(readEnd.get(), F_SETFD, FD_CLOEXEC);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Forwarding is installed before the spawn, so a stop signal that arrives before gChildPid is
  // set is kept in gStopRequested.
  StopForwarding forwarding;
  SpawnSetup setup(writeEnd.get());
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &setup.fa, &setup.attr, args.data(), environ);
  // The parent drops its write end, so the pipe reaches end-of-file once the child's copies close;
  // until then drainInto keeps reading.
  writeEnd.reset();
  if (rc != 0) return errnoError("run " + argv[0], rc);
  gChildPid = static_cast<sig_atomic_t>(pid);
  if (gStopRequested) ::kill(pid, SIGINT);  // asked to stop before the child existed

  drainInto(readEnd.get(), log);
  return waitForChild(pid, argv[0]);
}

}  // namespace qt::platform
