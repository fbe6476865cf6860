/*
 * Checks FlagSet parsing: a switch sets its flag without taking a value, and an error message
 * followed by the usage listing goes to the output callback. A set built without a callback still
 * reports --help through isHelpRequest.
 */
#include "util/flags.h"

#include <gtest/gtest.h>

namespace qt {
namespace {

TEST(SharedFlags, SwitchesTakeNoValueAndListWithoutOne) {
  std::string out;
  FlagSet set("report", [&out](std::string_view s) { out += s; });
  const bool* json = set.switchFlag("json", "print JSON");
  const std::string* db = set.stringFlag("db", "", "the store");
  // One or two dashes are both accepted, and "rest" is left over as a positional argument.
  ASSERT_TRUE(set.parse({"--json", "-db", "x.db", "rest"}));
  EXPECT_TRUE(*json);
  EXPECT_EQ(*db, "x.db");
  EXPECT_EQ(set.args(), std::vector<std::string>{"rest"});
  EXPECT_TRUE(out.empty());

  FlagSet bad("report", [&out](std::string_view s) { out += s; });
  const bool* on = bad.switchFlag("json", "print JSON");
  // A value attached with '=' is rejected for a switch, and the switch stays false.
  auto st = bad.parse({"-json=yes"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "flag -json takes no value");
  EXPECT_FALSE(*on);
  EXPECT_EQ(out, "flag -json takes no value\nUsage of report:\n  -json\n    \tprint JSON\n");
}

TEST(SharedFlags, WithoutOutputNothingIsWrittenAndHelpIsStillReported) {
  FlagSet set("serve");
  set.stringFlag("db", "", "the store");
  auto st = set.parse({"--help"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(isHelpRequest(st.error()));
}

}  // namespace
}  // namespace qt
