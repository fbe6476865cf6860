// Environment access. Values are trimmed; an empty value counts as unset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/text.h"

namespace qt::platform {

// The trimmed value of an environment variable, or "" when unset or empty.
std::string getEnv(std::string_view name);
// The raw, untrimmed value (nullopt when unset).
std::optional<std::string> getEnvRaw(std::string_view name);
Status setEnv(std::string_view name, std::string_view value);
// $HOME, or "" when it is not set.
std::string homeDir();
// The current working directory, or "" when it cannot be read.
std::string currentDir();
using ::qt::trimSpace;

}  // namespace qt::platform
