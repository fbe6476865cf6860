// Linux: the systemd/D-Bus machine id stands in for the platform UUID.
#include "platform/env.h"
#include "platform/fs.h"
#include "state/device.h"

namespace qt::state {

std::string readMachineID() {
  auto text = platform::readFile("/etc/machine-id");
  if (!text) return {};
  return std::string(platform::trimSpace(*text));
}

}  // namespace qt::state
