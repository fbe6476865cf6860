/*
 * Tests `FlagSet`, a parser that accepts the spellings the Go flag package does. A flag may have
 * one or two dashes, and its value follows `=` or comes as the next argument. A repeated flag
 * keeps its last value, and parsing stops at the first positional argument or after `--`. Errors
 * and help requests write their text to the set's output sink and come back as an error status.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace qt::cli {
namespace {

// The listing sorts flags by name, so `api-url` comes first even though `key` is registered first.
constexpr std::string_view kWatchListing =
    "Usage of watch:\n"
    "  -api-url string\n"
    "    \tOverride ingest base URL\n"
    "  -key string\n"
    "    \tDeveloper key (QLE-XXXX-XXXX); overrides env/stored\n";

struct Parsed {
  Status status;
  std::string key, apiURL, output;
  std::vector<std::string> rest;
};

// `stringFlag` returns pointers into the set. The values are copied out before the set goes out of
// scope.
Parsed parseWatch(const std::vector<std::string>& args) {
  FlagSet set("watch");
  const std::string* key =
      set.stringFlag("key", "", "Developer key (QLE-XXXX-XXXX); overrides env/stored");
  const std::string* apiURL = set.stringFlag("api-url", "", "Override ingest base URL");
  Parsed p;
  set.setOutput([&p](std::string_view s) { p.output += s; });
  p.status = set.parse(args);
  p.key = *key;
  p.apiURL = *apiURL;
  p.rest = set.args();
  return p;
}

// The value splits on the first `=` only, so `K=2` survives intact. A flag's next argument is
// taken as its value even when it looks like a flag. `-` alone is positional and ends parsing,
// while `--` is consumed and also ends it. A successful parse writes nothing to the output.
TEST(Flags, AcceptsEveryGoSpelling) {
  const struct {
    std::vector<std::string> args;
    std::string key, apiURL;
    std::vector<std::string> rest;
  } kCases[] = {
      {{}, "", "", {}},
      {{"-key", "K"}, "K", "", {}},
      {{"--key", "K"}, "K", "", {}},
      {{"-key=K"}, "K", "", {}},
      {{"--key=K=2"}, "K=2", "", {}},
      {{"--key="}, "", "", {}},
      {{"-key", "-api-url"}, "-api-url", "", {}},  // the next argument is the value, whatever it is
      {{"--key", "A", "-key", "B", "--api-url", "http://h:1"}, "B", "http://h:1", {}},
      {{"--key", "K", "extra", "--api-url", "U"}, "K", "", {"extra", "--api-url", "U"}},
      {{"--", "--key", "K"}, "", "", {"--key", "K"}},
      {{"-", "--key", "K"}, "", "", {"-", "--key", "K"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = parseWatch(c.args);
    ASSERT_TRUE(p.status.has_value()) << p.status.error().message();
    EXPECT_EQ(p.key, c.key);
    EXPECT_EQ(p.apiURL, c.apiURL);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.output, "");
  }
}

// An unknown name is reported with one dash whatever the input used. Three dashes, or an empty
// name before `=`, is bad syntax. The output is the message, a newline, then the full listing.
TEST(Flags, ErrorsPrintMessageThenListing) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } kCases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"--key"}, "flag needs an argument: -key"},
      {{"---key", "K"}, "bad flag syntax: ---key"},
      {{"-=K"}, "bad flag syntax: -=K"},
      {{"--=K"}, "bad flag syntax: --=K"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = parseWatch(c.args);
    ASSERT_FALSE(p.status.has_value());
    EXPECT_EQ(p.status.error().message(), c.message);
    EXPECT_FALSE(isHelpRequest(p.status.error()));
    EXPECT_EQ(p.output, c.message + "\n" + std::string(kWatchListing));
  }
}

// Help is recognised anywhere, even among valid flags and even as `-help=1`. The output is the
// listing alone, with no message line, and `isHelpRequest` tells this error apart from the others.
TEST(Flags, HelpPrintsListingAndReportsRequest) {
  for (std::string arg : {"-h", "--h", "-help", "--help", "-help=1"}) {
    SCOPED_TRACE(arg);
    Parsed p = parseWatch({"--key", "K", arg, "--api-url", "U"});
    ASSERT_FALSE(p.status.has_value());
    EXPECT_TRUE(isHelpRequest(p.status.error()));
    EXPECT_EQ(p.status.error().message(), "flag: help requested");
    EXPECT_EQ(p.output, kWatchListing);
  }
}

// An empty set name gives a bare `Usage:` header. A backquoted word in the usage becomes the
// placeholder after the flag name, with the backquotes removed. Each usage line gets four spaces
// and a tab. A non-empty default is appended in quotes with `"` escaped as `\"`.
TEST(Flags, ListingLayout) {
  FlagSet set("");
  (void)set.stringFlag("v", "", "one letter with `level` named");
  (void)set.stringFlag("b", "x\"y", "multi\nline");
  EXPECT_EQ(set.usageText(),
            "Usage:\n"
            "  -b string\n    \tmulti\n    \tline (default \"x\\\"y\")\n"
            "  -v level\n    \tone letter with level named\n");
}

// Every occurrence is appended in order, including duplicates and an empty value. Interleaving
// with another flag does not reset the list.
TEST(Flags, RepeatableFlagKeepsEveryValueInOrder) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> repos;
    std::string root;
  } kCases[] = {
      {{}, {}, ""},
      {{"--repo", "a"}, {"a"}, ""},
      {{"-repo=a", "--root", "r", "--repo", "b c", "-repo", "a"}, {"a", "b c", "a"}, "r"},
      {{"--repo="}, {""}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet set("install");
    const auto* repos = set.listFlag("repo", "a `path` (repeatable)");
    const std::string* root = set.stringFlag("root", "", "a dir");
    ASSERT_TRUE(set.parse(c.args).has_value());
    EXPECT_EQ(*repos, c.repos);
    EXPECT_EQ(*root, c.root);
  }
  // A list flag with no value fails like a string flag and prints the error followed by the
  // listing, using `path` as its placeholder.
  FlagSet set("install");
  (void)set.listFlag("repo", "a `path` (repeatable)");
  std::string output;
  set.setOutput([&output](std::string_view s) { output += s; });
  EXPECT_FALSE(set.parse({"--repo"}).has_value());
  EXPECT_EQ(output,
            "flag needs an argument: -repo\nUsage of install:\n"
            "  -repo path\n    \ta path (repeatable)\n");
}

}  // namespace
}  // namespace qt::cli
