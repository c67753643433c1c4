/*
 * Tests the serve layer's framing. read_frame turns a client's text into a channel and a data
 * value, message_text writes that value back as compact JSON, and agent_frame wraps a message in a
 * compact agent frame. Only agent frames are forwarded. fs frames parse but are not handed on, and
 * malformed or ambiguous frames yield nothing.
 */
#include "velmoran/serve/frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmoran::serve {
namespace {

TEST(Frame, ReadsTheFormsAClientMaySendAndRefusesTheRest) {
  struct Case {
    std::string name;
    std::string text;
    // The message handed on, or nullopt when the frame is unreadable or not
    // on "agent".
    std::optional<std::string> forwarded;
  };
  // deep nests 126 arrays, which with the frame's own object makes 127 levels and is accepted.
  // too_deep adds one more, making 128, and is refused.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  const std::vector<Case> cases = {
      {"channel first", R"({"channel":"agent","data":{"id":1}})", R"({"id":1})"},
      {"data first", R"({"data":{"id":1},"channel":"agent"})", R"({"id":1})"},
      {"a third member is skipped", R"({"channel":"agent","x":[1],"data":2})", "2"},
      {"array form", R"(["agent",{"id":1}])", R"({"id":1})"},
      {"channel as a tagged object", R"({"channel":{"agent":null},"data":3})", "3"},
      {"white space around, kept order, compacted",
       " \n{ \"channel\" : \"agent\", \"data\" : { \"b\" : 1 , \"a\" : [ 2 ] } }\r\n",
       R"({"b":1,"a":[2]})"},
      {"a string value stays a string", R"({"channel":"agent","data":"x\"y"})", R"("x\"y")"},
      {"null data", R"({"channel":"agent","data":null})", "null"},
      {"127 levels with the frame's own", R"({"channel":"agent","data":)" + deep + "}", deep},
      {"fs is read but not forwarded", R"({"channel":"fs","data":{}})", std::nullopt},
      {"unknown channel", R"({"channel":"other","data":{}})", std::nullopt},
      {"no data", R"({"channel":"agent"})", std::nullopt},
      {"channel twice", R"({"channel":"agent","channel":"agent","data":1})", std::nullopt},
      {"data twice", R"({"channel":"agent","data":1,"data":2})", std::nullopt},
      {"empty text", "", std::nullopt},
      {"two values", R"({"channel":"agent","data":1}{"channel":"agent","data":2})", std::nullopt},
      {"array of three", R"(["agent",1,2])", std::nullopt},
      {"tagged channel in the array form", R"([{"agent":null},1])", std::nullopt},
      {"tagged channel with a value", R"({"channel":{"agent":1},"data":1})", std::nullopt},
      {"128 levels", R"({"channel":"agent","data":)" + too_deep + "}", std::nullopt},
      {"a bare string", R"("agent")", std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto frame = read_frame(row.text);
    std::optional<std::string> forwarded;
    // A frame is forwarded only when it parses and its channel is Agent, so fs, unknown channels
    // and refused frames all end as nullopt here.
    if (frame && frame->channel == FrameChannel::Agent) forwarded = message_text(frame->data);
    EXPECT_EQ(forwarded, row.forwarded);
  }
  // Shows that fs, which is nullopt in the table above, actually parsed and carries
  // FrameChannel::Fs rather than being refused.
  const auto fs = read_frame(R"({"channel":"fs","data":{}})");
  ASSERT_TRUE(fs.has_value());
  EXPECT_EQ(fs->channel, FrameChannel::Fs);
}

// agent_frame re-serialises the message. Pretty text is compacted, 64-bit extremes keep all their
// digits, floats print in shortest form with a fractional part (1e2 becomes 100.0), and control
// characters are escaped. Text that is not exactly one JSON value gives nullopt.
TEST(Frame, WritesOneCompactAgentFrameOrNothing) {
  struct Case {
    std::string name;
    std::string message;
    std::optional<std::string> frame;
  };
  const std::vector<Case> cases = {
      {"pretty message", "{\n  \"id\": 1,\n  \"method\": \"x\"\n}\n",
       R"({"channel":"agent","data":{"id":1,"method":"x"}})"},
      {"big integers keep their digits", R"([18446744073709551615,-9223372036854775808])",
       R"({"channel":"agent","data":[18446744073709551615,-9223372036854775808]})"},
      {"floats in shortest form", "[1.50, 1e2]", R"({"channel":"agent","data":[1.5,100.0]})"},
      {"control characters escaped", "\"a\\u0001\\t\"",
       R"({"channel":"agent","data":"a\u0001\t"})"},
      {"two messages", "{}{}", std::nullopt},
      {"not JSON", "hello", std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(agent_frame(row.message), row.frame);
  }
}

}  // namespace
}  // namespace velmoran::serve
