#include "velmoran/base/debug_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velmoran {
namespace {

TEST(DebugQuotedTest, EscapesWhatWouldBreakOrBlurALine) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The NUL row passes its length, 8, so the embedded NUL stays in the string.
  const Case cases[] = {
      {"", R"("")"},
      {"plain words", R"("plain words")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\path)", R"("C:\\path")"},
      {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
      {std::string("nul\0byte", 8), R"("nul\0byte")"},
      {"\x1b[31m\x7f", R"("\u{1b}[31m\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.quoted);
    EXPECT_EQ(debug_quoted(row.text), row.quoted);
  }
}

}  // namespace
}  // namespace velmoran
