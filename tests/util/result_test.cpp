/*
 * Checks that wrap adds context to the message but keeps the inner error's kind and code, and that
 * QT_TRY_ASSIGN passes an error up unchanged.
 */
#include "util/result.h"

#include <gtest/gtest.h>

namespace qt {
namespace {

Result<int> parsePositive(int v) {
  if (v <= 0) return Error(ErrorKind::kInvalidArgument, "not positive");
  return v;
}

Result<int> twice(int v) {
  // For -1 the macro returns parsePositive's error from twice, so the doubling line never runs.
  QT_TRY_ASSIGN(int got, parsePositive(v));
  return got * 2;
}

TEST(Result, WrapKeepsKindThroughTheChain) {
  Error inner(ErrorKind::kIngestHTTP, "ingest returned 422");
  inner.setCode(422);
  // Each wrap puts its text in front of the message. The kind and the 422 code stay findable on
  // the outer error.
  Error outer = wrap("sign event", wrap("post", inner));
  EXPECT_EQ(outer.message(), "sign event: post: ingest returned 422");
  EXPECT_EQ(outer.kind(), ErrorKind::kIngestHTTP);
  ASSERT_NE(outer.find(ErrorKind::kIngestHTTP), nullptr);
  EXPECT_EQ(outer.find(ErrorKind::kIngestHTTP)->code(), 422);
  EXPECT_FALSE(outer.is(ErrorKind::kIo));
}

TEST(Result, TryAssignPropagates) {
  EXPECT_EQ(*twice(4), 8);
  auto bad = twice(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "not positive");
  Status st = Error("x");
  Status copy = st;
  EXPECT_FALSE(copy.has_value());
  EXPECT_TRUE(ok().has_value());
}

}  // namespace
}  // namespace qt
