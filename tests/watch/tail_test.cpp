#include "watch/tail.h"

#include <gtest/gtest.h>

#include "platform/walk.h"
#include "support/watch_fixture.h"

namespace qt::watch {
namespace {

using qt::testing::realDir;
using qt::testing::TempDir;
using qt::testing::writeText;

// Every line is a JSON string of space-separated words; each word is an event of that kind,
// stamped with the word, so that a line's events are known before it is read. The processor
// holds state from a line whose first word is "hold" until the end of one whose first word is
// "free".
struct Recorder {
  std::vector<std::string> offered;
  std::vector<std::vector<std::string>> intents;
  int made = 0;
  bool holding = false;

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
                          if (!events.empty() && events[0].Kind == "hold") holding = true;
                          if (!events.empty() && events[0].Kind == "free") holding = false;
                          return events;
                        },
                        [this](const pipeline::Event& e, pipeline::Event*) {
                          offered.push_back(e.Kind);
                          return EventFate::kCounted;
                        },
                        [](const pipeline::Event&) { return EventFate::kCounted; },
                        nullptr,
                        [this](const std::string&, int64_t, const std::vector<std::string>& ids) {
                          intents.push_back(ids);
                        },
                        [this] { return holding; }};
  }
};

FileMark replayMark(int64_t end, std::vector<std::string> done) {
  FileMark mark;
  mark.ReplayEnd = end;
  mark.ReplayDone = std::move(done);
  return mark;
}

// The line a stopped run was offering when it stopped is read again, and of its events only
// those whose kinds are not among the ones it buffered (each matched once) are offered; a kind
// it buffered that the line no longer makes matches nothing. Lines before and after it are
// read as always.
TEST(Tail, TheLineAStoppedRunWasInIsReadAgainForTheRestOfItsEvents) {
  TempDir tmpDir;
  std::string path = realDir(tmpDir) + "/t.jsonl";
  const std::string kBefore = "\"seen\"\n";
  const std::string kAhead = "\"ahead\"\n";
  const std::string kLine = "\"prompt tool file\"\n";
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
       {"ahead", "prompt", "file", "after"},
       {"id-2", "", "id-4"}},
      {"a kind the line no longer makes",
       {"command"},
       {"ahead", "prompt", "tool", "file", "after"},
       {"id-2", "id-3", "id-4"}},
      {"all buffered, and more", {"file", "tool", "prompt", "other"}, {"ahead", "after"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    claudeWatchProgress progress;
    progress.Offsets[path] = static_cast<int64_t>(kBefore.size());
    progress.Files[path] = replayMark(lineEnd, c.done);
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

// While the processor holds what earlier lines gathered, the file's mark keeps where that
// began and the kinds made since; a new processor (a restarted watcher) reads the file again
// from there - even when it has not grown - and offers only what was not offered before. A
// window longer than its bounds is given up.
TEST(Tail, AWindowIsReadAgainByANewProcessorForWhatWasNotOffered) {
  TempDir tmpDir;
  std::string path = realDir(tmpDir) + "/t.jsonl";
  const std::string kQuiet = "\"seen\"\n\"free x\"\n";
  const std::string kHeld = "\"hold a\"\n\"b\"\n";
  writeText(path, kQuiet + kHeld);
  claudeWatchProgress progress;
  progress.Offsets[path] = 0;
  Recorder first;
  TailHandlers firstHandlers = first.handlers();
  tailFile("test-watcher", path, progress, platform::Time{}, firstHandlers);
  EXPECT_EQ(first.offered, (std::vector<std::string>{"seen", "free", "x", "hold", "a", "b"}));
  EXPECT_EQ(progress.Files[path].WindowAt, static_cast<int64_t>(kQuiet.size()));
  EXPECT_EQ(progress.Files[path].WindowDone, (std::vector<std::string>{"hold", "a", "b"}));
  // Read to its end, the file is current for its own processor, not for a new one.
  auto info = platform::statFile(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(tailIsCurrent(progress, path, info->size, info->device, info->inode, true));
  EXPECT_FALSE(tailIsCurrent(progress, path, info->size, info->device, info->inode, false));

  // The same processor reads on without reading anything again.
  writeText(path, kQuiet + kHeld + "\"c\"\n");
  tailFile("test-watcher", path, progress, platform::Time{}, firstHandlers);
  EXPECT_EQ(first.offered.size(), 7u);
  EXPECT_EQ(progress.Files[path].WindowDone, (std::vector<std::string>{"hold", "a", "b", "c"}));

  // A new processor, before and after the file grows.
  for (const std::string& more : {std::string(), std::string("\"free d\"\n\"e\"\n")}) {
    SCOPED_TRACE(more.empty() ? "not grown" : "grown");
    claudeWatchProgress again = progress;
    writeText(path, kQuiet + kHeld + "\"c\"\n" + more);
    Recorder second;
    TailHandlers secondHandlers = second.handlers();
    tailFile("test-watcher", path, again, platform::Time{}, secondHandlers);
    const std::vector<std::string> want =
        more.empty() ? std::vector<std::string>() : std::vector<std::string>({"free", "d", "e"});
    EXPECT_EQ(second.offered, want);
    EXPECT_EQ(again.Files[path].WindowAt, more.empty() ? progress.Files[path].WindowAt : -1);
    EXPECT_EQ(again.Offsets[path],
              static_cast<int64_t>((kQuiet + kHeld + "\"c\"\n" + more).size()));
  }

  // Past its bounds the window is given up.
  std::string many = "\"hold";
  for (size_t i = 0; i < kMaxWindowEvents; ++i) many += " w";
  writeText(path, many + "\"\n");
  claudeWatchProgress big;
  big.Offsets[path] = 0;
  Recorder third;
  TailHandlers thirdHandlers = third.handlers();
  tailFile("test-watcher", path, big, platform::Time{}, thirdHandlers);
  EXPECT_EQ(big.Files[path].WindowAt, -1);
}

// An event the stopped processor let go early (a message quiet for a while, flushed with the
// window still open) is made by the new processor only when a later line closes it: its kind
// still matches past the offset the stopped reading got to, as long as the window stays open.
TEST(Tail, AnEventLetGoEarlyIsNotOfferedAgainWhenALaterLineMakesIt) {
  TempDir tmpDir;
  std::string dir = realDir(tmpDir);
  std::string path = dir + "/t.jsonl";
  std::string progressPath = dir + "/progress.json";
  writeText(path, "\"hold a\"\n");
  claudeWatchProgress progress;
  progress.Offsets[path] = 0;
  Recorder first;
  TailHandlers firstHandlers = first.handlers();
  tailFile("test-watcher", path, progress, platform::Time{}, firstHandlers);
  pipeline::Event late;
  late.Kind = "late";
  flushedIntoWindow(progressPath, progress, path, {late}, true);
  EXPECT_EQ(progress.Files[path].WindowDone, (std::vector<std::string>{"hold", "a", "late"}));
  ASSERT_TRUE(saveWatchProgress(progressPath, progress).has_value());

  writeText(path, "\"hold a\"\n\"b\"\n\"free late c\"\n");
  claudeWatchProgress loaded = loadWatchProgress(progressPath);
  Recorder second;
  TailHandlers secondHandlers = second.handlers();
  tailFile("test-watcher", path, loaded, platform::Time{}, secondHandlers);
  EXPECT_EQ(second.offered, (std::vector<std::string>{"b", "free", "c"}));
  EXPECT_EQ(loaded.Files[path].ReplayEnd, -1);
  EXPECT_EQ(loaded.Files[path].WindowAt, -1);

  // A flush that leaves the processor holding nothing closes the window, in the journal too.
  claudeWatchProgress again;
  again.Offsets[path] = 0;
  Recorder third;
  TailHandlers thirdHandlers = third.handlers();
  writeText(path, "\"hold a\"\n");
  ASSERT_TRUE(saveWatchProgress(progressPath, again).has_value());
  tailFile("test-watcher", path, again, platform::Time{}, thirdHandlers);
  EXPECT_GE(again.Files[path].WindowAt, 0);
  flushedIntoWindow(progressPath, again, path, {late}, false);
  EXPECT_EQ(again.Files[path].WindowAt, -1);
  EXPECT_EQ(loadWatchProgress(progressPath).Files[path].WindowAt, -1);
}

}  // namespace
}  // namespace qt::watch
