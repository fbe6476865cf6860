// What a standard stream is connected to, for deciding on colours and on prompting.
#pragma once

namespace qt::platform {

// True when the descriptor refers to a terminal.
bool isTerminal(int fd);
// True when the descriptor can be examined and is a character device (a terminal, or the null
// device); false on any error.
bool isCharDevice(int fd);

}  // namespace qt::platform

namespace qt::platform {

// While it lives, characters typed on the terminal at fd are not echoed (for secrets typed or
// pasted at a prompt). Does nothing when fd is not a terminal.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  bool restore_ = false;
  unsigned long savedLflag_ = 0;
};

}  // namespace qt::platform
