// The service commands' flags, parsed by the shared parser: "-name value", "--name value",
// "-name=value", "--name=value"; switches take no value. Parsing stops at "--" or at the first
// argument that is not a flag. Values reach their targets only when the whole line parses.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/flags.h"
#include "util/result.h"

namespace qt::server {

class FlagSet {
 public:
  explicit FlagSet(std::string command) : command_(command), parser_(std::move(command)) {}

  void text(std::string name, std::string* target, std::string help);
  // May be given more than once; each value is appended.
  void list(std::string name, std::vector<std::string>* target, std::string help);
  void toggle(std::string name, bool* target, std::string help);

  // Parses args; "-h"/"--help" is an error whose message is the usage text. Returns the
  // arguments left over.
  Result<std::vector<std::string>> parse(const std::vector<std::string>& args);
  std::string usage() const;

 private:
  struct Entry {
    std::string name;
    std::string help;
    bool isSwitch = false;
  };
  void add(std::string name, std::string help, bool isSwitch, std::function<void()> store);

  std::string command_;
  qt::FlagSet parser_;          // no output: errors and help go back to the caller as values
  std::vector<Entry> entries_;  // in the order the usage lists them
  std::vector<std::function<void()>> stores_;
};

}  // namespace qt::server
