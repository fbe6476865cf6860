// A command-line flag parser with the syntax, error texts and help listing of Go's standard
// flag package (a flag set that reports errors to its caller): "-key v", "--key v", "-key=v",
// "--key=v"; parsing stops at the first non-flag argument or after "--".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace qt::cli {

// The error text returned when -h or -help was given and the set defines neither.
inline constexpr std::string_view kFlagHelpRequested = "flag: help requested";

// True when a parse error is the request for help rather than a mistake.
bool isHelpRequest(const Error& error);

class FlagSet {
 public:
  // Receives the error line and the help listing; standard error by default.
  using Output = std::function<void(std::string_view)>;

  explicit FlagSet(std::string name);

  // Defines a string flag. The returned pointer stays valid as long as the set lives.
  const std::string* stringFlag(const std::string& name, std::string defaultValue,
                                std::string usage);

  // Defines a repeatable string flag: every occurrence adds its value, in order.
  const std::vector<std::string>* listFlag(const std::string& name, std::string usage);

  // Parses the arguments. On an error the message and the help listing have already been
  // written to the output; the returned error carries the message alone.
  Status parse(const std::vector<std::string>& args);

  // Arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  // "Usage of <name>:" followed by the listing of every flag in name order.
  std::string usageText() const;
  void setOutput(Output output) { output_ = std::move(output); }

 private:
  struct Flag {
    std::string usage;
    std::string defaultValue;
    std::unique_ptr<std::string> value;
    std::unique_ptr<std::vector<std::string>> values;  // set for a repeatable flag
  };

  // Parses one flag at args[i]; advances i. Returns false (with no error) at the end of flags.
  Result<bool> parseOne(const std::vector<std::string>& args, size_t& i);
  Error fail(std::string message);
  std::string flagListing() const;

  std::string name_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the listing shows them
  std::vector<std::string> rest_;
  Output output_;
};

}  // namespace qt::cli
