// The command line's flag sets: the shared parser, writing its errors and help to standard error.
#pragma once

#include <string>

#include "util/flags.h"

namespace qt::cli {

using qt::isHelpRequest;
using qt::kFlagHelpRequested;

class FlagSet : public qt::FlagSet {
 public:
  explicit FlagSet(std::string name);
};

}  // namespace qt::cli
