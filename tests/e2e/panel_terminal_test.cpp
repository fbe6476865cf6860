// The status panel drawn in a real terminal (a tmux pane): with colours on and a multi-byte
// value inside, every row of the box must end in the same terminal column.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/isolated_state.h"
#include "support/run_binary.h"

namespace qt {
namespace {

constexpr const char* kTmux = "/usr/bin/tmux";

// Terminal columns of a line: one per character, two for the CJK ideographs used below.
size_t cells(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;
    bool ideograph = c == 0xE4 || (c >= 0xE5 && c <= 0xE9);  // U+4000..U+9FFF
    n += ideograph ? 2 : 1;
  }
  return n;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

TEST(PanelInTerminal, BoxStaysAlignedWithMultiByteValues) {
  if (::access(kTmux, X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  testing::IsolatedState state;
  std::string socket = "qt-panel-" + std::to_string(::getpid());
  std::string watchDir = "/srv/proj — naïve · 日本…";
  std::string command = "env TERM=xterm-256color COLORTERM=truecolor QUORLIN_TEAMS_WATCH_DIR='" +
                        watchDir + "' " + QT_BINARY + " status; sleep 30";
  auto started = testing::runBinary(kTmux, {"-L", socket, "-f", "/dev/null", "new-session", "-d",
                                            "-x", "160", "-y", "40", command});
  ASSERT_EQ(started.status, 0) << started.err;
  std::string plain, styled;
  for (int i = 0; i < 100 && plain.find("╰") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    plain = testing::runBinary(kTmux, {"-L", socket, "capture-pane", "-p"}).out;
  }
  styled = testing::runBinary(kTmux, {"-L", socket, "capture-pane", "-p", "-e"}).out;
  testing::runBinary(kTmux, {"-L", socket, "kill-server"});

  EXPECT_NE(styled.find("\x1b["), std::string::npos) << "no colours in a colour terminal";
  std::vector<std::string> box;
  for (const auto& l : lines(plain)) {
    if (l.find("╭") != std::string::npos || l.find("│") != std::string::npos ||
        l.find("╰") != std::string::npos) {
      box.push_back(l.substr(0, l.find_last_not_of(' ') + 1));
    }
  }
  ASSERT_EQ(box.size(), 12u) << plain;
  EXPECT_NE(box[5].find(watchDir), std::string::npos) << box[5];
  for (const auto& row : box) {
    EXPECT_EQ(row.rfind("  ", 0), 0u) << row;
    EXPECT_EQ(cells(row), cells(box[0])) << row;
  }
}

}  // namespace
}  // namespace qt
