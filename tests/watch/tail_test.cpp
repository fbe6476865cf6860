#include "watch/tail.h"

#include <gtest/gtest.h>

#include "support/watch_fixture.h"

namespace qt::watch {
namespace {

using qt::testing::realDir;
using qt::testing::TempDir;
using qt::testing::writeText;

// Every line is a JSON string of space-separated words; each word is an event of that kind,
// stamped with the word, so that a line's events are known before it is read.
struct Recorder {
  std::vector<std::string> offered;
  std::vector<std::vector<std::string>> intents;
  int made = 0;

  TailHandlers handlers() {
    return TailHandlers{[this](const std::string& line) {
                          std::vector<pipeline::Event> events;
                          std::string words = line.substr(1, line.size() - 2);
                          for (size_t at = 0; at < words.size();) {
                            size_t space = std::min(words.find(' ', at), words.size());
                            pipeline::Event e;
                            e.Kind = words.substr(at, space - at);
                            e.Ts = "T-" + e.Kind;
                            e.ID = "id-" + std::to_string(++made);
                            events.push_back(std::move(e));
                            at = space + 1;
                          }
                          return events;
                        },
                        [this](const pipeline::Event& e, pipeline::Event*) {
                          offered.push_back(e.Kind);
                          return EventFate::kCounted;
                        },
                        [](const pipeline::Event&) { return EventFate::kCounted; }, nullptr,
                        [this](const std::string&, int64_t, const std::vector<std::string>& ids) {
                          intents.push_back(ids);
                        }};
  }
};

// The line a stopped run was offering when it stopped is read again for the events after the
// last one it buffered - when the events made now start as those did; otherwise that line's
// events are left out rather than doubled. Lines before and after it are read as always.
TEST(Tail, TheLineAStoppedRunWasInIsReadAgainForTheRestOfItsEvents) {
  TempDir tmpDir;
  std::string path = realDir(tmpDir) + "/t.jsonl";
  const std::string kBefore = "\"seen\"\n";
  const std::string kLine = "\"prompt tool file\"\n";
  const std::string kAhead = "\"ahead\"\n";
  const std::string kWhole = kBefore + kAhead + kLine + "\"after\"\n";
  writeText(path, kWhole);
  const int64_t lineEnd = static_cast<int64_t>(kBefore.size() + kAhead.size() + kLine.size());
  const struct {
    const char* name;
    std::vector<std::string> done;
    std::vector<std::string> offered;
    std::vector<std::string> lineIDs;  // the intent of the line stopped in
  } kCases[] = {
      {"first buffered", {"prompt"}, {"ahead", "tool", "file", "after"}, {"", "id-3", "id-4"}},
      {"second buffered, first refused",
       {"", "tool"},
       {"ahead", "file", "after"},
       {"", "", "id-4"}},
      {"another kind now", {"tool"}, {"ahead", "after"}, {}},
      {"more than the line makes", {"prompt", "", "", ""}, {"ahead", "after"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    claudeWatchProgress progress;
    progress.Offsets[path] = static_cast<int64_t>(kBefore.size());
    progress.Files[path] = FileMark{"", false, lineEnd, c.done};
    Recorder recorder;
    TailHandlers handlers = recorder.handlers();
    TailCounts counts = tailFile("test-watcher", path, progress, platform::Time{}, handlers);
    EXPECT_EQ(recorder.offered, c.offered);
    EXPECT_EQ(counts.events, static_cast<int64_t>(c.offered.size()));
    ASSERT_EQ(recorder.intents.size(), c.lineIDs.empty() ? 2u : 3u);
    if (!c.lineIDs.empty()) {
      EXPECT_EQ(recorder.intents[1], c.lineIDs);
    }
    EXPECT_EQ(progress.Offsets[path], static_cast<int64_t>(kWhole.size()));
    EXPECT_EQ(progress.Files[path].ReplayEnd, -1);
    EXPECT_TRUE(progress.Files[path].ReplayDone.empty());
  }
}

}  // namespace
}  // namespace qt::watch
