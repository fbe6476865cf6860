/*
 * Gives the black-box tests of the interactive commands their shared helpers: the expected panel
 * box built from plain loops rather than the drawing code under test, a refused loopback port, and
 * a pseudo-terminal run of a binary. The box helper depends on the two private string helpers for
 * width and borders; the terminal run forks the program, types one answer when a prompt appears,
 * and collects output until the program closes the terminal.
 */
#include "e2e/commands_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qt::testing {

namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so "─" (three bytes) counts
// as 1.
size_t columns(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// For {"ab", "abcd"} the width is 4, each border gets 8 dashes, and "ab" is padded with two spaces
// so both right edges line up.
std::string expectedBox(const std::vector<std::string>& lines) {
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, columns(l));
  std::string out = "  ╭" + repeat("─", width + 4) + "╮\n";
  for (const auto& l : lines) out += "  │  " + l + std::string(width - columns(l), ' ') + "  │\n";
  return out + "  ╰" + repeat("─", width + 4) + "╯";
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reports.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listening: connections to it are refused
  return ntohs(addr.sin_port);
}

RunResult runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                        const std::string& waitFor, const std::string& input) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  RunResult r;
  bool typed = false;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // Stops after ten silent seconds, so a program that hangs ends the run rather than the test.
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has exited and closed the terminal
    r.out.append(buf, static_cast<size_t>(n));
    // Searches everything read so far, since the prompt may arrive split across reads; the input
    // is written only once.
    if (!typed && r.out.find(waitFor) != std::string::npos) {
      typed = true;
      ssize_t w = ::write(master, input.data(), input.size());
      (void)w;
    }
  }
  ::close(master);
  int status = 0;
  // Retries on EINTR so a signal to the test does not lose the child's status.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell convention: a child killed by signal 9 reports 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace qt::testing
