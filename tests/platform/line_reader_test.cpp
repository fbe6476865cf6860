/*
 * Tests three ways of reading newline-terminated text: LineScanner pulling lines one at a time
 * under a length limit, readCompleteLines handing each finished line with its line feed to a
 * callback and returning the bytes it consumed, and readLineRun, which reads an open descriptor,
 * reports each line's end, skips over-long lines and lets the handler stop early. The consumed
 * counts are what a caller adds to its offset to resume reading a growing file.
 */
#include "platform/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/watch_fixture.h"

namespace qt::platform {
namespace {

using qt::testing::readText;
using qt::testing::realDir;
using qt::testing::TempDir;
using qt::testing::writeText;

// Drains a scanner over the file, returning the lines without terminators and reporting through
// failed whether the scanner ended in its failed state.
std::vector<std::string> scanAll(const std::string& path, size_t maxLine, bool* failed) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY));
  LineScanner s(fd.get(), maxLine);
  std::vector<std::string> lines;
  std::string_view line;
  while (s.next(line)) lines.emplace_back(line);
  *failed = s.failed();
  return lines;
}

// A CR before LF is stripped, a last line without LF is still returned and empty lines are kept; a
// line over maxLine stops the scan with failed set, so the lines after it never come back.
TEST(LineScanner, Cases) {
  const struct {
    std::string text;
    size_t maxLine;
    std::vector<std::string> want;
    bool failed;
  } kCases[] = {
      {"", 100, {}, false},
      {"a\nb\n", 100, {"a", "b"}, false},
      {"a\r\nb", 100, {"a", "b"}, false},
      {"\n\nx", 100, {"", "", "x"}, false},
      {"short\n" + std::string(20, 'y') + "\nnext\n", 10, {"short"}, true},
      {std::string(200000, 'z') + "\nend", 300000, {std::string(200000, 'z'), "end"}, false},
  };
  TempDir tmpDir;
  const std::string tmp = realDir(tmpDir);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(i);
    std::string path = (tmp + "/" + "f" + std::to_string(i));
    writeText(path, kCases[i].text);
    bool failed = false;
    EXPECT_EQ(scanAll(path, kCases[i].maxLine, &failed), kCases[i].want);
    EXPECT_EQ(failed, kCases[i].failed);
  }
}

TEST(ReadCompleteLines, StopsBeforePartialLineAndResumesAtOffset) {
  TempDir tmpDir;
  const std::string tmp = realDir(tmpDir);
  std::string path = (tmp + "/" + "t.jsonl");
  writeText(path, "one\n  \ntwo\npart");
  std::vector<std::string> got;
  auto collect = [&](std::string_view l) { got.emplace_back(l); };
  auto n = readCompleteLines(path, 0, collect);
  ASSERT_TRUE(n.has_value());
  // 11 is the three finished lines, 4 + 3 + 4 bytes; the unterminated 'part' is left for a later
  // call.
  EXPECT_EQ(*n, 11);
  // Lines keep their line feed, and a line of only spaces is passed on, not skipped.
  EXPECT_EQ(got, (std::vector<std::string>{"one\n", "  \n", "two\n"}));

  // Appends, so 'part' becomes the finished line 'partial\n'.
  writeText(path, "ial\n", true);
  got.clear();
  n = readCompleteLines(path, 11, collect);
  ASSERT_TRUE(n.has_value());
  // The count is relative to the offset given: the 8 bytes of 'partial\n', making the caller's
  // next offset 11 + 8 = 19.
  EXPECT_EQ(*n, 8);
  EXPECT_EQ(got, (std::vector<std::string>{"partial\n"}));

  got.clear();
  n = readCompleteLines(path, 1000, collect);
  ASSERT_TRUE(n.has_value());
  // An offset past the end yields no lines and zero bytes rather than an error, while a missing
  // file is an error.
  EXPECT_EQ(*n, 0);
  EXPECT_FALSE(readCompleteLines((tmp + "/" + "missing"), 0, collect).has_value());
}

TEST(ReadCompleteLines, LinesLongerThanTheReadChunk) {
  TempDir tmpDir;
  const std::string tmp = realDir(tmpDir);
  std::string path = (tmp + "/" + "big.jsonl");
  std::string big(300000, 'q');
  writeText(path, big + "\nx\n" + big);
  std::vector<size_t> sizes;
  auto n = readCompleteLines(path, 0, [&](std::string_view l) { sizes.push_back(l.size()); });
  ASSERT_TRUE(n.has_value());
  // 300003 is 300000 plus the first line feed, plus 2 for 'x\n'; the final 300000 bytes have no
  // line feed and are not counted.
  EXPECT_EQ(*n, 300003);
  EXPECT_EQ(sizes, (std::vector<size_t>{300001, 2}));
}

// Over-long lines are consumed unread, once: a finished one at once, an unfinished one up to
// the end of the file and then, on the next read, up to its line feed.
TEST(ReadLineRun, SkipsOverLongLinesOnce) {
  TempDir tmpDir;
  const std::string tmp = realDir(tmpDir);
  std::string path = tmp + "/t.jsonl";
  std::string big(200000, 'x');
  writeText(path, "a\n" + big + "\nb\n" + big);
  std::vector<std::string> got;
  std::vector<int64_t> ends;
  auto collect = [&](std::string_view l, int64_t end) {
    got.emplace_back(l);
    ends.push_back(end);
    return true;
  };
  auto fd = openRegular(path);
  ASSERT_TRUE(fd.has_value());
  auto run = readLineRun(fd->get(), 0, 1000, false, collect);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(got, (std::vector<std::string>{"a\n", "b\n"}));
  // Ends are counted from the starting offset: 'a\n' ends at 2, and 'b\n' at 2 + 200001 + 2 =
  // 200005.
  EXPECT_EQ(ends, (std::vector<int64_t>{2, 200005}));
  EXPECT_EQ(run->longLines, 2);
  EXPECT_TRUE(run->insideLongLine);
  int64_t size = static_cast<int64_t>(readText(path).size());
  // The unfinished long line at the end is consumed up to end of file as well, and insideLongLine
  // tells the next call it starts mid-line.
  EXPECT_EQ(run->consumed, size);

  writeText(path, "tail of it\nc\n", true);
  got.clear();
  ends.clear();
  // Passing true resumes inside that long line, so 'tail of it\n' (11 bytes) is dropped without
  // counting as another long line, and 'c\n' ends at 11 + 2 = 13.
  run = readLineRun(fd->get(), size, 1000, true, collect);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(got, (std::vector<std::string>{"c\n"}));
  EXPECT_EQ(ends, (std::vector<int64_t>{13}));
  EXPECT_FALSE(run->insideLongLine);
  EXPECT_EQ(run->longLines, 0);
  EXPECT_EQ(run->consumed, 13);
}

TEST(ReadLineRun, HandlerStopsBeforeALine) {
  TempDir tmpDir;
  std::string path = realDir(tmpDir) + "/t.jsonl";
  writeText(path, "one\ntwo\nthree\n");
  auto fd = openRegular(path);
  ASSERT_TRUE(fd.has_value());
  std::vector<std::string> got;
  auto run = readLineRun(fd->get(), 0, 1000, false, [&](std::string_view l, int64_t) {
    if (l == "three\n") return false;
    got.emplace_back(l);
    return true;
  });
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(got, (std::vector<std::string>{"one\n", "two\n"}));
  // consumed stops before the refused line: 4 + 4 = 8, leaving 'three\n' for the next call.
  EXPECT_EQ(run->consumed, 8);
}

}  // namespace
}  // namespace qt::platform
