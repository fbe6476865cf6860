/*
 * Gives the shared flag set an output that writes to standard error.
 */
#include "cli/flags.h"

#include "platform/output.h"

namespace qt::cli {

FlagSet::FlagSet(std::string name)
    : qt::FlagSet(std::move(name), [](std::string_view text) { platform::writeErr(text); }) {}

}  // namespace qt::cli
