// The lexical relative path between two paths (Go's filepath.Rel): no file system access, no
// symbolic links resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qt::platform {

// A path that, joined to base, names the same place as target; "." when they are equal.
// nullopt when one is absolute and the other not, or base has ".." elements left over.
std::optional<std::string> relativePath(std::string_view base, std::string_view target);

}  // namespace qt::platform
