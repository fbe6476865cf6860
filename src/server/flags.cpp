/*
 * Collects a command's flag definitions, registering each with the shared parser and keeping a
 * deferred store that copies the parsed value into the caller's variable. parse runs the parser
 * over the whole line first and runs the stores only on success, so a rejected line leaves every
 * target as it was. A help request comes back as an error carrying the usage text.
 */
#include "server/flags.h"

#include <fmt/format.h>

namespace qt::server {

void FlagSet::add(std::string name, std::string help, bool isSwitch, std::function<void()> store) {
  // entries_ and stores_ grow together in registration order; usage lists entries in that order.
  entries_.push_back(Entry{std::move(name), std::move(help), isSwitch});
  stores_.push_back(std::move(store));
}

void FlagSet::text(std::string name, std::string* target, std::string help) {
  const std::string* value = parser_.stringFlag(name, *target, help);
  // The target's current value is passed as the parser's default, so an absent flag copies back
  // what was already there.
  add(std::move(name), std::move(help), false, [value, target] { *target = *value; });
}

void FlagSet::list(std::string name, std::vector<std::string>* target, std::string help) {
  const std::vector<std::string>* values = parser_.listFlag(name, help);
  add(std::move(name), std::move(help), false,
      [values, target] { target->insert(target->end(), values->begin(), values->end()); });
}

void FlagSet::toggle(std::string name, bool* target, std::string help) {
  const bool* on = parser_.switchFlag(name, help);
  add(std::move(name), std::move(help), true, [on, target] {
    // A switch can only set its target to true; an absent switch leaves the target's earlier
    // value.
    if (*on) *target = true;
  });
}

Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& args) {
  if (auto st = parser_.parse(args); !st) {
    if (isHelpRequest(st.error())) return Error(ErrorKind::kInvalidArgument, usage());
    return st.error();
  }
  // Stores run in registration order, only after the whole line has parsed.
  for (const auto& store : stores_) store();
  return parser_.args();
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("usage: quorlin-ingest {} [flags]\n", command_);
  for (const auto& e : entries_) {
    out += fmt::format("  --{}{}\n        {}\n", e.name, e.isSwitch ? "" : " value", e.help);
  }
  return out;
}

}  // namespace qt::server
