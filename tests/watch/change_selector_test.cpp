// The poll's file selection: changed files from notification, a whole walk when notification
// lost track (new directories, a replaced tree), when asked, and at the slow fallback period.
#include "watch/change_selector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"
#include "support/watch_fixture.h"

namespace qt::watch {
namespace {

using testing::writeText;
using Selection = std::optional<std::set<std::string>>;

// Where notification arrives a moment late (FSEvents), a poll may see a change only at the
// next one: polls until the expected selection shows (what the polls named, gathered), or
// returns the last one after five seconds.
Selection selectSoon(ChangeSelector& sel, const std::string& root, platform::Time now,
                     const Selection& expected) {
  std::set<std::string> seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    Selection got = sel.select(root, now, false);
    if (!got) {
      if (!expected) return got;
    } else {
      seen.insert(got->begin(), got->end());
      if (expected && seen == *expected) return seen;
    }
    if (std::chrono::steady_clock::now() > deadline) return got ? Selection(seen) : got;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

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
  const std::set<std::string> both = {root + "/p/new.jsonl", root + "/p/old.jsonl"};
  EXPECT_EQ(selectSoon(sel, root, t, both), both);
  EXPECT_EQ(sel.select(root, t, true), std::nullopt);  // a changed repository set
  std::filesystem::create_directories(root + "/q");
  EXPECT_EQ(selectSoon(sel, root, t, std::nullopt), std::nullopt);  // a new directory
  writeText(root + "/q/in-new-dir.jsonl", "w\n");
  const std::set<std::string> inNew = {root + "/q/in-new-dir.jsonl"};
  EXPECT_EQ(selectSoon(sel, root, t, inNew), inNew);
  platform::Time later = platform::addSeconds(t, ChangeSelector::kFullWalkSeconds);
  EXPECT_EQ(sel.select(root, later, false), std::nullopt);         // the slow full walk
  EXPECT_EQ(sel.select(root + "/p", later, false), std::nullopt);  // another tree
}

// The watched tree removed and made again: notification is armed anew, and until then the
// poll walks, so files of the new tree are not missed.
TEST(ChangeSelector, RearmsWhenTheTreeIsReplaced) {
  if (!platform::createTreeWatcher()) GTEST_SKIP() << "no change notification on this system";
  testing::TempDir tmp;
  std::string root = testing::realDir(tmp) + "/projects";
  std::filesystem::create_directories(root + "/p");
  ChangeSelector sel;
  platform::Time t = platform::now();
  EXPECT_EQ(sel.select(root, t, false), std::nullopt);
  EXPECT_EQ(sel.select(root, t, false), std::set<std::string>{});
  std::filesystem::remove_all(root);
  writeText(root + "/p/again.jsonl", "x\n");
  EXPECT_EQ(selectSoon(sel, root, t, std::nullopt), std::nullopt);  // lost track: walk
  EXPECT_EQ(sel.select(root, t, false), std::nullopt);              // armed anew, this poll walks
  writeText(root + "/p/again.jsonl", "y\n", true);
  const std::set<std::string> again = {root + "/p/again.jsonl"};
  EXPECT_EQ(selectSoon(sel, root, t, again), again);
}

// A tree that is not there yet: every poll walks (finding nothing), and notification is tried
// again only at the slow period.
TEST(ChangeSelector, MissingTreeIsWalkedUntilItCanBeWatched) {
  if (!platform::createTreeWatcher()) GTEST_SKIP() << "no change notification on this system";
  testing::TempDir tmp;
  std::string root = testing::realDir(tmp) + "/later";
  ChangeSelector sel;
  platform::Time t = platform::now();
  EXPECT_EQ(sel.select(root, t, false), std::nullopt);
  std::filesystem::create_directories(root);
  EXPECT_EQ(sel.select(root, t, false), std::nullopt);
  platform::Time later = platform::addSeconds(t, ChangeSelector::kFullWalkSeconds);
  EXPECT_EQ(sel.select(root, later, false), std::nullopt);  // armed now
  writeText(root + "/a.jsonl", "x\n");
  const std::set<std::string> a = {root + "/a.jsonl"};
  EXPECT_EQ(selectSoon(sel, root, later, a), a);
}

}  // namespace
}  // namespace qt::watch
