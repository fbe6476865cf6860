// A small flag parser for the service's commands: "-name value", "--name value",
// "-name=value", "--name=value"; switches take no value. Parsing stops at "--" or at the first
// argument that is not a flag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace qt::server {

class FlagSet {
 public:
  explicit FlagSet(std::string command) : command_(std::move(command)) {}

  void text(std::string name, std::string* target, std::string help);
  // May be given more than once; each value is appended.
  void list(std::string name, std::vector<std::string>* target, std::string help);
  void toggle(std::string name, bool* target, std::string help);

  // Parses args; "-h"/"--help" is an error whose message is the usage text. Returns the
  // arguments left over.
  Result<std::vector<std::string>> parse(const std::vector<std::string>& args);
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string* text = nullptr;
    std::vector<std::string>* list = nullptr;
    bool* toggle = nullptr;
  };
  const Flag* find(std::string_view name) const;
  void apply(const Flag& flag, std::string value);

  std::string command_;
  std::vector<Flag> flags_;
};

}  // namespace qt::server
