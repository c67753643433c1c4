/*
 * Checks how `next_sse_data_line` pulls data payloads from a `LineBuffer`. Only lines starting
 * with lowercase `data:` produce payloads; the padding around the value is trimmed and invalid
 * UTF-8 is replaced. An unterminated line stays in the buffer, and results do not depend on how
 * the input was split. The buffer applies no length limit itself.
 */
#include "velmoran/llm/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmoran::llm {
namespace {

// Calls the reader until it returns nothing, meaning no complete line is left. A partial last line
// stays in the buffer.
std::vector<std::string> drain(LineBuffer& buffer) {
  std::vector<std::string> payloads;
  while (auto payload = next_sse_data_line(buffer))
    payloads.push_back(*payload);
  return payloads;
}

TEST(SseTest, DataLinePayloads) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> payloads;
    // Bytes still in the buffer after draining; only an unterminated line leaves any.
    std::size_t left;
  };
  const Case cases[] = {
      {"with blank", "data: x\n", {"x"}, 0},
      {"without blank, CRLF", "data:x\r\n", {"x"}, 0},
      {"padding trimmed", "data:   x  \n", {"x"}, 0},
      {"empty payload", "data:\n", {""}, 0},
      {"comment", ": keep-alive\n", {}, 0},
      {"event field", "event: message\n", {}, 0},
      {"id field", "id: 7\n", {}, 0},
      {"capitals", "DATA: x\n", {}, 0},
      {"leading blank", " data: x\n", {}, 0},
      {"empty line", "\n", {}, 0},
      {"bare word", "data\n", {}, 0},
      {"unterminated stays", "data: x", {}, 7},
      {"event then two data lines", "event: e\ndata: 1\ndata: 2\n", {"1", "2"}, 0},
      {"invalid byte", "data: a\xffz\n", {"a\xEF\xBF\xBDz"}, 0},
      {"unicode white space trimmed", "data:\xE2\x80\x83x\xC2\xA0\n", {"x"}, 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    LineBuffer buffer;
    buffer.append(row.input);
    EXPECT_EQ(drain(buffer), row.payloads);
    EXPECT_EQ(buffer.size(), row.left);
  }
}

TEST(SseTest, PiecesOfAnySizeGiveTheSamePayloads) {
  std::string stream;
  for (int line_idx = 0; line_idx < 200; ++line_idx) {
    stream += "event: delta\r\ndata: {\"n\":" + std::to_string(line_idx) + "}\r\n\r\n";
  }
  stream += "data: [DONE]";  // last line without a line end
  LineBuffer whole;
  whole.append(stream);
  whole.append("\n");
  const auto expected = drain(whole);
  ASSERT_EQ(expected.size(), 201u);
  EXPECT_EQ(expected.back(), "[DONE]");

  // Draining after every append imitates a network stream. The final "\n" completes the last line,
  // giving 200 delta payloads plus `[DONE]`, 201 in all.
  for (std::size_t piece : {1u, 64u, 16384u}) {
    SCOPED_TRACE(piece);
    LineBuffer buffer;
    std::vector<std::string> got;
    for (std::size_t offset = 0; offset < stream.size(); offset += piece) {
      buffer.append(std::string_view(stream).substr(offset, piece));
      for (auto& payload : drain(buffer))
        got.push_back(std::move(payload));
    }
    buffer.append("\n");
    for (auto& payload : drain(buffer))
      got.push_back(std::move(payload));
    EXPECT_EQ(got, expected);
  }
}

// A line twice `kMaxUnterminatedLine` that arrives together with its line feed is read whole, and
// the buffer is left empty.
TEST(SseTest, LongLineArrivingWithItsLineFeedIsRead) {
  LineBuffer buffer;
  std::string payload(2 * kMaxUnterminatedLine, 'a');
  buffer.append("data: " + payload + "\n");
  auto got = next_sse_data_line(buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), payload.size());
  EXPECT_TRUE(buffer.empty());
}

// The buffer keeps every byte of an unterminated line past the limit. The limit is applied by the
// stream reader, not here.
TEST(SseTest, UnterminatedLineByteByByteKeepsEveryByte) {
  LineBuffer buffer;
  for (std::size_t byte_idx = 0; byte_idx < kMaxUnterminatedLine + 1; ++byte_idx) {
    buffer.append("a");
    ASSERT_FALSE(next_sse_data_line(buffer));
  }
  EXPECT_EQ(buffer.size(), kMaxUnterminatedLine + 1);
}

}  // namespace
}  // namespace velmoran::llm
