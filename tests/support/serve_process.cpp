/*
 * Runs the binary's serve command on port 0 with its standard output and error merged into one
 * file in its own TempDir, then polls that file's first line every 50 ms until the listening
 * banner gives the port or the child exits. stop sends SIGTERM and reaps the child; the destructor
 * calls it, so a live process is always ended.
 */
#include "support/serve_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace qt::testing {
namespace {

constexpr const char* kListening = "quorlin-ingest: listening on http://127.0.0.1:";

}  // namespace

ServeProcess::ServeProcess(const std::string& binary, const std::vector<std::string>& args,
                           bool quiet) {
  std::vector<std::string> all = {binary, "serve", "--port", "0"};
  if (quiet) all.push_back("--quiet");
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // posix_spawn needs mutable char pointers, so these point into `all`, which must stay alive
  // until the spawn call.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out = dir_.file("out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File descriptor 2 becomes a copy of 1, so standard error lands in the same "out" file as
  // standard output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // argv[0] is used as a path: posix_spawn does not search PATH. On failure pid_ stays -1, which
  // skips the wait loop and makes stop return -1.
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // 400 tries of 50 ms each give the 20 s limit.
  for (int i = 0; i < 400 && pid_ > 0; ++i) {
    std::string line;
    std::getline(std::ifstream(out), line);
    // This is a prefix test, and only the first line of the file is checked.
    if (line.rfind(kListening, 0) == 0) {
      // The digits after the prefix are the port; for example, a banner ending in ":54321" gives
      // 54321.
      port_ = std::atoi(line.c_str() + std::string_view(kListening).size());
      return;
    }
    // The child exited before printing the banner, so listening() stays false.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(50000);
  }
}

ServeProcess::~ServeProcess() { (void)stop(); }

std::string ServeProcess::output() const {
  std::stringstream s;
  s << std::ifstream(dir_.file("out")).rdbuf();
  return s.str();
}

int ServeProcess::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  pid_t done = waitpid(pid_, &status, 0);
  pid_ = -1;
  // An exit caused by a signal, or a failed wait, gives -1.
  return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qt::testing
