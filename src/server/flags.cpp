#include "server/flags.h"

#include <fmt/format.h>

namespace qt::server {

void FlagSet::text(std::string name, std::string* target, std::string help) {
  flags_.push_back(Flag{std::move(name), std::move(help), target, nullptr, nullptr});
}

void FlagSet::list(std::string name, std::vector<std::string>* target, std::string help) {
  flags_.push_back(Flag{std::move(name), std::move(help), nullptr, target, nullptr});
}

void FlagSet::toggle(std::string name, bool* target, std::string help) {
  flags_.push_back(Flag{std::move(name), std::move(help), nullptr, nullptr, target});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void FlagSet::apply(const Flag& flag, std::string value) {
  if (flag.text) *flag.text = std::move(value);
  if (flag.list) flag.list->push_back(std::move(value));
}

Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") return std::vector<std::string>(args.begin() + i + 1, args.end());
    if (arg.size() < 2 || arg[0] != '-') break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    size_t eq = arg.find('=');
    std::string_view name = arg.substr(0, eq);
    if (name == "h" || name == "help") return Error(ErrorKind::kInvalidArgument, usage());
    const Flag* flag = find(name);
    if (flag == nullptr) {
      return Error(ErrorKind::kInvalidArgument,
                   fmt::format("flag provided but not defined: -{}", name));
    }
    if (flag->toggle) {
      if (eq != std::string_view::npos) {
        return Error(ErrorKind::kInvalidArgument, fmt::format("flag -{} takes no value", name));
      }
      *flag->toggle = true;
      continue;
    }
    if (eq != std::string_view::npos) {
      apply(*flag, std::string(arg.substr(eq + 1)));
    } else if (i + 1 < args.size()) {
      apply(*flag, args[++i]);
    } else {
      return Error(ErrorKind::kInvalidArgument, fmt::format("flag needs an argument: -{}", name));
    }
  }
  return std::vector<std::string>(args.begin() + i, args.end());
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("usage: quorlin-ingest {} [flags]\n", command_);
  for (const auto& f : flags_) {
    out += fmt::format("  --{}{}\n        {}\n", f.name, f.toggle ? "" : " value", f.help);
  }
  return out;
}

}  // namespace qt::server
