#include "watch/watcher_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/walk.h"
#include "support/watch_fixture.h"
#include "watch/liveness.h"

namespace qt::watch {
namespace {

using qt::testing::readText;
using qt::testing::realDir;
using qt::testing::TempDir;
using qt::testing::writeText;

// The id of a process that has ended and been reaped.
int deadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(WatchProgress, RoundTripAndExactForm) {
  TempDir tmpDir;
  const std::string tmp = realDir(tmpDir);
  std::string path = (tmp + "/" + "state/progress.json");
  ::mkdir((tmp + "/" + "state").c_str(), 0755);
  claudeWatchProgress p;
  p.Offsets = {{"/b/x.jsonl", 12}, {"/a<&>.jsonl", 0}};
  p.Match = {{"/b/x.jsonl", "yes"}, {"/c.jsonl", "no"}};
  ASSERT_TRUE(saveWatchProgress(path, p).has_value());
  EXPECT_EQ(readText(path), R"({"offsets":{"/a\u003c\u0026\u003e.jsonl":0,"/b/x.jsonl":12},)"
                            R"("match":{"/b/x.jsonl":"yes","/c.jsonl":"no"}})");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto back = loadWatchProgress(path);
  EXPECT_EQ(back.Offsets, p.Offsets);
  EXPECT_EQ(back.Match, p.Match);
}

TEST(WatchProgress, FileMarksRoundTrip) {
  TempDir tmpDir;
  std::string path = realDir(tmpDir) + "/progress.json";
  claudeWatchProgress p;
  p.Offsets = {{"/a.jsonl", 5}};
  p.Files = {{"/a.jsonl", FileMark{"66305:1234", true, -1, {}, -1, {}, {}, false}},
             {"/b.jsonl", FileMark{"1:2", false, -1, {}, -1, {}, {40, 90}, true}}};
  ASSERT_TRUE(saveWatchProgress(path, p).has_value());
  EXPECT_EQ(readText(path), R"({"offsets":{"/a.jsonl":5},"match":{},)"
                            R"("files":{"/a.jsonl":{"id":"66305:1234","longLine":true},)"
                            R"("/b.jsonl":{"holding":true,"id":"1:2","quiet":[40,90]}}})");
  writeText(path + ".copy", readText(path));  // read from the file, not from this process
  auto back = loadWatchProgress(path + ".copy");
  ASSERT_EQ(back.Files.size(), 2u);
  EXPECT_EQ(back.Files["/a.jsonl"].ID, "66305:1234");
  EXPECT_TRUE(back.Files["/a.jsonl"].InsideLongLine);
  EXPECT_FALSE(back.Files["/a.jsonl"].Holding);
  EXPECT_FALSE(back.Files["/b.jsonl"].InsideLongLine);
  EXPECT_EQ(back.Files["/b.jsonl"].Quiet, (std::vector<int64_t>{40, 90}));
  EXPECT_TRUE(back.Files["/b.jsonl"].Holding);
}

// A processor that catches up on earlier lines has its quiet spells and whether it holds an
// answer recorded line by line too: a quiet point joins the latest few, a holding record says
// so, and a plain offset record after it says it holds nothing.
TEST(WatchProgress, JournalRecordsQuietSpellsAndHeldAnswers) {
  TempDir tmpDir;
  std::string path = realDir(tmpDir) + "/progress.json";
  claudeWatchProgress start;
  for (int64_t at = 1; at <= static_cast<int64_t>(kMaxQuietPoints); ++at) {
    start.Files["/a"].addQuietPoint(at);
  }
  ASSERT_TRUE(saveWatchProgress(path, start).has_value());
  ASSERT_TRUE(journalWatchProgress(path, "/a", 100, -1, {}, JournalMark::kQuiet).has_value());
  ASSERT_TRUE(journalWatchProgress(path, "/a", 120, -1, {}, JournalMark::kHolding).has_value());
  ASSERT_TRUE(journalWatchProgress(path, "/b", 30, -1, {}, JournalMark::kHolding).has_value());
  ASSERT_TRUE(journalWatchProgress(path, "/b", 50).has_value());
  EXPECT_NE(readText(path + ".journal").find("[\"/a\",100,\"quiet\"]\n[\"/a\",120,\"holding\"]\n"),
            std::string::npos);
  writeText(path + ".copy", readText(path));
  writeText(path + ".copy.journal", readText(path + ".journal"));
  claudeWatchProgress p = loadWatchProgress(path + ".copy");
  EXPECT_EQ(p.Offsets, (std::map<std::string, int64_t>{{"/a", 120}, {"/b", 50}}));
  ASSERT_EQ(p.Files["/a"].Quiet.size(), kMaxQuietPoints);
  EXPECT_EQ(p.Files["/a"].Quiet.front(), 2);
  EXPECT_EQ(p.Files["/a"].Quiet.back(), 100);
  EXPECT_TRUE(p.Files["/a"].Holding);
  EXPECT_FALSE(p.Files["/b"].Holding);
}

// Offsets recorded line by line survive a crash: loading applies them after the file, a torn
// last entry is skipped, and the next full save empties the journal.
TEST(WatchProgress, JournalIsAppliedOnLoadAndEmptiedBySave) {
  TempDir tmpDir;
  std::string path = realDir(tmpDir) + "/progress.json";
  claudeWatchProgress p;
  p.Offsets = {{"/a.jsonl", 5}, {"/b.jsonl", 7}};
  p.Match = {{"/a.jsonl", "yes"}};
  ASSERT_TRUE(saveWatchProgress(path, p).has_value());
  ASSERT_TRUE(journalWatchProgress(path, "/a.jsonl", 50).has_value());
  ASSERT_TRUE(journalWatchProgress(path, "/c \"x\".jsonl", 3).has_value());
  ASSERT_TRUE(journalWatchProgress(path, "/a.jsonl", 80).has_value());
  writeText(path + ".journal", R"(["/b.jsonl",99)", true);  // cut off by a crash
  auto back = loadWatchProgress(path);
  EXPECT_EQ(back.Offsets, (std::map<std::string, int64_t>{
                              {"/a.jsonl", 80}, {"/b.jsonl", 7}, {"/c \"x\".jsonl", 3}}));
  EXPECT_EQ(back.Match, p.Match);
  ASSERT_TRUE(saveWatchProgress(path, back).has_value());
  EXPECT_FALSE(platform::pathExists(path + ".journal"));
  EXPECT_EQ(loadWatchProgress(path).Offsets, back.Offsets);
}

// The journal stays open between entries: entries after a full save, and after the journal was
// removed behind the process, still reach a journal file that loading reads.
TEST(WatchProgress, JournalEntriesLandAfterASaveAndAfterRemoval) {
  TempDir tmpDir;
  std::string path = realDir(tmpDir) + "/progress.json";
  ASSERT_TRUE(journalWatchProgress(path, "/a.jsonl", 10).has_value());
  const claudeWatchProgress empty;
  ASSERT_TRUE(saveWatchProgress(path, empty).has_value());  // not kept: loading reads the files
  ASSERT_TRUE(journalWatchProgress(path, "/a.jsonl", 20).has_value());
  EXPECT_EQ(readText(path + ".journal"), "[\"/a.jsonl\",20]\n");
  ASSERT_EQ(::unlink((path + ".journal").c_str()), 0);
  ASSERT_TRUE(journalWatchProgress(path, "/a.jsonl", 30).has_value());
  EXPECT_EQ(readText(path + ".journal"), "[\"/a.jsonl\",30]\n");
  EXPECT_EQ(loadWatchProgress(path).Offsets, (std::map<std::string, int64_t>{{"/a.jsonl", 30}}));
}

// A line whose events were about to be buffered when the process died: its offset counts
// when one of its events reached the buffer, and not otherwise; a later offset record wins.
TEST(WatchProgress, AnIntentIsSettledByTheBuffer) {
  TempDir tmpDir;
  std::string dir = realDir(tmpDir);
  testing::ScopedEnv buffer("QUORLIN_BUFFER_PATH", dir + "/buffer.jsonl");
  writeText(dir + "/buffer.jsonl",
            "{\"id\":\"older\",\"kind\":\"prompt\"}\n"
            "{\"id\":\"ev-2\",\"kind\":\"prompt\"}\n");
  std::string path = dir + "/progress.json";
  claudeWatchProgress p;
  p.Offsets = {{"/a.jsonl", 5}, {"/b.jsonl", 7}, {"/c.jsonl", 9}};
  ASSERT_TRUE(saveWatchProgress(path, p).has_value());
  ASSERT_TRUE(journalWatchIntent(path, "/a.jsonl", 50, {"ev-1", "ev-2"}).has_value());
  ASSERT_TRUE(journalWatchIntent(path, "/b.jsonl", 70, {"never-buffered"}).has_value());
  ASSERT_TRUE(journalWatchIntent(path, "/c.jsonl", 90, {"ev-3"}).has_value());
  ASSERT_TRUE(journalWatchProgress(path, "/c.jsonl", 90).has_value());
  EXPECT_EQ(loadWatchProgress(path).Offsets,
            (std::map<std::string, int64_t>{{"/a.jsonl", 50}, {"/b.jsonl", 7}, {"/c.jsonl", 90}}));
}

// A line only some of whose first events reached the buffer is marked to be read again for
// the rest: the kinds of its events up to the last one buffered are kept (or "" where one was not
// buffered), readings of the same line since the last save add up, a fragment a writer left is
// not a buffered event, and a later offset record ends the mark.
TEST(WatchProgress, ALinePartlyBufferedIsMarkedToBeReadAgainForTheRest) {
  TempDir tmpDir;
  std::string dir = realDir(tmpDir);
  testing::ScopedEnv buffer("QUORLIN_BUFFER_PATH", dir + "/buffer.jsonl");
  auto line = [](std::string_view id, std::string_view kind) {
    return "{\"id\":\"" + std::string(id) + "\",\"ts\":\"T-" + std::string(id) + "\",\"kind\":\"" +
           std::string(kind) + "\"}\n";
  };
  writeText(dir + "/buffer.jsonl", line("a1", "prompt") + line("b2", "tool_call") +
                                       line("c1", "prompt") + line("c2-again", "file_diff") +
                                       line("f1", "command") +
                                       "{\"id\":\"d1\",\"ts\":\"T-d1\",\"ki");
  std::string path = dir + "/progress.json";
  claudeWatchProgress p;
  p.Offsets = {{"/a", 5}, {"/b", 7}, {"/c", 9}, {"/d", 11}, {"/e", 13}};
  p.Files["/e"] = FileMark{"", false, -1, {}, 100, {"prompt"}, {}, false};
  p.Offsets["/f"] = 15;
  p.Files["/f"] = FileMark{"", false, 3, {"prompt"}, -1, {}, {}, false};  // a window open
  p.Offsets["/g"] = 17;
  p.Files["/g"] = FileMark{"", false, 4, {"prompt"}, -1, {}, {}, false};
  ASSERT_TRUE(saveWatchProgress(path, p).has_value());
  EXPECT_EQ(loadWatchProgress(path).Files.at("/e").ReplayDone, p.Files["/e"].ReplayDone);
  ASSERT_TRUE(journalWatchIntent(path, "/a", 50, {"a1", "a2", "a3"}).has_value());
  ASSERT_TRUE(journalWatchIntent(path, "/b", 70, {"b1", "b2", "b3"}).has_value());
  ASSERT_TRUE(journalWatchIntent(path, "/c", 90, {"c1", "c2", "c3"}).has_value());
  ASSERT_TRUE(journalWatchIntent(path, "/c", 90, {"", "c2-again", "c3-again"}).has_value());
  ASSERT_TRUE(journalWatchIntent(path, "/d", 95, {"d1", "d2"}).has_value());
  ASSERT_TRUE(journalWatchProgress(path, "/e", 120).has_value());
  // With a window open, even a line wholly buffered is read again (from the window's start);
  // an offset recorded after the save closes the window.
  ASSERT_TRUE(journalWatchIntent(path, "/f", 130, {"f1"}).has_value());
  ASSERT_TRUE(journalWatchProgress(path, "/g", 140).has_value());
  claudeWatchProgress loaded = loadWatchProgress(path);
  EXPECT_EQ(
      loaded.Offsets,
      (std::map<std::string, int64_t>{
          {"/a", 5}, {"/b", 7}, {"/c", 9}, {"/d", 11}, {"/e", 120}, {"/f", 15}, {"/g", 140}}));
  EXPECT_EQ(loaded.Files["/f"].WindowAt, 3);
  EXPECT_EQ(loaded.Files["/f"].WindowDone, (std::vector<std::string>{"prompt"}));
  EXPECT_EQ(loaded.Files["/g"].WindowAt, -1);
  const struct {
    std::string file;
    int64_t end;
    std::vector<std::string> done;
  } kWant[] = {{"/a", 50, {"prompt"}},
               {"/b", 70, {"", "tool_call"}},
               {"/c", 90, {"prompt", "file_diff"}},
               {"/d", -1, {}},
               {"/e", -1, {}},
               {"/f", 130, {"command"}},
               {"/g", -1, {}}};
  for (const auto& want : kWant) {
    SCOPED_TRACE(want.file);
    const FileMark& mark = loaded.Files[want.file];
    EXPECT_EQ(mark.ReplayEnd, want.end);
    EXPECT_EQ(mark.ReplayDone, want.done);
  }
  // The mark survives a full save.
  ASSERT_TRUE(saveWatchProgress(path, loaded).has_value());
  const std::string saved = readText(path);
  EXPECT_NE(
      saved.find("\"/b\":{\"id\":\"\",\"replay\":{\"done\":[\"\",\"tool_call\"],\"end\":70}}"),
      std::string::npos)
      << saved;
  EXPECT_NE(saved.find("\"/f\":{\"id\":\"\",\"replay\":{\"done\":[\"command\"],\"end\":130},"
                       "\"window\":{\"at\":3,\"done\":[\"prompt\"]}}"),
            std::string::npos)
      << saved;
  claudeWatchProgress again = loadWatchProgress(path);  // not cached: read from the file
  EXPECT_EQ(again.Files["/b"].ReplayEnd, 70);
  EXPECT_EQ(again.Files["/b"].ReplayDone, (std::vector<std::string>{"", "tool_call"}));
  EXPECT_EQ(again.Files["/f"].WindowAt, 3);
  EXPECT_EQ(again.Files["/f"].WindowDone, (std::vector<std::string>{"prompt"}));
}

// Offset records made while a window is open carry where it starts and the kinds the line
// offered: they add up while it starts at the same place, a window starting elsewhere replaces
// it, and a record without one closes it.
TEST(WatchProgress, OffsetRecordsCarryTheFilesWindow) {
  TempDir tmpDir;
  std::string path = realDir(tmpDir) + "/progress.json";
  const claudeWatchProgress empty;
  ASSERT_TRUE(saveWatchProgress(path, empty).has_value());  // not kept: loading reads the files
  ASSERT_TRUE(journalWatchProgress(path, "/a", 10, 4, {"prompt"}).has_value());
  ASSERT_TRUE(journalWatchProgress(path, "/a", 20, 4, {"command", "file_diff"}).has_value());
  ASSERT_TRUE(journalWatchProgress(path, "/b", 10, 2, {"prompt"}).has_value());
  ASSERT_TRUE(journalWatchProgress(path, "/b", 30, 25, {"command"}).has_value());
  ASSERT_TRUE(journalWatchProgress(path, "/c", 10, 2, {"prompt"}).has_value());
  ASSERT_TRUE(journalWatchProgress(path, "/c", 40).has_value());
  EXPECT_NE(readText(path + ".journal").find("[\"/a\",20,4,[\"command\",\"file_diff\"]]\n"),
            std::string::npos);
  claudeWatchProgress p = loadWatchProgress(path);
  EXPECT_EQ(p.Offsets, (std::map<std::string, int64_t>{{"/a", 20}, {"/b", 30}, {"/c", 40}}));
  EXPECT_EQ(p.Files["/a"].WindowAt, 4);
  EXPECT_EQ(p.Files["/a"].WindowDone, (std::vector<std::string>{"prompt", "command", "file_diff"}));
  EXPECT_EQ(p.Files["/b"].WindowAt, 25);
  EXPECT_EQ(p.Files["/b"].WindowDone, (std::vector<std::string>{"command"}));
  EXPECT_EQ(p.Files["/c"].WindowAt, -1);
  EXPECT_TRUE(p.Files["/c"].WindowDone.empty());
}

// The window goes back to the last run's stop (the progress file's time) within the
// catch-up limit; otherwise it is the session's own.
TEST(WatchProgress, ResumeWindowFollowsTheLastRunWithinTheCatchUpLimit) {
  TempDir tmpDir;
  std::string path = realDir(tmpDir) + "/progress.json";
  platform::Time now = platform::now();
  platform::Time window = platform::addSeconds(now, -120);
  EXPECT_EQ(resumeWindow(path, window, now), window);
  writeText(path, "{}");
  const struct {
    long age;
    bool resumed;
  } kCases[] = {{0, false}, {600, true}, {20 * 3600, true}, {25 * 3600, false}, {-600, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.age);
    qt::testing::setMtimeFromNow(path, -c.age);
    auto stat = platform::statFile(path);
    ASSERT_TRUE(stat.has_value());
    platform::Time want = c.resumed ? platform::addSeconds(stat->mtime, -120) : window;
    platform::Time got = resumeWindow(path, window, now);
    EXPECT_LE(got, window);
    EXPECT_EQ(got.sec, want.sec);
  }
}

TEST(StateDir, LooseDirectoryIsTightenedAndOthersRefused) {
  TempDir tmpDir;
  std::string dir = realDir(tmpDir) + "/state";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_TRUE(secureStateDir(dir).has_value());
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(secureStateDir(realDir(tmpDir) + "/missing").has_value());
  writeText(realDir(tmpDir) + "/file", "");
  auto refused = secureStateDir(realDir(tmpDir) + "/file");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("cannot be restricted"), std::string::npos);
}

TEST(WatchProgress, MissingOrDamagedFilesGiveWhatDecodes) {
  TempDir tmpDir;
  const std::string tmp = realDir(tmpDir);
  auto missing = loadWatchProgress((tmp + "/" + "none.json"));
  EXPECT_TRUE(missing.Offsets.empty() && missing.Match.empty());
  writeText((tmp + "/" + "bad.json"), "{not json");
  auto bad = loadWatchProgress((tmp + "/" + "bad.json"));
  EXPECT_TRUE(bad.Offsets.empty() && bad.Match.empty());
  writeText((tmp + "/" + "partial.json"), R"({"offsets":{"a":5,"b":"x","c":1.5},"match":[]})");
  auto partial = loadWatchProgress((tmp + "/" + "partial.json"));
  EXPECT_EQ(partial.Offsets, (std::map<std::string, int64_t>{{"a", 5}}));
  EXPECT_TRUE(partial.Match.empty());
}

TEST(WatchProgress, KeptRecordIsUsedOnlyWhileTheFileIsUnchanged) {
  TempDir tmpDir;
  const std::string tmp = realDir(tmpDir);
  std::string path = tmp + "/progress.json";
  claudeWatchProgress p;
  p.Offsets = {{"/a.jsonl", 7}};
  ASSERT_TRUE(saveWatchProgress(path, claudeWatchProgress(p)).has_value());
  EXPECT_EQ(loadWatchProgress(path).Offsets, p.Offsets);
  EXPECT_EQ(loadWatchProgress(path).Offsets, p.Offsets);  // read from the file again

  ASSERT_TRUE(saveWatchProgress(path, claudeWatchProgress(p)).has_value());
  writeText(path, R"({"offsets":{"/a.jsonl":12345},"match":{}})");
  EXPECT_EQ(loadWatchProgress(path).Offsets.at("/a.jsonl"), 12345);

  ASSERT_TRUE(saveWatchProgress(path, claudeWatchProgress(p)).has_value());
  ASSERT_TRUE(platform::removeFile(path).has_value());
  EXPECT_TRUE(loadWatchProgress(path).Offsets.empty());
}

TEST(WatcherState, OmitsZeroMembersAndCreatesDirectory) {
  TempDir tmpDir;
  const std::string tmp = realDir(tmpDir);
  std::string path = (tmp + "/" + "new/dir/claude-watcher.json");
  claudeWatcherState s{42, "2026-01-02T03:04:05.5Z", "", "", 0, 0, false};
  ASSERT_TRUE(saveWatcherState(path, s).has_value());
  EXPECT_EQ(readText(path), R"({"pid":42,"startedAt":"2026-01-02T03:04:05.5Z"})");
  s = {7, "a", "/l.log", "b", 3, 1024, true};
  ASSERT_TRUE(saveWatcherState(path, s).has_value());
  EXPECT_EQ(readText(path), R"({"pid":7,"startedAt":"a","logPath":"/l.log",)"
                            R"("lastHeartbeat":"b","eventsSent":3,"bytesConsumed":1024,)"
                            R"("degraded":true})");
  auto back = loadWatcherState(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->PID, 7);
  EXPECT_EQ(back->LastHeartbeat, "b");
  EXPECT_EQ(back->BytesConsumed, 1024);
  EXPECT_TRUE(back->Degraded);
}

TEST(WatcherState, RunningLiveAndStaleProcesses) {
  TempDir tmpDir;
  const std::string tmp = realDir(tmpDir);
  std::string state = (tmp + "/" + "w.json"), progress = (tmp + "/" + "w-progress.json");
  EXPECT_FALSE(isWatcherRunning(state, progress).second);

  writeText(progress, "{}");
  ASSERT_TRUE(
      saveWatcherState(state, {platform::currentPid(), "t", "", "", 0, 0, false}).has_value());
  auto [live, running] = isWatcherRunning(state, progress);
  EXPECT_TRUE(running);
  EXPECT_EQ(live.PID, platform::currentPid());

  ASSERT_TRUE(saveWatcherState(state, {deadPid(), "t", "", "", 0, 0, false}).has_value());
  EXPECT_FALSE(isWatcherRunning(state, progress).second);
  EXPECT_FALSE(platform::pathExists(state));
  EXPECT_TRUE(platform::pathExists(progress));  // a restart resumes from it

  writeText(state, "garbage");
  EXPECT_FALSE(isWatcherRunning(state, progress).second);
  EXPECT_TRUE(platform::pathExists(state));
}

TEST(ProcessExists, Cases) {
  EXPECT_TRUE(processExists(platform::currentPid()));
  EXPECT_FALSE(processExists(0));
  EXPECT_FALSE(processExists(-5));
  EXPECT_FALSE(processExists(deadPid()));
}

}  // namespace
}  // namespace qt::watch
