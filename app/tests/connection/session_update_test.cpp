/*
 * These tests cover the connection's session handling. map_session_update turns one agent session
 * update into at most one turn event. prompt_params builds the prompt request from text and image
 * blocks. permission_payload reads a permission request into what the client is shown.
 * PendingPermissionMap parks permission requests until an answer or a cancellation reaches them.
 * The map tests follow the order park, then respond, remove or cancel, and read each request's
 * answer through its own oneshot channel.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmoran/app/connection/pending_permissions.h"
#include "velmoran/app/connection/prompt_turn.h"

namespace velmoran::app {
namespace {

using json::Json;
using Event = SessionTurnEvent;

// block_meta is placed on the content block and chunk_meta on the update itself. A null argument
// leaves that _meta out altogether.
Json text_chunk(Json block_meta, Json chunk_meta = nullptr) {
  Json block = {{"type", "text"}, {"text", "t"}};
  if (!block_meta.is_null()) block["_meta"] = block_meta;
  Json update = {{"sessionUpdate", "agent_message_chunk"}, {"content", block}};
  if (!chunk_meta.is_null()) update["_meta"] = chunk_meta;
  return update;
}

TEST(MapSessionUpdateTest, EachUpdateKindGivesAtMostOneEvent) {
  struct Row {
    const char* name;
    Json update;
    std::optional<Event> expected;
  };
  // A text chunk counts as thinking only when the content block's _meta.kind is the exact string
  // "thinking". Other letter case, a non-string kind, or the marker on the update instead all give
  // plain text.
  const std::vector<Row> rows = {
      {"text", text_chunk(nullptr), Event{Event::Chunk{"t", false}}},
      {"thinking", text_chunk({{"kind", "thinking"}}), Event{Event::Chunk{"t", true}}},
      {"wrong case", text_chunk({{"kind", "Thinking"}}), Event{Event::Chunk{"t", false}}},
      {"not a string", text_chunk({{"kind", true}}), Event{Event::Chunk{"t", false}}},
      {"on the chunk, not the block", text_chunk(nullptr, {{"kind", "thinking"}}),
       Event{Event::Chunk{"t", false}}},
      {"image block",
       {{"sessionUpdate", "agent_message_chunk"},
        {"content", {{"type", "image"}, {"data", "AA=="}, {"mimeType", "image/png"}}}},
       std::nullopt},
      {"tool call without input, named by its title",
       {{"sessionUpdate", "tool_call"}, {"toolCallId", "c1"}, {"title", "Read"}, {"name", "x"}},
       Event{Event::ToolCall{"c1", "Read", std::nullopt}}},
      {"tool call with input",
       {{"sessionUpdate", "tool_call"},
        {"toolCallId", "c1"},
        {"title", "Read"},
        {"rawInput", {{"a", 1}}}},
       Event{Event::ToolCall{"c1", "Read", Json{{"a", 1}}}}},
      {"update without status",
       {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"}},
       Event{Event::ToolUpdate{"c1", "unknown", std::nullopt}}},
      {"update in progress with output",
       {{"sessionUpdate", "tool_call_update"},
        {"toolCallId", "c1"},
        {"status", "in_progress"},
        {"rawOutput", "half"}},
       Event{Event::ToolUpdate{"c1", "in_progress", Json("half")}}},
      {"thought chunk", {{"sessionUpdate", "agent_thought_chunk"}}, std::nullopt},
      {"plan", {{"sessionUpdate", "plan"}, {"entries", Json::array()}}, std::nullopt},
      {"usage", {{"sessionUpdate", "usage_update"}}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(map_session_update(row.update), row.expected);
  }
}

// The text block comes first, and only when the text is non-empty. The images follow in their
// given order. With neither, the params hold just sessionId and an empty prompt array.
TEST(PromptParamsTest, TextThenImagesInOrder) {
  const Json image_a = {{"type", "image"}, {"data", "QQ=="}, {"mimeType", "image/png"}};
  const Json image_b = {{"type", "image"}, {"data", "Qg=="}, {"mimeType", "image/jpeg"}};
  EXPECT_EQ(prompt_params("s", "", Json::array({image_a, image_b}))["prompt"],
            Json::array({image_a, image_b}));
  EXPECT_EQ(prompt_params("s", "hi", Json::array())["prompt"],
            Json::array({{{"type", "text"}, {"text", "hi"}}}));
  EXPECT_EQ(prompt_params("s", "", Json::array()),
            (Json{{"sessionId", "s"}, {"prompt", Json::array()}}));
}

// Builds a request whose tool call has the given id and, unless title is null, a title.
Json permission_request(const std::string& tool_call_id, Json title) {
  Json call = {{"toolCallId", tool_call_id}};
  if (!title.is_null()) call["title"] = title;
  return {{"sessionId", "s1"}, {"toolCall", call}, {"options", Json::array()}};
}

TEST(PermissionPayloadTest, ToolNameAndSubagentFollowTheToolCallIdsMarker) {
  struct Row {
    const char* name;
    std::string tool_call_id;
    Json title;
    std::string tool_name;
    std::optional<std::string> subagent;
  };
  // A tool call id of the form "subagent:NAME:ID" names the sub-agent. For example,
  // "subagent:scout:c9" gives "scout". The title's " (subagent 'scout')" suffix is then cut when
  // present.
  const std::vector<Row> rows = {
      {"no title", "c1", nullptr, std::string(kDefaultToolName), std::nullopt},
      {"empty title stays empty", "c1", "", "", std::nullopt},
      {"sub-agent suffix cut", "subagent:scout:c9", "Read file (subagent 'scout')", "Read file",
       "scout"},
      {"sub-agent without suffix", "subagent:scout:c9", "Read file", "Read file", "scout"},
      {"marker without inner id", "subagent:scout", "Read file (subagent 'scout')",
       "Read file (subagent 'scout')", std::nullopt},
      {"empty sub-agent name", "subagent::c9", "Read (subagent '')", "Read", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto payload = permission_payload("local:p", permission_request(row.tool_call_id, row.title));
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->tool_call_id, row.tool_call_id);
    EXPECT_EQ(payload->tool_name, row.tool_name);
    EXPECT_EQ(payload->subagent, row.subagent);
    EXPECT_EQ(payload->input, std::nullopt);
    EXPECT_FALSE(payload->notified);
  }
  // A request with no toolCall yields no payload at all.
  EXPECT_FALSE(permission_payload("local:p", Json{{"sessionId", "s1"}}).has_value());
}

// park returns a ticket holding the outcome and a serial. Parking the same tool call id again
// while the first waits is refused as Duplicate, and the refused reply is dropped, which closes
// its channel.
TEST(PendingPermissionMapTest, AnswersReachOnlyTheirOwnRequest) {
  PendingPermissionMap map;
  auto [first_reply, first_answer] = make_oneshot<PermissionAnswer>();
  auto [second_reply, second_answer] = make_oneshot<PermissionAnswer>();
  auto ticket = map.park("c1", "s1", 1, std::move(first_reply));
  ASSERT_EQ(ticket.parked, PendingPermissionMap::Parked::Yes);
  EXPECT_EQ(map.park("c1", "s2", 1, std::move(second_reply)).parked,
            PendingPermissionMap::Parked::Duplicate);
  // The refused request's channel closed; the first one still waits.
  EXPECT_EQ(second_answer.try_recv().status(), WaitStatus::Closed);
  EXPECT_TRUE(map.is_waiting());

  // A task removes only the entry it made.
  map.remove_own("c1", ticket.serial + 1);
  EXPECT_TRUE(map.is_waiting());
  // respond delivers the chosen option to the first request's channel and takes the entry out, so
  // nothing waits afterwards.
  ASSERT_TRUE(map.respond("c1", "allow_once").has_value());
  EXPECT_EQ(first_answer.try_recv()->option_id, "allow_once");
  EXPECT_FALSE(map.is_waiting());
}

TEST(PendingPermissionMapTest, CancellingBySessionOrClientAnswersCancelledAndForgetsTheEntry) {
  PendingPermissionMap map;
  auto [a_reply, a_answer] = make_oneshot<PermissionAnswer>();
  auto [b_reply, b_answer] = make_oneshot<PermissionAnswer>();
  auto [c_reply, c_answer] = make_oneshot<PermissionAnswer>();
  // The third argument to park is the client that owns the request. Here a and b belong to client
  // 1 and c to client 2.
  static_cast<void>(map.park("a", "s1", 1, std::move(a_reply)));
  static_cast<void>(map.park("b", "s2", 1, std::move(b_reply)));
  static_cast<void>(map.park("c", "s3", 2, std::move(c_reply)));

  // cancel_session answers only s1's request, with no option, and leaves b untouched.
  map.cancel_session("s1");
  EXPECT_EQ(a_answer.try_recv()->option_id, std::nullopt);
  EXPECT_EQ(b_answer.try_recv().status(), WaitStatus::Empty);
  // cancel_other_clients(2) answers every request not owned by client 2. That reaches b but keeps
  // c waiting.
  map.cancel_other_clients(2);
  EXPECT_EQ(b_answer.try_recv()->option_id, std::nullopt);
  EXPECT_EQ(c_answer.try_recv().status(), WaitStatus::Empty);
  EXPECT_TRUE(map.is_waiting());

  // Late answers for cancelled requests are no error; unknown ids are.
  EXPECT_TRUE(map.respond("a", "allow_once").has_value());
  EXPECT_TRUE(map.respond("b", "allow_once").has_value());
  // Only an id that was never parked, or is no longer known, is an error. Its message is
  // kNoPendingPermission followed by the id.
  auto unknown = map.respond("zz", "allow_once");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), std::string(kNoPendingPermission) + "zz");
}

}  // namespace
}  // namespace velmoran::app
