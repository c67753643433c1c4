// The session commands through the dispatcher with every registered body,
// on a real state whose profile's agent runs in this process against a
// loopback provider.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "lib/session_test_support.h"
#include "velmoran/app/commands/connections.h"
#include "velmoran/app/commands/sessions.h"
#include "velmoran/app/connection/agent_errors.h"
#include "velmoran/app/connection/pending_permissions.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {
namespace {

using json::Json;
using testing::ScriptedResponse;
using testing::SessionCommandsFixture;
using testing::text_reply;
using velmoran::testing::openai_text_stream;
using velmoran::testing::openai_tool_call_stream;

// The fixture supplies the dispatcher helpers call, ok, err and ok_value, along with
// create_session, prompt_args, stream_events, the scripted loopback server_, the event sink_ and
// workspace().
class SessionCommandsTest : public ::testing::Test, protected SessionCommandsFixture {};

TEST_F(SessionCommandsTest, BadArgumentsAnswerTheFramesTextAndReachNothing) {
  struct Case {
    const char* command;
    const char* args;
    std::string reply;
  };
  const std::string mode_prefix = "invalid args `mode` for command `set_session_mode`: ";
  // Each reply names the missing required key. For example, send_prompt with content but no images
  // reports "images", and create_session with only a model reports "skills".
  const Case cases[] = {
      {"send_prompt", R"({"sessionId": "s", "content": ""})",
       missing_argument_text("send_prompt", "images")},
      {"send_prompt", R"({"sessionId": "s", "images": []})",
       missing_argument_text("send_prompt", "content")},
      {"create_session", R"({"model": "m1"})", missing_argument_text("create_session", "skills")},
      {"cancel_prompt", "{}", missing_argument_text("cancel_prompt", "sessionId")},
      {"set_session_mode", R"({"sessionId": "s"})",
       missing_argument_text("set_session_mode", "mode")},
      {"respond_permission", R"({"toolCallId": "c", "decision": "allow"})",
       "invalid args `decision` for command `respond_permission`: unknown variant `allow`, "
       "expected one of `allow_once`, `allow_always`, `reject_once`, `reject_always`"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args);
    // A refusal of the frame is a plain text where an error object would be.
    EXPECT_EQ(call(row.command, row.args), Json({{"err", row.reply}}).dump());
  }
  // Wrong shapes: the reader's own reason follows the frame's prefix.
  struct Shape {
    const char* command;
    const char* args;
    const char* key;
  };
  const Shape shapes[] = {
      {"send_prompt", R"({"sessionId": "s", "content": "", "images": {}})", "images"},
      {"send_prompt", R"({"sessionId": "s", "content": "", "images": [{"data": "x"}]})", "images"},
      {"send_prompt", R"({"sessionId": 7, "content": "", "images": []})", "sessionId"},
      {"set_session_mode", R"({"sessionId": "s", "mode": "Architect"})", "mode"},
      {"set_session_effort", R"({"sessionId": "s", "effort": "max"})", "effort"},
      {"get_session_messages", R"({"id": ["x"]})", "id"},
      {"create_session", R"({"skills": null})", "skills"},
      {"delete_session", R"({"id": "x", "connectionId": 1})", "connectionId"},
  };
  for (const Shape& row : shapes) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args);
    // value_or(Json()) makes a reply that is not JSON fail the assertion below instead of
    // throwing.
    const Json answer = json::parse(call(row.command, row.args)).value_or(Json());
    ASSERT_TRUE(answer.is_object() && answer.contains("err") && answer["err"].is_string());
    const std::string reply = answer["err"].get<std::string>();
    const std::string prefix =
        fill_placeholders("invalid args `{}` for command `{}`: ", {row.key, row.command});
    // rfind with position 0 only matches at the start, so the reply must begin with the prefix.
    EXPECT_EQ(reply.rfind(prefix, 0), 0U) << reply;
    // Some reason text must follow the prefix.
    EXPECT_GT(reply.size(), prefix.size());
  }
  // Nothing ran: no agent started, no provider request.
  EXPECT_EQ(call("list_connections", "{}"), ok(Json::array()));
  // The scripted provider saw no request.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SessionCommandsTest, UnknownIdsAndModelsAnswerTheirErrorsAndChangeNothing) {
  // Listing, cancelling and answering never start the agent.
  EXPECT_EQ(call("list_all_sessions", R"({"connectionId": "local:p1"})"),
            err("starting", kAgentStillStarting));
  EXPECT_EQ(call("cancel_prompt", R"({"sessionId": "s"})"), err("starting", kAgentStillStarting));
  EXPECT_EQ(call("respond_permission", R"({"toolCallId": "c", "decision": "allow_once"})"),
            err("starting", kAgentStillStarting));
  // The three calls above left no agent running.
  EXPECT_EQ(call("list_connections", "{}"), ok(Json::array()));

  // Creating a session starts the agent, so the cases below run against a running agent.
  const std::string session = create_session();
  ASSERT_FALSE(session.empty());
  const std::string remote = fill_placeholders(kConnectionNotFoundOrOffline, {"remote:s1"});
  struct Case {
    const char* command;
    std::string args;
    std::string reply;
  };
  // "12345" is refused as an invalid session id before any lookup. The decision can also be
  // written as an object like {"allow_once": null}, and the unknown call id is appended to
  // kNoPendingPermission. set_session_effort without an effort answers kSessionProviderUnknown.
  const Case cases[] = {
      {"list_all_sessions", R"({"connectionId": "remote:s1"})", err("not_found", remote)},
      {"send_prompt",
       R"({"sessionId": "s", "content": "", "images": [], "connectionId": "remote:s1"})",
       err("not_found", remote)},
      {"get_session_messages", R"({"id": "12345"})", err("invalid", kInvalidSessionId)},
      {"delete_session", R"({"id": "12345"})", err("invalid", kInvalidSessionId)},
      // A session without a turn: the cancel is still sent, and answers null.
      {"cancel_prompt", R"({"sessionId": ")" + session + R"("})", ok(nullptr)},
      {"respond_permission", R"({"toolCallId": "call_z", "decision": {"allow_once": null}})",
       err("other", std::string(kNoPendingPermission) + "call_z")},
      {"set_session_effort", R"({"sessionId": ")" + session + R"("})",
       err("invalid", kSessionProviderUnknown)},
      {"set_session_effort", R"({"sessionId": ")" + session + R"(", "connectionId": "remote:s1"})",
       err("not_found", remote)},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args);
    EXPECT_EQ(call(row.command, row.args), row.reply);
  }
  // A model the provider list does not hold is refused, and the session
  // keeps its model.
  const Json refused =
      json::parse(call("switch_session_model", R"({"sessionId": ")" + session +
                                                   R"(", "provider": "local", "model": "m9"})"))
          .value();
  // m9 is refused, while m2 just below is accepted and answers null.
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_EQ(ok_value("switch_session_model",
                     R"({"sessionId": ")" + session + R"(", "provider": "local", "model": "m2"})"),
            nullptr);
  // None of these calls reached the provider.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SessionCommandsTest, ATextTurnWithThinkingStreamsItsEventsThenDoneAndIsStored) {
  const Json created =
      ok_value("create_session", R"({"model": "m1", "skills": [], "mode": "architect",)"
                                 R"( "effort": "high", "connectionId": "local:p1"})");
  // The created session's settings echo the mode and effort that were given, plus the provider
  // "local".
  EXPECT_EQ(created["settings"],
            (Json{{"mode", "architect"}, {"effort", "high"}, {"provider", "local"}}));
  const std::string session = created["id"].get<std::string>();
  // Nothing is stored before the first turn, yet the session's history reads
  // as an empty conversation.
  const Json fresh = ok_value("get_session_messages", R"({"id": ")" + session + R"("})");
  EXPECT_EQ(fresh["messages"], Json::array());
  // The meta block already names the id, provider and model, and the title stays null.
  EXPECT_EQ(fresh["meta"]["id"], session);
  EXPECT_EQ(fresh["meta"]["provider"], "local");
  EXPECT_EQ(fresh["meta"]["model"], "m1");
  EXPECT_EQ(fresh["meta"]["title"], nullptr);
  server_.push(ScriptedResponse::event_stream(
      testing::thinking_reply({"let me ", "think"}, {"Hello", " there"}), 64));
  // Without a connection id the turn runs on the selection's agent, and the
  // payloads carry that agent's own id.
  EXPECT_EQ(call("send_prompt", prompt_args(session, "hi")), ok(nullptr));

  const auto events = stream_events(session);
  ASSERT_FALSE(events.empty());
  std::string thinking;
  std::string answer;
  // Every event but the last must be a chunk. isThinking decides which of the two strings the
  // chunk's text joins.
  for (std::size_t event_idx = 0; event_idx + 1 < events.size(); ++event_idx) {
    const Json& payload = events[event_idx].payload;
    ASSERT_EQ(events[event_idx].name, "stream:chunk");
    EXPECT_EQ(payload["connectionId"], "local:p1");
    (payload["isThinking"].get<bool>() ? thinking : answer) += payload["text"].get<std::string>();
  }
  EXPECT_EQ(thinking, "let me think");
  EXPECT_EQ(answer, "Hello there");
  EXPECT_EQ(events.back().name, "stream:done");
  // Comparing the dumps also fixes the key order of the done payload. Its notice is null and
  // notified is false.
  EXPECT_EQ(events.back().payload.dump(), Json({{"connectionId", "local:p1"},
                                                {"sessionId", session},
                                                {"notice", nullptr},
                                                {"notified", false}})
                                              .dump());

  // The history now holds the prompt and the stored reply: 3 records in all.
  const Json conversation = ok_value("get_session_messages", R"({"id": ")" + session + R"("})");
  // One record per block of the stored reply: its thinking, then its text.
  ASSERT_EQ(conversation["messages"].size(), 3U) << conversation.dump();
  EXPECT_EQ(conversation["messages"][0]["content"], "hi");
  EXPECT_EQ(conversation["messages"][1]["thinking"], "let me think");
  EXPECT_EQ(conversation["messages"][1]["content"], nullptr);
  EXPECT_EQ(conversation["messages"][2]["content"], "Hello there");
  EXPECT_EQ(conversation["messages"][2]["thinking"], nullptr);
  // Only the one session exists in the listing.
  const Json listed = ok_value("list_all_sessions", "{}");
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0]["id"], session);
}

TEST_F(SessionCommandsTest, TenThousandChunksOfOneTurnAllArriveInOrderBeforeDone) {
  const std::string session = create_session();
  std::vector<std::string> pieces;
  std::string expected;
  // The pieces are "0,", "1," up to "9999,", and expected is their concatenation.
  for (int piece_idx = 0; piece_idx < 10000; ++piece_idx) {
    pieces.push_back(std::to_string(piece_idx) + ",");
    expected += pieces.back();
  }
  server_.push(ScriptedResponse::event_stream(text_reply(pieces), 4096));
  EXPECT_EQ(call("send_prompt", prompt_args(session, "count")), ok(nullptr));

  // The command answered after emitting everything: "stream:done" is the
  // last event, and the chunks before it are the whole text in order.
  const auto events = stream_events(session);
  // There must be at least one chunk plus the closing done event.
  ASSERT_GE(events.size(), 2U);
  EXPECT_EQ(events.back().name, "stream:done");
  std::string streamed;
  for (std::size_t event_idx = 0; event_idx + 1 < events.size(); ++event_idx) {
    ASSERT_EQ(events[event_idx].name, "stream:chunk") << event_idx;
    streamed += events[event_idx].payload["text"].get<std::string>();
  }
  EXPECT_EQ(streamed, expected);
}

TEST_F(SessionCommandsTest, PermissionAnswersAllowAndRejectDecideTheToolCall) {
  const std::string session = create_session();
  server_.push(ScriptedResponse::event_stream(
      openai_tool_call_stream({{"call_w", "write_file", R"({"path":"a.txt","content":"hi"})"}}),
      64));
  server_.push(ScriptedResponse::event_stream(text_reply({"written"}), 64));
  // send_prompt only answers when the turn ends, and the turn waits for the permission answer. So
  // the turn runs on another thread while this one answers.
  auto turn = std::async(std::launch::async,
                         [&] { return call("send_prompt", prompt_args(session, "write")); });
  // Waits until the sink holds one permission request. The count is cumulative and is 2 for the
  // second turn.
  ASSERT_TRUE(sink_->wait_for("permission:request", 1));
  EXPECT_EQ(call("respond_permission", R"({"toolCallId": "call_w", "decision": "allow_once"})"),
            ok(nullptr));
  // After the allow, the second scripted response finishes the turn, and the file is written in
  // the workspace.
  EXPECT_EQ(turn.get(), ok(nullptr));
  EXPECT_TRUE(std::filesystem::exists(workspace() / "a.txt"));
  // The answer consumed the request.
  EXPECT_EQ(call("respond_permission", R"({"toolCallId": "call_w", "decision": "allow_once"})"),
            err("other", std::string(kNoPendingPermission) + "call_w"));

  server_.push(ScriptedResponse::event_stream(
      openai_tool_call_stream({{"call_r", "write_file", R"({"path":"b.txt","content":"no"})"}}),
      64));
  server_.push(ScriptedResponse::event_stream(text_reply({"refused"}), 64));
  auto rejected = std::async(std::launch::async,
                             [&] { return call("send_prompt", prompt_args(session, "again")); });
  // The second turn's request brings the cumulative count to 2.
  ASSERT_TRUE(sink_->wait_for("permission:request", 2));
  EXPECT_EQ(call("respond_permission", R"({"toolCallId": "call_r", "decision": "reject_once"})"),
            ok(nullptr));
  EXPECT_EQ(rejected.get(), ok(nullptr));
  // The rejected call left no file behind.
  EXPECT_FALSE(std::filesystem::exists(workspace() / "b.txt"));

  // Each tool call was announced before its updates, and each turn ended
  // with its one "stream:done".
  std::vector<std::string> sequence;
  for (const auto& event : stream_events(session)) {
    if (event.name == "stream:chunk") continue;
    // Chunks are skipped. Each remaining event becomes "done" or its name followed by the tool
    // call id.
    sequence.push_back(event.name == "stream:done"
                           ? "done"
                           : event.name + " " + event.payload["toolCallId"].get<std::string>());
  }
  ASSERT_GE(sequence.size(), 4U);
  EXPECT_EQ(sequence.front(), "stream:tool_call call_w");
  EXPECT_EQ(std::count(sequence.begin(), sequence.end(), "done"), 2);
  EXPECT_EQ(sequence.back(), "done");
  const auto first_done = std::find(sequence.begin(), sequence.end(), "done");
  // The second turn's first event, right after the first done, announces call_r.
  EXPECT_EQ(*std::next(first_done), "stream:tool_call call_r");
  const auto updates = sink_->named("stream:tool_update");
  ASSERT_FALSE(updates.empty());
  // The last tool update belongs to the second call.
  EXPECT_EQ(updates.back().payload["toolCallId"], "call_r");
}

TEST_F(SessionCommandsTest, ACancelDuringAToolCallEndsTheTurnWithDoneAndNoNotice) {
  const std::string session = create_session();
  server_.push(ScriptedResponse::event_stream(
      openai_tool_call_stream({{"call_x", "write_file", R"({"path":"x.txt","content":"x"})"}}),
      64));
  server_.push(ScriptedResponse::event_stream(text_reply({"never"}), 64));
  auto turn = std::async(std::launch::async,
                         [&] { return call("send_prompt", prompt_args(session, "write")); });
  // The turn now waits on the permission request, so it is still running.
  ASSERT_TRUE(sink_->wait_for("permission:request", 1));
  // A second prompt of the same session is refused while the turn runs.
  EXPECT_EQ(call("send_prompt", prompt_args(session, "again")),
            err("other", fill_placeholders(kSessionNotActive, {session})));
  // So is reopening it: nothing changes while the turn runs.
  EXPECT_EQ(call("activate_session", R"({"id": ")" + session + R"("})"), ok(nullptr));
  // A null connectionId means the selection's agent, the same one that runs the turn.
  EXPECT_EQ(call("cancel_prompt", R"({"sessionId": ")" + session + R"(", "connectionId": null})"),
            ok(nullptr));
  EXPECT_EQ(turn.get(), ok(nullptr));
  const auto events = stream_events(session);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "stream:done");
  // A cancelled turn ends with done and a null notice.
  EXPECT_EQ(events.back().payload["notice"], nullptr);
  // Only one done was emitted across the whole test, so the refused prompt and the activation
  // emitted none.
  EXPECT_EQ(sink_->named("stream:done").size(), 1U);
  // The cancelled tool call never wrote its file.
  EXPECT_FALSE(std::filesystem::exists(workspace() / "x.txt"));
}

TEST_F(SessionCommandsTest, NoticesReachDoneAndAFailedTurnEmitsNoDone) {
  const std::string session = create_session();
  // The stream ends with finish reason "length", which reaches done as kMaxTokensNotice.
  server_.push(ScriptedResponse::event_stream(openai_text_stream("cut", "length"), 64));
  EXPECT_EQ(call("send_prompt", prompt_args(session, "long")), ok(nullptr));
  ASSERT_EQ(sink_->named("stream:done").size(), 1U);
  EXPECT_EQ(sink_->named("stream:done")[0].payload["notice"], kMaxTokensNotice);

  // The provider answers 400. The command answers an http_error object, and the count of done
  // events stays at 1.
  server_.push(ScriptedResponse::text(400, R"({"error": {"message": "bad image"}})"));
  const Json failed =
      json::parse(
          call("send_prompt", json::Json{{"sessionId", session},
                                         {"content", ""},
                                         {"images", {{{"data", "!!"}, {"mimeType", "image/png"}}}}}
                                  .dump()))
          .value();
  ASSERT_TRUE(failed.contains("err")) << failed.dump();
  EXPECT_EQ(failed["err"]["kind"], "http_error") << failed.dump();
  EXPECT_EQ(sink_->named("stream:done").size(), 1U);
  // The image went to the provider as it was given.
  const auto requests = server_.requests();
  // Two requests in all: the "length" turn and the failed image turn. The image's data and mime
  // type reach the provider as a data URL.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_NE(requests[1].body.find("data:image/png;base64,!!"), std::string::npos)
      << requests[1].body;
}

TEST_F(SessionCommandsTest, AReopenedSessionAfterARestartHasTheSameTranscript) {
  const std::string session = create_session();
  server_.push(ScriptedResponse::event_stream(text_reply({"first ", "answer"}), 64));
  ASSERT_EQ(call("send_prompt", prompt_args(session, "one")), ok(nullptr));
  const Json before = ok_value("get_session_messages", R"({"id": ")" + session + R"("})");

  // Restarts the local agent directly, outside the dispatcher.
  const auto connection = get_connection(state_->connections, "local:p1");
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->restart(CancellationToken()).has_value());
  // Reactivation answers the session's settings: the defaults "code" and "default" with provider
  // "local".
  EXPECT_EQ(ok_value("activate_session", R"({"id": ")" + session + R"("})"),
            (Json{{"mode", "code"}, {"effort", "default"}, {"provider", "local"}}));
  EXPECT_EQ(ok_value("get_session_messages", R"({"id": ")" + session + R"("})"), before);

  server_.push(ScriptedResponse::event_stream(text_reply({"second"}), 64));
  ASSERT_EQ(call("send_prompt", prompt_args(session, "two")), ok(nullptr));
  // Four records: the two prompts and their two replies.
  EXPECT_EQ(ok_value("get_session_messages", R"({"id": ")" + session + R"("})")["messages"].size(),
            4U);
}

TEST_F(SessionCommandsTest, DeletingASessionRemovesItOnceAndRefusesARunningTurn) {
  const std::string kept = create_session();
  const std::string session = create_session();
  server_.push(ScriptedResponse::event_stream(text_reply({"a"}), 64));
  ASSERT_EQ(call("send_prompt", prompt_args(session, "one")), ok(nullptr));
  server_.push(ScriptedResponse::event_stream(text_reply({"b"}), 64));
  ASSERT_EQ(call("send_prompt", prompt_args(kept, "two")), ok(nullptr));

  // The stalled reply keeps the third request open, so this turn stays running until it is
  // cancelled.
  server_.push(testing::stalled_reply());
  auto turn = std::async(std::launch::async,
                         [&] { return call("send_prompt", prompt_args(session, "hang")); });
  // Waits up to 30 seconds for the third request, so the turn is known to be running before the
  // delete.
  ASSERT_TRUE(server_.wait_for_requests(3, std::chrono::seconds(30)));
  // Deleting a session with a running turn is refused as invalid, naming the session.
  EXPECT_EQ(call("delete_session", R"({"id": ")" + session + R"("})"),
            err("invalid", fill_placeholders(kSessionHasRunningChat, {session})));
  ASSERT_EQ(call("cancel_prompt", R"({"sessionId": ")" + session + R"("})"), ok(nullptr));
  EXPECT_EQ(turn.get(), ok(nullptr));

  // After the cancel ends the turn, the delete succeeds.
  EXPECT_EQ(call("delete_session", R"({"id": ")" + session + R"("})"), ok(nullptr));
  const Json listed = ok_value("list_all_sessions", "{}");
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0]["id"], kept);
  // A second delete finds no conversation and answers not_found.
  EXPECT_EQ(call("delete_session", R"({"id": ")" + session + R"("})"),
            err("not_found", fill_placeholders(kConversationNotFound, {session})));
}

TEST_F(SessionCommandsTest, OnlyTheFirstPromptOfASessionCreatedHereReportsItsStart) {
  // The extra text is appended to the create arguments, so this session is created with model m2.
  const std::string reported = create_session(R"(, "model": "m2")");
  const std::string unreported = create_session();
  {
    auto pending = state_->analytics->pending_sessions.lock();
    ASSERT_TRUE(pending.has_value());
    // Both sessions wait for their report. The one created without a model has no model recorded.
    EXPECT_EQ((*pending)->at(reported).model, "m2");
    EXPECT_EQ((*pending)->at(unreported).model, std::nullopt);
  }
  // A switch before the first prompt makes the report name the new model.
  EXPECT_EQ(ok_value("switch_session_model",
                     R"({"sessionId": ")" + reported + R"(", "provider": "local", "model": "m1"})"),
            nullptr);
  {
    auto pending = state_->analytics->pending_sessions.lock();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ((*pending)->at(reported).provider, "local");
    EXPECT_EQ((*pending)->at(reported).model, "m1");
  }
  // Four scripted replies, one for each of the prompts below.
  for (int turn_idx = 0; turn_idx < 4; ++turn_idx)
    server_.push(ScriptedResponse::event_stream(text_reply({"ok"}), 64));
  ASSERT_EQ(call("send_prompt", prompt_args(reported, "one")), ok(nullptr));
  ASSERT_EQ(call("send_prompt", prompt_args(reported, "two")), ok(nullptr));
  // Collection off at the first prompt: that session is never reported.
  state_->analytics->enabled.store(false);
  ASSERT_EQ(call("send_prompt", prompt_args(unreported, "one")), ok(nullptr));
  state_->analytics->enabled.store(true);
  ASSERT_EQ(call("send_prompt", prompt_args(unreported, "two")), ok(nullptr));
  {
    auto pending = state_->analytics->pending_sessions.lock();
    ASSERT_TRUE(pending.has_value());
    // Both pending entries are gone: the first one was reported and the second one was dropped.
    EXPECT_TRUE((*pending)->empty());
  }
  // "local" is no known provider: its label and model are both "custom".
  const std::vector<Json> reports = session_started_reports();
  // Only the session created with m2, switched to m1, sent a report.
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].dump(), R"({"provider":"custom","model":"custom"})");
}

}  // namespace
}  // namespace velmoran::app
