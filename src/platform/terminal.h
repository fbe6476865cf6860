// What a standard stream is connected to, for deciding on colours and on prompting.
#pragma once

namespace qt::platform {

// True when the descriptor refers to a terminal.
bool isTerminal(int fd);
// True when the descriptor can be examined and is a character device (a terminal, or the null
// device); false on any error.
bool isCharDevice(int fd);

}  // namespace qt::platform
