/*
 * Registers string, list and switch flags by name in flags_. Each registration returns a pointer
 * to heap storage that parse later fills in. parse calls parseOne once per argument. parseOne
 * reads "-name", "--name" or "-name=value", then setFlag stores the value. Parsing stops at the
 * first argument that is not a flag, or just after "--", and rest_ keeps the arguments that
 * follow. A parse error writes its message and the usage listing through the optional output
 * callback, then returns a kInvalidArgument Error.
 */
#include "util/flags.h"

namespace qt {

namespace {

// A back-quoted word in the help text names the value in the listing and loses its quotes;
// otherwise a string flag's value is called "string".
void unquoteUsage(const std::string& usage, std::string& valueName, std::string& text) {
  // Only the first pair of back quotes counts: "write `file` here" gives valueName "file" and text
  // "write file here". With no opening quote, close stays npos and the whole usage is used.
  size_t open = usage.find('`');
  size_t close = open == std::string::npos ? open : usage.find('`', open + 1);
  if (close == std::string::npos) {
    valueName = "string";
    text = usage;
    return;
  }
  valueName = usage.substr(open + 1, close - open - 1);
  text = usage.substr(0, open) + valueName + usage.substr(close + 1);
}

// Backslash-escapes quotes and backslashes, so a"b becomes "a\"b".
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Replaces matches from left to right without overlap: ("a\nb", "\n", "\n    \t") gives "a\n
// \tb".
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos)).append(to);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

// Exact comparison, so a help error passed through wrap, whose message gains "context: ", no
// longer matches.
bool isHelpRequest(const Error& error) { return error.message() == kFlagHelpRequested; }

FlagSet::FlagSet(std::string name, Output output)
    : name_(std::move(name)), output_(std::move(output)) {}

void FlagSet::write(std::string_view text) const {
  if (output_) output_(text);
}

// Registering a name again replaces its usage and storage, which leaves earlier returned pointers
// dangling.
const std::string* FlagSet::stringFlag(const std::string& name, std::string defaultValue,
                                       std::string usage) {
  Flag& flag = flags_[name];
  flag.usage = std::move(usage);
  flag.value = std::make_unique<std::string>(defaultValue);
  flag.defaultValue = std::move(defaultValue);
  return flag.value.get();
}

// value keeps the last argument and values keeps every one, in order.
const std::vector<std::string>* FlagSet::listFlag(const std::string& name, std::string usage) {
  Flag& flag = flags_[name];
  flag.usage = std::move(usage);
  flag.value = std::make_unique<std::string>();
  flag.values = std::make_unique<std::vector<std::string>>();
  return flag.values.get();
}

// A non-null on is what marks a switch; setFlag tests it first.
const bool* FlagSet::switchFlag(const std::string& name, std::string usage) {
  Flag& flag = flags_[name];
  flag.usage = std::move(usage);
  flag.value = std::make_unique<std::string>();
  flag.on = std::make_unique<bool>(false);
  return flag.on.get();
}

// A switch "v" with usage "verbose" gives "  -v\tverbose". A flag "o" with usage "write `file`"
// gives "  -o file", then a newline, four spaces, a tab and "write file".
std::string FlagSet::flagListing() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string valueName, text;
    unquoteUsage(flag.usage, valueName, text);
    if (flag.on) valueName.clear();  // a switch has no value to name
    std::string line = "  -" + name;
    if (!valueName.empty()) line += " " + valueName;
    // A one-letter flag without a value name keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceAll(text, "\n", "\n    \t");
    if (!flag.defaultValue.empty()) line += " (default " + quoted(flag.defaultValue) + ")";
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::usageText() const {
  std::string head = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  return head + flagListing();
}

Error FlagSet::fail(std::string message) {
  write(message + "\n");
  write(usageText());
  return Error(ErrorKind::kInvalidArgument, std::move(message));
}

// Returns true when it handled a flag and false when flags end, leaving i on the first remaining
// argument.
Result<bool> FlagSet::parseOne(const std::vector<std::string>& args, size_t& i) {
  if (i >= args.size()) return false;
  const std::string& arg = args[i];
  // A lone "-" or a plain word stops parsing and is left in place.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = arg[1] == '-' ? 2 : 1;
  if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags and is consumed
    ++i;
    return false;
  }
  std::string name = arg.substr(dashes);
  // Rejects "---x", "-=x" and "--=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail("bad flag syntax: " + arg);
  }
  ++i;
  bool hasValue = false;
  std::string value;
  // "-o=a=b" sets o to "a=b", and "-o=" gives an empty value that still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // "help" and "h" are built in only while the caller has not registered them.
    if (name == "help" || name == "h") {
      write(usageText());
      return Error(ErrorKind::kInvalidArgument, std::string(kFlagHelpRequested));
    }
    return fail("flag provided but not defined: -" + name);
  }
  return setFlag(it->second, name, hasValue, std::move(value), args, i);
}

Result<bool> FlagSet::setFlag(Flag& flag, const std::string& name, bool hasValue, std::string value,
                              const std::vector<std::string>& args, size_t& i) {
  if (flag.on) {
    if (hasValue) return fail("flag -" + name + " takes no value");
    *flag.on = true;
    return true;
  }
  // The next argument becomes the value even when it starts with "-": "-o -x" sets o to "-x".
  if (!hasValue && i < args.size()) value = args[i++], hasValue = true;
  if (!hasValue) return fail("flag needs an argument: -" + name);
  if (flag.values) flag.values->push_back(value);
  *flag.value = std::move(value);
  return true;
}

// {"-v", "-o", "f", "a"} stops at "a" with i = 3, so rest_ = {"a"}. On an error rest_ is left
// untouched.
Status FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (;;) {
    auto more = parseOne(args, i);
    if (!more) return more.error();
    if (!*more) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ok();
}

}  // namespace qt
