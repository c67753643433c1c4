/*
 * Checks SseEventParser, which turns a server-sent-event byte stream into SseEvent values holding
 * an event type, data and id, against a table of streams covering line ends, comments, id
 * carry-over, field forms and byte-level edge cases. Each table stream is fed whole and again in
 * one- and three-byte slices, so the results must not depend on where chunk boundaries fall.
 * Separate tests cover the retry field and a line far longer than any chunk.
 */
#include "velmoran/mcp/sse_event_parser.h"

#include <gtest/gtest.h>

namespace velmoran::mcp {
namespace {

// Feeds consecutive slices of piece_size bytes (the last may be shorter) to one parser, which must
// carry a partial line over between calls; events from all feeds collect in one vector.
std::vector<SseEvent> parse_in_pieces(std::string_view stream, std::size_t piece_size) {
  SseEventParser parser;
  std::vector<SseEvent> events;
  for (std::size_t at = 0; at < stream.size(); at += piece_size)
    parser.feed(stream.substr(at, piece_size), events);
  return events;
}

TEST(SseEventParser, ReadsEventsAsTheEventStreamFormatSays) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<SseEvent> events;
  };
  // The NUL case passes an explicit length of 32 so the embedded zero byte stays inside the string
  // instead of ending it there.
  const Case cases[] = {
      {"one data line", "data: {}\n\n", {{"message", "{}", ""}}},
      {"named event with id", "event: message\nid: 7\ndata: x\n\n", {{"message", "x", "7"}}},
      {"other event type", "event: endpoint\ndata: /mcp\n\n", {{"endpoint", "/mcp", ""}}},
      {"multi-line data joined", "data: a\ndata:b\ndata:  c\n\n", {{"message", "a\nb\n c", ""}}},
      {"CRLF line ends", "data: a\r\ndata: b\r\n\r\n", {{"message", "a\nb", ""}}},
      {"lone CR line ends", "data: a\rdata: b\r\r", {{"message", "a\nb", ""}}},
      {"comments skipped", ": keep-alive\ndata: x\n: again\n\n", {{"message", "x", ""}}},
      {"no data, no event", "event: ping\nid: 3\n\ndata: y\n\n", {{"message", "y", "3"}}},
      {"empty data is an event", "data:\n\n", {{"message", "", ""}}},
      {"id carries over",
       "id: 1\ndata: a\n\ndata: b\n\nid:\ndata: c\n\n",
       {{"message", "a", "1"}, {"message", "b", "1"}, {"message", "c", ""}}},
      {"id with NUL ignored",
       std::string("id: 5\ndata: a\n\nid: x\0y\ndata: b\n\n", 32),
       {{"message", "a", "5"}, {"message", "b", "5"}}},
      {"field without colon", "data\n\n", {{"message", "", ""}}},
      {"unknown field ignored", "foo: bar\ndata: z\n\n", {{"message", "z", ""}}},
      {"leading byte-order mark",
       "\xEF\xBB\xBF"
       "data: x\n\n",
       {{"message", "x", ""}}},
      {"unfinished event dropped", "data: done\n\ndata: cut", {{"message", "done", ""}}},
      {"invalid UTF-8 replaced",
       "data: a\xFF"
       "b\n\n",
       {{"message",
         "a\xEF\xBF\xBD"
         "b",
         ""}}},
  };
  for (const auto& row : cases) {
    // A size of length + 1 feeds everything in one call, while slices of 1 and 3 split CRLF pairs
    // and multi-byte sequences across calls.
    for (std::size_t piece : {row.stream.size() + 1, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(parse_in_pieces(row.stream, piece), row.events);
    }
  }
}

TEST(SseEventParser, ReadsRetryOnlyWhenItIsAllDigits) {
  SseEventParser parser;
  std::vector<SseEvent> events;
  parser.feed("retry: 1500\n", events);
  EXPECT_EQ(parser.retry_ms(), 1500u);
  // Neither 15x nor -1 is all digits, so the earlier 1500 stays, and retry lines alone never
  // produce an event.
  parser.feed("retry: 15x\nretry: -1\n", events);
  EXPECT_EQ(parser.retry_ms(), 1500u);
  EXPECT_TRUE(events.empty());
}

TEST(SseEventParser, HasNoLimitOnTheLengthOfALine) {
  const std::string payload(3 * 1024 * 1024, 'p');
  // The 3 MiB line arrives over 48 feeds of 64 KiB before its newline is seen.
  const auto events = parse_in_pieces("data: " + payload + "\n\n", 65536);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data.size(), payload.size());
}

}  // namespace
}  // namespace velmoran::mcp
