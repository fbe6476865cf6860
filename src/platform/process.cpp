#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/fs.h"

extern char** environ;

namespace qt::platform {

namespace {

// Owns a posix_spawn_file_actions_t.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// Owns a posix_spawnattr_t.
struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// A pipe whose both ends are closed on exec, so that a child another thread starts meanwhile
// inherits neither (an inherited write end would delay our end-of-file until that child ends).
// Where pipe2 is missing the flags follow at once, which leaves a short window.
Status makeCloexecPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
#else
  if (::pipe(fds) != 0) return errnoError("pipe", errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  ::fcntl(readEnd.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(writeEnd.get(), F_SETFD, FD_CLOEXEC);
#endif
  return ok();
}

}  // namespace

namespace {

Result<CommandOutput> spawnAndRead(const std::vector<std::string>& argv, bool withErrors) {
  if (argv.empty()) return Error(ErrorKind::kInvalidArgument, "run command: empty argument list");
  UniqueFd readEnd;
  UniqueFd writeEnd;
  QT_TRY(makeCloexecPipe(readEnd, writeEnd));

  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, writeEnd.get(), 1);
  if (withErrors) {
    posix_spawn_file_actions_adddup2(&actions.fa, writeEnd.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclose(&actions.fa, writeEnd.get());

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The interrupt is blocked in our threads (the signal thread waits for it); children start
  // with no signal blocked so that they react to it as usual.
  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK);

  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions.fa, &attr.a, args.data(), environ);
  writeEnd.reset();
  if (rc != 0) return errnoError("run " + argv[0], rc);

  CommandOutput result;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errnoError("wait " + argv[0], errno);
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitStatus = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace

Result<CommandOutput> runCommand(const std::vector<std::string>& argv) {
  return spawnAndRead(argv, false);
}

Result<CommandOutput> runCommandWithErrors(const std::vector<std::string>& argv) {
  return spawnAndRead(argv, true);
}

namespace {

std::atomic<int> gPid{0};  // 0: not known (yet, or again in a forked child)

}  // namespace

// Asked on every append to the buffer, so it is remembered; a forked child forgets it.
int currentPid() {
  int pid = gPid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const bool forgetInChild =
      ::pthread_atfork(nullptr, nullptr, [] { gPid.store(0, std::memory_order_relaxed); }) == 0;
  pid = static_cast<int>(::getpid());
  if (forgetInChild) gPid.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace qt::platform
