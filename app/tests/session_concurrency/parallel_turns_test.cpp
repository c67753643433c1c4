// Turns of two sessions on one connection at the same time, through the
// dispatcher: each session's events carry its own ids and its own text only,
// in order, and each ends with its own "stream:done".
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "lib/session_test_support.h"

namespace velmoran::app {
namespace {

using testing::ScriptedResponse;
using testing::SessionCommandsFixture;
using testing::text_reply;

class ParallelTurnsTest : public ::testing::Test, protected SessionCommandsFixture {};

std::vector<std::string> numbered(char letter, int count, std::string& joined) {
  std::vector<std::string> pieces;
  for (int piece_idx = 0; piece_idx < count; ++piece_idx) {
    pieces.push_back(std::string(1, letter) + std::to_string(piece_idx) + " ");
    joined += pieces.back();
  }
  return pieces;
}

TEST_F(ParallelTurnsTest, TwoSessionsStreamingAtOnceKeepTheirEventsApart) {
  const std::string first = create_session();
  const std::string second = create_session();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  std::string text_a;
  std::string text_b;
  const auto pieces_a = numbered('a', 2000, text_a);
  const auto pieces_b = numbered('b', 2000, text_b);
  // Which session gets which reply depends on which asks first; the first
  // reply waits until both have asked, so the two turns overlap.
  ScriptedResponse reply_a = ScriptedResponse::event_stream(text_reply(pieces_a), 512);
  reply_a.before_answer = [this] {
    static_cast<void>(server_.wait_for_requests(2, std::chrono::seconds(30)));
  };
  server_.push(std::move(reply_a));
  server_.push(ScriptedResponse::event_stream(text_reply(pieces_b), 512));

  auto turn_one =
      std::async(std::launch::async, [&] { return call("send_prompt", prompt_args(first, "1")); });
  auto turn_two =
      std::async(std::launch::async, [&] { return call("send_prompt", prompt_args(second, "2")); });
  EXPECT_EQ(turn_one.get(), ok(nullptr));
  EXPECT_EQ(turn_two.get(), ok(nullptr));

  std::vector<std::string> texts;
  for (const std::string& session : {first, second}) {
    SCOPED_TRACE(session);
    const auto events = stream_events(session);
    ASSERT_GE(events.size(), 2U);
    EXPECT_EQ(events.back().name, "stream:done");
    std::string streamed;
    for (std::size_t event_idx = 0; event_idx + 1 < events.size(); ++event_idx) {
      ASSERT_EQ(events[event_idx].name, "stream:chunk");
      EXPECT_EQ(events[event_idx].payload["connectionId"], "local:p1");
      streamed += events[event_idx].payload["text"].get<std::string>();
    }
    texts.push_back(streamed);
  }
  // Each session got one whole reply, in order, and not the other's.
  EXPECT_TRUE((texts[0] == text_a && texts[1] == text_b) ||
              (texts[0] == text_b && texts[1] == text_a));
  EXPECT_EQ(sink_->named("stream:done").size(), 2U);
}

}  // namespace
}  // namespace velmoran::app
