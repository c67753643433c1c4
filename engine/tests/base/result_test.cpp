/*
 * Tests Result, which holds either a value or an EngineError. The helpers below return one or the
 * other, and VELMORAN_TRY either unwraps a value or returns the error from the enclosing function
 * at once. The tests cover propagation, Result<void>, move-only payloads, conversion of a library
 * error and value_or.
 */
#include "velmoran/base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velmoran {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return EngineError::parse(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int> sum_two(const char* text) {
  // On failure VELMORAN_TRY returns from sum_two right here, so for "3x" the first digit parses
  // and the second ends the call with its parse error.
  int first = VELMORAN_TRY(parse_digit(text[0]));
  int second = VELMORAN_TRY(parse_digit(text[1]));
  return first + second;
}

Result<void> require_digit(char c) {
  VELMORAN_TRY(parse_digit(c));
  return ok();
}

Result<std::unique_ptr<int>> make_boxed(bool fail) {
  if (fail) return IoError::from_errno(EACCES);  // a library error converts to EngineError
  return std::make_unique<int>(7);
}

TEST(ResultTest, TryPropagatesTheFirstError) {
  auto good = sum_two("34");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 7);

  auto bad = sum_two("3x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), EngineError::Kind::Parse);
  // to_string is the kind's label followed by the message given to EngineError::parse.
  EXPECT_EQ(bad.error().to_string(), "Parse error: not a digit: x");
}

TEST(ResultTest, VoidResultsPropagateToo) {
  EXPECT_TRUE(require_digit('5').has_value());
  auto failed = require_digit('?');
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Parse);
}

TEST(ResultTest, HoldsMoveOnlyValuesAndConvertsLibraryErrors) {
  auto boxed = make_boxed(false);
  ASSERT_TRUE(boxed);
  // The payload is move-only, so it is taken out of an rvalue Result instead of being copied.
  std::unique_ptr<int> owned = std::move(boxed).value();
  EXPECT_EQ(*owned, 7);

  auto failed = make_boxed(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(failed.error().to_string(), "IO error: Permission denied (os error 13)");
}

TEST(ResultTest, ValueOrFallsBackOnlyOnFailure) {
  EXPECT_EQ(parse_digit('4').value_or(-1), 4);
  EXPECT_EQ(parse_digit('z').value_or(-1), -1);
}

}  // namespace
}  // namespace velmoran
