// The poll's file selection: changed files from notification, a whole walk when notification
// lost track (new directories), when asked, and at the slow fallback period.
#include "watch/change_selector.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "support/watch_fixture.h"

namespace qt::watch {
namespace {

using testing::writeText;

TEST(ChangeSelector, ReportsChangedFilesAndFallsBackToTheWalk) {
  testing::TempDir tmp;
  std::string root = testing::realDir(tmp);
  writeText(root + "/p/old.jsonl", "x\n");
  ChangeSelector sel;
  platform::Time t = platform::now();
  EXPECT_EQ(sel.select(root, t, false), std::nullopt);  // first poll walks
  if (!platform::createTreeWatcher()) GTEST_SKIP() << "no change notification on this system";
  EXPECT_EQ(sel.select(root, t, false), std::set<std::string>{});  // idle: nothing to look at
  writeText(root + "/p/old.jsonl", "y\n", true);
  writeText(root + "/p/new.jsonl", "z\n");
  EXPECT_EQ(sel.select(root, t, false),
            (std::set<std::string>{root + "/p/new.jsonl", root + "/p/old.jsonl"}));
  EXPECT_EQ(sel.select(root, t, true), std::nullopt);  // a changed repository set
  std::filesystem::create_directories(root + "/q");
  EXPECT_EQ(sel.select(root, t, false), std::nullopt);  // a new directory
  writeText(root + "/q/in-new-dir.jsonl", "w\n");
  EXPECT_EQ(sel.select(root, t, false), std::set<std::string>{root + "/q/in-new-dir.jsonl"});
  platform::Time later = platform::addSeconds(t, ChangeSelector::kFullWalkSeconds);
  EXPECT_EQ(sel.select(root, later, false), std::nullopt);  // the slow full walk
  EXPECT_EQ(sel.select(root + "/p", later, false), std::nullopt);  // another tree
}

}  // namespace
}  // namespace qt::watch
