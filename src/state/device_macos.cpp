// macOS: the platform UUID from the I/O registry.
#include "platform/process.h"
#include "state/device.h"

namespace qt::state {

std::string readMachineID() {
  auto out = platform::runCommand({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"});
  if (!out || out->exitStatus != 0) return {};
  return parseIoregPlatformUUID(out->out);
}

}  // namespace qt::state
