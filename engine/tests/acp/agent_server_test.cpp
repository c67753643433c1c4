/*
 * Drives the ACP agent server end to end through the fixture's client connection. Each test
 * scripts provider answers on the loopback server, sends JSON-RPC requests, and checks the
 * answers, the session/update notifications the client receives, and the conversation, metadata
 * and lease files left in the history folder. Failures are compared as whole RpcError values, so
 * the code, message and data text of each error path are fixed. Several tests run prompts on other
 * threads and use stalled streams, semaphores, gates and rendezvous points to hold a turn open
 * while a second request or a cancel arrives.
 */
#include "velmoran/acp/agent_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "acp/acp_test_support.h"
#include "concurrency/test_support.h"
#include "tools/fake_tool.h"
#include "velmoran/acp/session_state.h"
#include "velmoran/base/regular_file.h"
#include "velmoran/base/task.h"
#include "velmoran/base/uuid.h"
#include "velmoran/core/agent_loop.h"
#include "velmoran/store/conversation.h"
#include "velmoran/store/host_identity.h"
#include "velmoran/store/lease.h"

namespace velmoran::acp::testing {
namespace {

using jsonrpc::RpcError;

// Shorthand for an expected RpcError. data defaults to absent, as in method_not_found.
RpcError rpc(std::int64_t code, std::string message, std::optional<Json> data = std::nullopt) {
  return RpcError{code, std::move(message), std::move(data)};
}

TEST_F(AgentServerTest, UnknownRequestIsMethodNotFoundWithoutData) {
  // method_not_found carries no data, so an exact match also proves no engine error text was
  // attached.
  EXPECT_EQ(failed("session/fork", Json{{"sessionId", "x"}}), RpcError::method_not_found());
}

TEST_F(AgentServerTest, UnknownNotificationIsDroppedAndServingGoesOn) {
  // A notification gets no answer, so the only sign it was dropped harmlessly is that the next
  // request is still served.
  ASSERT_TRUE(client_->handle().notify("session/whatever", Json::object()));
  EXPECT_EQ(ok("initialize", Json{{"protocolVersion", 1}})["protocolVersion"], 1);
}

TEST_F(AgentServerTest, ParamsOfTheWrongShapeAreInvalidParams) {
  struct Case {
    std::string method;
    Json params;
  };
  // Each row is wrong in one field: a string version, no cwd, a prompt that is a string or holds
  // an unknown block type, a numeric sessionId, no modeId, no value. The session id "x" names no
  // session, yet every row reports invalid params, so the shape is checked before any lookup.
  const std::vector<Case> cases = {
      {"initialize", Json{{"protocolVersion", "one"}}},
      {"session/new", Json{{"mcpServers", Json::array()}}},
      {"session/prompt", Json{{"sessionId", "x"}, {"prompt", "hello"}}},
      {"session/prompt", Json{{"sessionId", "x"}, {"prompt", Json::array({{{"type", "video"}}})}}},
      {"session/load", Json{{"sessionId", 5}, {"cwd", "/"}}},
      {"session/set_mode", Json{{"sessionId", "x"}}},
      {"session/set_config_option", Json{{"sessionId", "x"}, {"configId", "model"}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.method + " " + json::to_compact(row.params));
    RpcError error = failed(row.method, row.params);
    EXPECT_EQ(error.code, -32602);
    EXPECT_EQ(error.message, "Invalid params");
  }
}

TEST_F(AgentServerTest, InitializeEchoesTheVersionAndDescribesTheEngine) {
  Json answer =
      ok("initialize", Json{{"protocolVersion", 7}, {"clientCapabilities", Json::object()}});
  EXPECT_EQ(answer["protocolVersion"], 7);
  // Capabilities are compared as one compact text, so any added, dropped or changed flag fails the
  // test.
  EXPECT_EQ(
      json::to_compact(answer["agentCapabilities"]),
      R"({"loadSession":true,"promptCapabilities":{"image":true,"audio":false,"embeddedContext":false},)"
      R"("mcpCapabilities":{"http":false,"sse":false},"sessionCapabilities":{"list":{}}})");
  EXPECT_EQ(json::to_compact(answer["agentInfo"]), R"({"name":"velmoran","version":"0.18.0"})");
  const Json& meta = answer["_meta"];
  // With no skills folder the key is left out entirely. An empty folder gives an empty array
  // instead, as the next test shows.
  EXPECT_FALSE(meta.contains("skills")) << "no skills folder";
  EXPECT_EQ(
      json::to_compact(meta["models"]),
      R"({"default_provider":"local","providers":{"local":{"default_model":"m1","models":["m1","shared"]},)"
      R"("other":{"default_model":"m3","models":["shared","m3"]}}})");
  // read_file, the first of the two registered tools, is expected at index 0.
  EXPECT_EQ(meta["tools"].size(), 2u);
  EXPECT_EQ(meta["tools"][0]["function"]["name"], "read_file");
  EXPECT_EQ(meta["work_dir"], work_.path().string());
  EXPECT_EQ(json::to_compact(meta["thinking"]), R"({"meta_key":"kind","meta_value":"thinking"})");
}

// Regression: "a..b.md" was listed although session/new refuses the name.
TEST_F(AgentServerTest, InitializeListsOnlySkillsThatSessionNewAccepts) {
  std::filesystem::create_directories(engine_->paths.skills_dir);
  EXPECT_EQ(ok("initialize", Json{{"protocolVersion", 1}})["_meta"]["skills"], Json::array());
  // Of these five files, only a.md and b.md are listed, sorted and without the extension.
  // notes.txt and c.MD do not end in lowercase ".md", and a..b.md is not a name session/new
  // accepts.
  for (const char* name : {"b.md", "a.md", "notes.txt", "c.MD", "a..b.md"}) {
    store::testing::write_file(engine_->paths.skills_dir / name, "skill");
  }
  const Json listed = ok("initialize", Json{{"protocolVersion", 1}})["_meta"]["skills"];
  EXPECT_EQ(listed, Json::array({"a", "b"}));
  // Each listed name is passed back to session/new, which ties the listing rule to the rule
  // session/new enforces.
  for (const auto& skill : listed) {
    SCOPED_TRACE(skill.dump());
    EXPECT_FALSE(new_session(Json{{"_meta", {{"skills", Json::array({skill})}}}}).empty());
  }
}

TEST_F(AgentServerTest, SessionNewReadsOnlyWellFormedMeta) {
  struct Case {
    std::string name;
    Json meta;
    std::string model;
    std::size_t skills;
  };
  // Meta fields of the wrong type are ignored, not refused, leaving the default model m1 and no
  // skills. "shared" is offered by both providers, and the session's settings name "local", the
  // first by name.
  const std::vector<Case> cases = {
      {"no meta", nullptr, "m1", 0},
      {"model as a number", Json{{"model", 5}}, "m1", 0},
      {"skills as a string", Json{{"skills", "a"}}, "m1", 0},
      {"skills holding a number", Json{{"skills", Json::array({1})}}, "m1", 0},
      {"model two providers list resolves to the first by name", Json{{"model", "shared"}},
       "shared", 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Json params = Json::object();
    if (!row.meta.is_null()) params["_meta"] = row.meta;
    std::string id = new_session(params);
    // Parsing and printing the id again checks that the server returned canonical UUID text.
    ASSERT_EQ(Uuid::parse(id)->to_string(), id);
    // The callback runs under the session table's lock; at() fails the test if the new id is not a
    // key.
    engine_->sessions->read([&](const runtime::SessionTable::Map& sessions) {
      const auto& entry = sessions.at(id);
      EXPECT_EQ(entry.settings.model, row.model);
      EXPECT_EQ(entry.settings.name, "local");
      EXPECT_EQ(entry.skills.size(), row.skills);
      // A session on the default model m1 keeps a null provider and uses the engine's default one.
      // Any other model gets its own provider.
      EXPECT_EQ(entry.provider == nullptr, row.model == "m1");
    });
  }
}

TEST_F(AgentServerTest, SessionNewFailuresMapToTheirErrors) {
  std::filesystem::create_directories(engine_->paths.skills_dir);
  const auto missing_skill = (engine_->paths.skills_dir / "nope.md").string();
  // A FIFO named like a skill exists but is not a regular file, so it takes the IO error path
  // rather than the not-found one.
  ASSERT_EQ(::mkfifo((engine_->paths.skills_dir / "pipe.md").c_str(), 0600), 0);
  struct Case {
    std::string name;
    Json meta;
    RpcError expected;
  };
  // The last row sets both a bad model and a bad skill: the model error wins, so the model is
  // checked before skills.
  const std::vector<Case> cases = {
      {"empty model name", Json{{"model", ""}},
       rpc(-32602, "Invalid params",
           Json("Config error: Model '' not found in any provider. Check the [providers] section "
                "in your config file."))},
      {"missing skill", Json{{"skills", Json::array({"nope"})}},
       rpc(-32002, "Resource not found", Json("Skill 'nope' not found at " + missing_skill))},
      {"skill file that is a FIFO", Json{{"skills", Json::array({"pipe"})}},
       rpc(-32603, "Internal error", Json("IO error: " + std::string(kNotRegularFileText)))},
      {"invalid skill name", Json{{"skills", Json::array({"../x"})}},
       rpc(-32002, "Resource not found",
           Json("Invalid skill name '../x': must be a single path component without '..'"))},
      {"wrong model wins over a wrong skill",
       Json{{"model", "zzz"}, {"skills", Json::array({"nope"})}},
       rpc(-32602, "Invalid params",
           Json("Config error: Model 'zzz' not found in any provider. Check the [providers] "
                "section in your config file."))},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failed("session/new",
                     Json{{"cwd", "/"}, {"mcpServers", Json::array()}, {"_meta", row.meta}}),
              row.expected);
  }
}

TEST_F(AgentServerTest, PromptRefusalsComeInCheckOrder) {
  const std::string id = new_session();
  // A fresh UUID in uppercase is a well-formed id that names no live session.
  const std::string upper = [&] {
    std::string text = Uuid::new_v4().to_string();
    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    return text;
  }();
  const Json audio = {{"type", "audio"}, {"data", "AA=="}, {"mimeType", "audio/wav"}};
  const Json resource = {{"type", "resource"}, {"resource", {{"uri", "file:///a"}, {"text", "x"}}}};
  const Json text = {{"type", "text"}, {"text", "hi"}};
  struct Case {
    std::string name;
    std::string session;
    Json prompt;
    RpcError expected;
  };
  // The rows fix the check order. Content blocks are checked first: row one has a malformed id yet
  // reports audio. Then the id format, then the session lookup. The not-found text repeats the id
  // exactly as the request spelled it.
  const std::vector<Case> cases = {
      {"audio before the unknown session", "not-a-uuid", Json::array({text, audio}),
       rpc(-32602, "Invalid params",
           Json("Invalid argument: audio prompt content is not supported"))},
      {"embedded resource", id, Json::array({resource}),
       rpc(-32602, "Invalid params",
           Json("Invalid argument: embedded resource prompt content is not supported"))},
      {"not a uuid", "not-a-uuid", Json::array({text}),
       rpc(-32602, "Invalid params", Json("Invalid argument: invalid session id format"))},
      {"no live session, named as the request spells it", upper, Json::array({text}),
       rpc(-32002, "Resource not found", Json("session not found: " + upper))},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failed("session/prompt", Json{{"sessionId", row.session}, {"prompt", row.prompt}}),
              row.expected);
  }
  // None of the refused prompts wrote conversation metadata for the real session.
  EXPECT_FALSE(
      std::filesystem::exists(store::metadata_path(engine_->paths.history_dir, *Uuid::parse(id))));
}

TEST_F(AgentServerTest, PromptStreamsTextStoresTheConversationAndEndsTheTurn) {
  server_.push(ScriptedResponse::event_stream(text_stream({"Hel", "lo"}), 64));
  const std::string id = new_session();
  Json prompt = {
      {"sessionId", id},
      {"prompt",
       Json::array(
           {{{"type", "text"}, {"text", "hello"}},
            {{"type", "resource_link"}, {"name", "notes.md"}, {"uri", "file:///tmp/notes.md"}}})}};
  // A resource_link block is accepted next to text, and the turn ends normally.
  EXPECT_EQ(ok("session/prompt", prompt), Json({{"stopReason", "end_turn"}}));
  std::string streamed;
  // Only agent_message_chunk texts are joined, and every update must carry this session's id.
  for (const auto& update : updates()) {
    EXPECT_EQ(update["sessionId"], id);
    if (update["update"]["sessionUpdate"] == "agent_message_chunk") {
      streamed += update["update"]["content"]["text"].get<std::string>();
    }
  }
  EXPECT_EQ(streamed, "Hello");
  // Waits until the provider request is recorded before its body is inspected.
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(5)));
  // The link reaches the model as a bracketed text naming the resource and its URI.
  EXPECT_NE(
      server_.requests()[0].body.find("[referenced resource: notes.md (file:///tmp/notes.md)]"),
      std::string::npos);
  auto stored = store::load_conversation(engine_->paths.history_dir, *Uuid::parse(id)).value();
  // The title joins every text block of the first user message.
  EXPECT_EQ(stored.meta.title, "hello[referenced resource: notes.md (file:///tmp/notes.md)]");
  // One user and one assistant message are stored, and the model recorded is the default m1.
  ASSERT_EQ(stored.messages.size(), 2u);
  EXPECT_EQ(stored.messages[0].role, llm::Role::User);
  EXPECT_EQ(stored.messages[1].role, llm::Role::Assistant);
  EXPECT_EQ(stored.meta.model, "m1");
  // The lease taken for the turn is removed once the turn ends.
  EXPECT_FALSE(
      std::filesystem::exists(store::lease_path(engine_->paths.history_dir, *Uuid::parse(id))));
}

// A message log that stops taking appends in the middle of a turn must not
// cost the turn's messages: the turn goes on and its end rewrites the files
// from the messages in memory.
TEST_F(AgentServerTest, ALogAppendThatFailsMidTurnLosesNoMessage) {
  // Gives read_file real content, checked later in the stored tool result as "seen".
  store::testing::write_file(work_ / "notes.txt", "seen\n");
  const std::string id = new_session();
  const Uuid uuid = *Uuid::parse(id);
  const std::filesystem::path& history = engine_->paths.history_dir;
  const std::filesystem::path log = store::message_log_path(history, uuid);

  // While the model is asked the first time, the log's name turns into a link
  // into a folder that does not exist: every append fails from then on, even
  // for root, while the final rewrite replaces the link itself.
  std::atomic<std::size_t> logged_before = 0;
  ScriptedResponse first = ScriptedResponse::event_stream(
      tool_call_stream("call_r", "read_file", R"({"path":"notes.txt"})"), 4096);
  first.before_answer = [&] {
    // Counts the logged entries at the moment the model is first asked.
    auto logged = store::read_messages_jsonl(history, uuid);
    logged_before = logged ? logged->size() : 0;
    std::filesystem::remove(log);
    std::filesystem::create_symlink(history / "missing" / "log.jsonl", log);
  };
  server_.push(std::move(first));
  // The second response answers the follow-up request that carries the tool result, and ends the
  // turn with "done".
  server_.push(ScriptedResponse::event_stream(text_stream({"done"}), 4096));
  EXPECT_EQ(ok("session/prompt", prompt_text(id, "read it")), Json({{"stopReason", "end_turn"}}));
  EXPECT_EQ(logged_before, 1u) << "the prompt was logged before the model was asked";

  // The client saw the whole turn.
  EXPECT_TRUE(wait_for_update([](const Json& u) {
    return u["update"].value("sessionUpdate", "") == "tool_call_update" &&
           u["update"].value("status", "") == "completed";
  }));
  EXPECT_TRUE(wait_for_update([](const Json& u) {
    return u["update"].value("sessionUpdate", "") == "agent_message_chunk" &&
           u["update"]["content"].value("text", "") == "done";
  }));

  // lstat, not stat, inspects the log path itself. The final rewrite must have replaced the
  // dangling link with a regular file.
  struct stat status {};
  ASSERT_EQ(::lstat(log.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  auto stored = store::load_conversation(history, uuid);
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  const std::vector<llm::Message>& messages = stored->messages;
  // All four messages survive: prompt, tool call, tool result and final text.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], llm::Message::user_text("read it"));
  EXPECT_EQ(messages[1].role, llm::Role::Assistant);
  ASSERT_EQ(messages[1].content.size(), 1u);
  // The stored call keeps its id, name and raw argument text; its last field is empty.
  EXPECT_EQ(std::get<llm::ToolUseBlock>(messages[1].content[0]),
            (llm::ToolUseBlock{"call_r", "read_file", R"({"path":"notes.txt"})", std::nullopt}));
  EXPECT_EQ(messages[2].role, llm::Role::Tool);
  ASSERT_EQ(messages[2].content.size(), 1u);
  const auto& result = std::get<llm::ToolResultBlock>(messages[2].content[0]);
  EXPECT_EQ(result.tool_call_id, "call_r");
  EXPECT_FALSE(result.is_error) << result.content;
  EXPECT_NE(result.content.find("seen"), std::string::npos) << result.content;
  EXPECT_EQ(messages[3].role, llm::Role::Assistant);
  ASSERT_EQ(messages[3].content.size(), 1u);
  EXPECT_EQ(std::get<llm::TextBlock>(messages[3].content[0]).text, "done");
}

TEST_F(AgentServerTest, SecondPromptIsBusyWhileTheFirstRunsAndCancelEndsIt) {
  // The stream stops after its first text and never finishes.
  ScriptedResponse slow = ScriptedResponse::event_stream(
      sse_chunk({{"role", "assistant"}, {"content", ""}}) + sse_chunk({{"content", "first"}}),
      100000);
  slow.stall = true;
  server_.push(slow);
  const std::string id = new_session();
  std::optional<Result<Json, jsonrpc::RequestFailure>> first;
  std::thread running([&] { first = call("session/prompt", prompt_text(id, "one")); });
  // The first text chunk proves the turn is running and holds the session before the second prompt
  // is sent.
  ASSERT_TRUE(wait_for_update([](const Json& u) {
    return u["update"].value("sessionUpdate", "") == "agent_message_chunk";
  }));
  // A prompt on a busy session is refused at once as an internal error with kind session_busy; it
  // is neither queued nor run.
  EXPECT_EQ(failed("session/prompt", prompt_text(id, "two")),
            rpc(-32603, "Internal error", Json{{"kind", "session_busy"}, {"session_id", id}}));
  // Cancel is a notification. The first prompt then answers with stopReason cancelled, not with an
  // error.
  ASSERT_TRUE(client_->handle().notify("session/cancel", Json{{"sessionId", id}}));
  running.join();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(first->value(), Json({{"stopReason", "cancelled"}}));
  // After the cancelled turn the session accepts turns again.
  server_.push(ScriptedResponse::event_stream(text_stream({"third"}), 64));
  EXPECT_EQ(ok("session/prompt", prompt_text(id, "three")), Json({{"stopReason", "end_turn"}}));
}

// Regression: the live session was keyed by the id text as sent, so loading
// one session under two spellings gave two live sessions over the same files,
// and prompting both ran two turns into one message log.
TEST_F(AgentServerTest, TwoSpellingsOfOneSessionRunOneTurnAtATime) {
  // Only metadata is written, which is enough for session/load to find the session.
  const Uuid uuid = Uuid::new_v4();
  store::ConversationMeta meta;
  meta.id = uuid;
  meta.created_at = now_utc();
  meta.updated_at = meta.created_at;
  ASSERT_TRUE(store::write_conversation_meta(engine_->paths.history_dir, meta).has_value());
  std::string upper = uuid.to_string();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The uppercase and braced forms parse to the same UUID, so both loads must land on one live
  // entry.
  const std::vector<std::string> spellings = {upper, "{" + uuid.to_string() + "}"};
  for (const auto& spelling : spellings) {
    ok("session/load", Json{{"sessionId", spelling}, {"cwd", work_.path().string()}});
  }
  EXPECT_EQ(engine_->sessions->read([](const auto& sessions) { return sessions.size(); }), 1u);

  // The one turn that runs stops after its first text and never finishes; a
  // second turn would find no scripted response and fail another way.
  ScriptedResponse slow = ScriptedResponse::event_stream(
      sse_chunk({{"role", "assistant"}, {"content", ""}}) + sse_chunk({{"content", "first"}}),
      100000);
  slow.stall = true;
  server_.push(slow);
  std::vector<std::optional<Result<Json, jsonrpc::RequestFailure>>> answers(spellings.size());
  // Released once per answered prompt, so at most two permits build up.
  std::counting_semaphore<2> answered(0);
  std::vector<std::thread> prompts;
  for (std::size_t idx = 0; idx < spellings.size(); ++idx) {
    prompts.emplace_back([&, idx] {
      // Each prompt's text includes its spelling, so the stored message shows which request ran.
      answers[idx] = call("session/prompt", prompt_text(spellings[idx], "turn " + spellings[idx]));
      answered.release();
    });
  }
  // The stalled turn cannot answer before it is cancelled, so the first answer
  // is the other prompt's; by then the running turn has its cancel token.
  const bool one_answered = answered.try_acquire_for(std::chrono::seconds(30));
  // A third spelling reaches the same running turn.
  EXPECT_TRUE(client_->handle().notify("session/cancel", Json{{"sessionId", "urn:uuid:" + upper}}));
  for (auto& prompt : prompts)
    prompt.join();
  ASSERT_TRUE(one_answered);

  std::optional<std::size_t> ran;
  for (std::size_t idx = 0; idx < spellings.size(); ++idx) {
    SCOPED_TRACE(spellings[idx]);
    ASSERT_TRUE(answers[idx].has_value());
    // Exactly one request ran its turn and was cancelled; the other was refused as busy.
    if (answers[idx]->has_value()) {
      EXPECT_EQ(answers[idx]->value(), Json({{"stopReason", "cancelled"}}));
      EXPECT_FALSE(ran.has_value()) << "two turns ran";
      ran = idx;
    } else {
      // The busy data names the session as that request spelled it, not in canonical form.
      EXPECT_EQ(answers[idx]->error().error,
                rpc(-32603, "Internal error",
                    Json{{"kind", "session_busy"}, {"session_id", spellings[idx]}}));
    }
  }
  ASSERT_TRUE(ran.has_value());
  auto stored = store::load_conversation(engine_->paths.history_dir, uuid).value();
  // Only the user message of the turn that ran is stored; the cancelled turn added no assistant
  // text.
  EXPECT_EQ(stored.messages,
            std::vector<llm::Message>{llm::Message::user_text("turn " + spellings[*ran])});
  // The cancelled turn released its lease.
  EXPECT_FALSE(std::filesystem::exists(store::lease_path(engine_->paths.history_dir, uuid)));
}

// Regression: the end of the input stopped the writing at once, so a client
// that sent its requests and closed its end got no answers.
TEST_F(AgentServerTest, AtTheEndOfTheInputEveryAnswerButARunningTurnsIsWritten) {
  ScriptedResponse slow = ScriptedResponse::event_stream(
      sse_chunk({{"role", "assistant"}, {"content", ""}}) + sse_chunk({{"content", "first"}}),
      100000);
  slow.stall = true;
  server_.push(slow);
  const std::string id = new_session();

  // Two unbounded channels stand in for the agent's input and output, so the test can close the
  // input and then drain every line written.
  auto [to_agent, agent_in] = make_unbounded_channel<std::string>();
  auto [agent_out, from_agent] = make_unbounded_channel<std::string>();
  // serve_acp_agent runs on its own task with a token that is never cancelled, so only the end of
  // the input ends it.
  auto served = spawn([this, transport = std::make_unique<jsonrpc::ChannelTransport>(
                                 std::move(agent_in), std::move(agent_out))]() mutable {
    return serve_acp_agent(engine_, std::move(transport), CancellationToken());
  });
  Json prompt = prompt_text(id, "never answered");
  // Request 1 is the prompt whose stream stalls; it never gets an answer.
  ASSERT_TRUE(to_agent.send(jsonrpc::serialize(
      jsonrpc::Request{jsonrpc::RequestId(1), "session/prompt", std::move(prompt)})));
  // The turn is under way at the provider when the input ends.
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(30)));
  // Request 2 names an unknown method and request 3 creates a session. Both are sent after the
  // turn has reached the provider.
  ASSERT_TRUE(
      to_agent.send(jsonrpc::serialize(jsonrpc::Request{jsonrpc::RequestId(2), "bogus", {}})));
  ASSERT_TRUE(to_agent.send(jsonrpc::serialize(
      jsonrpc::Request{jsonrpc::RequestId(3), "session/new",
                       Json{{"cwd", work_.path().string()}, {"mcpServers", Json::array()}}})));
  to_agent.close();
  // join returns once serving has wound down after the input closed. A failure is shown with its
  // text.
  const Result<void> result = served.join();
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());

  std::vector<Json> answers;
  // try_recv drains without waiting. Messages without an id are notifications and are skipped.
  while (auto text = from_agent.try_recv()) {
    Json message = json::parse(*text).value();
    if (message.contains("id")) answers.push_back(std::move(message));
  }
  // Only requests 2 and 3 are answered, in that order; the stalled prompt is not.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(jsonrpc::serialize(
                jsonrpc::ErrorResponse{jsonrpc::RequestId(2), RpcError::method_not_found()}),
            json::to_compact(answers[0]));
  EXPECT_EQ(answers[1]["id"], 3);
  EXPECT_TRUE(Uuid::parse(answers[1]["result"].value("sessionId", "")).has_value());
  // Ending the input also ended the running turn and released its lease.
  EXPECT_FALSE(
      std::filesystem::exists(store::lease_path(engine_->paths.history_dir, *Uuid::parse(id))));
}

TEST_F(AgentServerTest, CancelBeforeThePromptDoesNotTouchTheTurn) {
  const std::string id = new_session();
  // A cancel for a session with no running turn, or for an unknown id, is ignored. It leaves
  // nothing pending that would end the next turn.
  ASSERT_TRUE(client_->handle().notify("session/cancel", Json{{"sessionId", id}}));
  ASSERT_TRUE(client_->handle().notify("session/cancel", Json{{"sessionId", "unknown"}}));
  server_.push(ScriptedResponse::event_stream(text_stream({"ok"}), 64));
  EXPECT_EQ(ok("session/prompt", prompt_text(id, "go")), Json({{"stopReason", "end_turn"}}));
}

TEST_F(AgentServerTest, ProviderFailureIsAnHttpErrorAndTheLeaseIsReleased) {
  // A 401 whose body is JSON; the body is parsed into the error data.
  server_.push(ScriptedResponse::text(401, R"({"error":"bad key"})"));
  const std::string id = new_session();
  EXPECT_EQ(
      failed("session/prompt", prompt_text(id, "x")),
      rpc(-32603, "Internal error",
          Json::parse(
              R"({"kind":"http_error","status":401,"retry_after_secs":null,"body":{"error":"bad key"}})")));
  const Uuid uuid = *Uuid::parse(id);
  // The failed turn leaves conversation metadata behind but releases its lease.
  EXPECT_TRUE(std::filesystem::exists(store::metadata_path(engine_->paths.history_dir, uuid)));
  EXPECT_FALSE(std::filesystem::exists(store::lease_path(engine_->paths.history_dir, uuid)));
}

TEST_F(AgentServerTest, PermissionAnswersDecideWhetherTheToolRuns) {
  struct Case {
    std::string name;
    Json outcome;
    bool written;
  };
  // Only the exact option id allow_once lets the tool run; the match is case sensitive, and a
  // cancelled ask counts as a refusal. Every row still ends the turn normally.
  const std::vector<Case> cases = {
      {"allow once", Json{{"outcome", "selected"}, {"optionId", "allow_once"}}, true},
      {"reject once", Json{{"outcome", "selected"}, {"optionId", "reject_once"}}, false},
      {"unknown option", Json{{"outcome", "selected"}, {"optionId", "ALLOW_ONCE"}}, false},
      {"cancelled", Json{{"outcome", "cancelled"}}, false},
  };
  int turn = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string id = new_session();
    // A distinct file per row keeps an earlier row's write from satisfying a later check.
    const std::string file = "out" + std::to_string(++turn) + ".txt";
    // Set while no prompt runs; the handler reads it under mutex_ when the ask arrives.
    permission_answer_ = Json{{"outcome", row.outcome}};
    server_.push(ScriptedResponse::event_stream(
        tool_call_stream("call_1", "write_file", R"({"path":")" + file + R"(","content":"hi"})"),
        4096));
    server_.push(ScriptedResponse::event_stream(text_stream({"done"}), 4096));
    EXPECT_EQ(ok("session/prompt", prompt_text(id, "write")), Json({{"stopReason", "end_turn"}}));
    EXPECT_EQ(std::filesystem::exists(work_ / file), row.written);
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(asks_.empty());
    // The ask carries the call as pending with kind "edit", and the parsed arguments as rawInput.
    EXPECT_EQ(
        json::to_compact(asks_.back()["toolCall"]),
        R"({"toolCallId":"call_1","title":"write_file","kind":"edit","status":"pending","rawInput":{"path":")" +
            file + R"(","content":"hi"}})");
  }
}

TEST_F(AgentServerTest, ForwardsToolCallsAsUpdates) {
  // The call is rejected, so its malformed arguments never reach the tool, yet both updates for it
  // are still sent.
  permission_answer_ = Json{{"outcome", {{"outcome", "selected"}, {"optionId", "reject_once"}}}};
  server_.push(
      ScriptedResponse::event_stream(tool_call_stream("call_9", "write_file", "{not json"), 4096));
  server_.push(ScriptedResponse::event_stream(text_stream({"ok"}), 4096));
  const std::string id = new_session();
  ok("session/prompt", prompt_text(id, "go"));
  std::vector<std::string> tool_updates;
  for (const auto& update : updates()) {
    if (update["update"]["sessionUpdate"] != "agent_message_chunk") {
      tool_updates.push_back(json::to_compact(update["update"]));
    }
  }
  // Exactly two non-text updates are sent. The first has no rawInput, since the arguments did not
  // parse. Only the prefix of the second is checked, so its status is left open.
  ASSERT_EQ(tool_updates.size(), 2u);
  EXPECT_EQ(
      tool_updates[0],
      R"({"sessionUpdate":"tool_call","toolCallId":"call_9","title":"write_file","kind":"edit","status":"pending"})");
  EXPECT_EQ(tool_updates[1].rfind(
                R"({"sessionUpdate":"tool_call_update","toolCallId":"call_9","status":)", 0),
            0u);
}

TEST_F(AgentServerTest, ReadsGoThroughTheClientOnlyAfterItAnnouncedThem) {
  store::testing::write_file(work_ / "local.txt", "from disk\n");
  // Each initialize replaces the capabilities the agent holds for this connection, so the second
  // pass turns routing on.
  for (bool announced : {false, true}) {
    SCOPED_TRACE(announced ? "announced" : "not announced");
    ok("initialize", Json{{"protocolVersion", 1},
                          {"clientCapabilities",
                           {{"fs", {{"readTextFile", announced}, {"writeTextFile", false}}}}}});
    server_.push(ScriptedResponse::event_stream(
        tool_call_stream("call_r", "read_file", R"({"path":"local.txt"})"), 4096));
    server_.push(ScriptedResponse::event_stream(text_stream({"ok"}), 4096));
    const std::string id = new_session();
    ok("session/prompt", prompt_text(id, "read"));
    std::lock_guard lock(mutex_);
    // Without readTextFile the tool reads the disk. With it, the read goes to the client, and the
    // request carries the session id but no line or limit.
    EXPECT_EQ(reads_.size(), announced ? 1u : 0u);
    if (announced) {
      EXPECT_EQ(reads_[0]["sessionId"], id);
      EXPECT_FALSE(reads_[0].contains("line"));
      EXPECT_FALSE(reads_[0].contains("limit"));
    }
  }
}

TEST_F(AgentServerTest, SetModeAndConfigOptionErrors) {
  const std::string id = new_session();
  struct Case {
    std::string method;
    Json params;
    RpcError expected;
  };
  // Mode ids are checked before the session lookup: ghost with "nope" reports an unknown mode, and
  // only a known mode reaches not-found. The check is case sensitive, since "Code" is refused. An
  // unknown option id or a non-string effort is refused with text lacking the "Invalid argument:"
  // prefix.
  const std::vector<Case> cases = {
      {"session/set_mode", Json{{"sessionId", id}, {"modeId", "Code"}},
       rpc(-32602, "Invalid params", Json("Invalid argument: unknown session mode: Code"))},
      {"session/set_mode", Json{{"sessionId", "ghost"}, {"modeId", "nope"}},
       rpc(-32602, "Invalid params", Json("Invalid argument: unknown session mode: nope"))},
      {"session/set_mode", Json{{"sessionId", "ghost"}, {"modeId", "code"}},
       rpc(-32002, "Resource not found", Json("session not found: ghost"))},
      {"session/set_config_option",
       Json{{"sessionId", id}, {"configId", "temperature"}, {"value", "1"}},
       rpc(-32602, "Invalid params", Json("unknown session config option 'temperature'"))},
      {"session/set_config_option",
       Json{{"sessionId", id}, {"configId", "effort"}, {"value", true}},
       rpc(-32602, "Invalid params", Json("effort config option requires a value id"))},
      {"session/set_config_option",
       Json{{"sessionId", id}, {"configId", "effort"}, {"value", "max"}},
       rpc(-32602, "Invalid params",
           Json("Invalid argument: unknown effort: max (expected default, low, medium or high)"))},
      {"session/set_config_option",
       Json{{"sessionId", id}, {"configId", "model"}, {"value", "gone"}},
       rpc(-32602, "Invalid params",
           Json("Config error: Model 'gone' not found in any provider. Check the [providers] "
                "section in your config file."))},
      {"session/set_config_option",
       Json{{"sessionId", "ghost"}, {"configId", "effort"}, {"value", "low"}},
       rpc(-32002, "Resource not found", Json("session not found: ghost"))},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.method + " " + json::to_compact(row.params));
    EXPECT_EQ(failed(row.method, row.params), row.expected);
  }
}

TEST_F(AgentServerTest, EffortSurvivesAModelChangeAndDefaultEffortSharesTheDefaultProvider) {
  const std::string id = new_session();
  // set_mode answers with an empty object.
  EXPECT_EQ(ok("session/set_mode", Json{{"sessionId", id}, {"modeId", "architect"}}),
            Json::object());
  Json answer = ok("session/set_config_option",
                   Json{{"sessionId", id}, {"configId", "effort"}, {"value", "low"}});
  // configOptions lists model at index 0 and effort at index 1.
  EXPECT_EQ(answer["configOptions"][1]["currentValue"], "low");
  answer = ok("session/set_config_option",
              Json{{"sessionId", id}, {"configId", "model"}, {"value", "shared"}});
  EXPECT_EQ(answer["configOptions"][0]["currentValue"], "shared");
  // Changing the model keeps the effort override.
  EXPECT_EQ(answer["configOptions"][1]["currentValue"], "low");
  ok("session/set_config_option", Json{{"sessionId", id}, {"configId", "model"}, {"value", "m1"}});
  ok("session/set_config_option",
     Json{{"sessionId", id}, {"configId", "effort"}, {"value", "default"}});
  engine_->sessions->read([&](const runtime::SessionTable::Map& sessions) {
    const auto& entry = sessions.at(id);
    // Back on m1 the session drops its own provider and shares the engine default. The explicit
    // Default effort is stored as an override, not cleared.
    EXPECT_EQ(entry.provider, nullptr);
    EXPECT_EQ(entry.mode, core::AgentMode::Architect);
    EXPECT_EQ(entry.effort_override, config::Effort::Default);
  });
}

TEST_F(AgentServerTest, LoadReplaysHistoryAndListShowsStoredSessions) {
  server_.push(ScriptedResponse::event_stream(text_stream({"answer"}), 4096));
  const std::string id = new_session();
  ok("session/prompt", prompt_text(id, "question"));
  // A fresh session that was never prompted has no stored files, so loading it reports not found.
  EXPECT_EQ(failed("session/load", Json{{"sessionId", new_session()}, {"cwd", "/"}}).code, -32002)
      << "a session never prompted has no files";

  std::string braced = "{" + id + "}";
  std::transform(braced.begin(), braced.end(), braced.begin(), ::toupper);
  // Reconnecting clears the recorded updates, so only the load's replay is seen; the engine and
  // its files stay.
  start();
  Json answer = ok("session/load", Json{{"sessionId", braced}, {"cwd", work_.path().string()}});
  EXPECT_EQ(answer["modes"]["currentModeId"], "code");
  std::vector<std::string> replay;
  for (const auto& update : updates()) {
    // Replayed updates carry the id as the load request spelled it, braced and uppercase.
    EXPECT_EQ(update["sessionId"], braced);
    replay.push_back(json::to_compact(update["update"]));
  }
  EXPECT_EQ(
      replay,
      (std::vector<std::string>{
          R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"question"}})",
          R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"answer"}})"}));

  // Listing filters by cwd and titles each session by its first user text. A cwd with no sessions
  // gives an empty array.
  Json listed = ok("session/list", Json{{"cwd", work_.path().string()}});
  ASSERT_EQ(listed["sessions"].size(), 1u);
  EXPECT_EQ(listed["sessions"][0]["sessionId"], id);
  EXPECT_EQ(listed["sessions"][0]["title"], "question");
  EXPECT_EQ(ok("session/list", Json{{"cwd", "/nowhere"}})["sessions"], Json::array());
}

TEST_F(AgentServerTest, LoadOfARemovedProviderWarnsFirstAndFallsBack) {
  const Uuid uuid = Uuid::new_v4();
  store::ConversationMeta meta;
  meta.id = uuid;
  meta.created_at = now_utc();
  meta.updated_at = meta.created_at;
  // The stored pair is not valid: m3 is listed only by "other", so restoring it under "local"
  // fails.
  meta.provider = "local";
  meta.model = "m3";
  ASSERT_TRUE(store::write_conversation_meta(engine_->paths.history_dir, meta).has_value());
  Json answer = ok("session/load", Json{{"sessionId", uuid.to_string()}, {"cwd", "/"}});
  // The load still succeeds and falls back to the default model m1.
  EXPECT_EQ(answer["configOptions"][0]["currentValue"], "m1");
  auto replay = updates();
  // The only update is the warning text, which includes the config error that caused the fallback.
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(
      replay[0]["update"]["content"]["text"],
      "[warning] Could not restore this session's provider 'local' (Config error: Model 'm3' is "
      "not "
      "allowed for provider 'local'. Allowed models: [m1, shared]). Falling back to the default "
      "provider 'local'.");
}

TEST_F(AgentServerTest, ArchitectModeOffersOnlyReadOnlyTools) {
  const std::string id = new_session();
  ok("session/set_mode", Json{{"sessionId", id}, {"modeId", "architect"}});
  server_.push(ScriptedResponse::event_stream(
      tool_call_stream("call_w", "write_file", R"({"path":"x.txt","content":"hi"})"), 4096));
  server_.push(ScriptedResponse::event_stream(text_stream({"ok"}), 4096));
  EXPECT_EQ(ok("session/prompt", prompt_text(id, "write")), Json({{"stopReason", "end_turn"}}));
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(5)));
  // The first provider request lists only the read-only tool.
  const std::string sent = server_.requests()[0].body;
  EXPECT_NE(sent.find(R"("name":"read_file")"), std::string::npos);
  EXPECT_EQ(sent.find(R"("name":"write_file")"), std::string::npos);
  // The write_file call the model makes anyway is not carried out.
  EXPECT_FALSE(std::filesystem::exists(work_ / "x.txt"));
  // Even an allowed call of a tool outside the mode is only a refusal text.
  EXPECT_TRUE(wait_for_update([](const Json& u) {
    return u["update"].value("sessionUpdate", "") == "tool_call_update" &&
           u["update"].value("rawOutput", "").rfind("Tool 'write_file' is not available", 0) == 0;
  }));
}

TEST_F(AgentServerTest, LeaseHeldByAnotherLiveProcessIsSessionLocked) {
  const std::string id = new_session();
  const Uuid uuid = *Uuid::parse(id);
  const std::string host = store::host_identity().hostname;
  // Lease for pid 1 on this host: a live process other than the test, so the lease counts as held
  // by someone else.
  store::LeaseInfo holder{1, host, now_utc(), now_utc()};
  store::testing::write_file(store::lease_path(engine_->paths.history_dir, uuid),
                             store::lease_info_to_json(holder));
  EXPECT_EQ(failed("session/prompt", prompt_text(id, "x")),
            rpc(-32603, "Internal error",
                Json{{"kind", "session_locked"}, {"session_id", id}, {"pid", 1}, {"host", host}}));
}

TEST_F(AgentServerTest, NewSessionPrunedAtOnceAmongRunningSessionsIsNotFound) {
  // Each permit holds an entry's turn lock for the whole test, which marks every entry as running.
  std::vector<runtime::TurnPermit> permits;
  engine_->sessions->write([&](runtime::SessionTable::Map& sessions) {
    // Fills the table to kMaxLiveSessions with entries that are all mid-turn.
    for (std::size_t idx = 0; idx < kMaxLiveSessions; ++idx) {
      auto entry = runtime::new_session_entry(Uuid::new_v4(), engine_->default_settings, nullptr,
                                              "/", "/", {});
      entry.id = "running-" + std::to_string(idx);
      permits.push_back(*runtime::TurnLock::try_acquire(entry.turn_lock));
      sessions.insert_or_assign(entry.id, std::move(entry));
    }
  });
  // The new session is the only entry not running, so it is pruned at once and session/new reports
  // not found. The table stays at the limit.
  RpcError error = failed("session/new", Json{{"cwd", "/"}, {"mcpServers", Json::array()}});
  EXPECT_EQ(error.code, -32002);
  ASSERT_TRUE(error.data && error.data->is_string());
  EXPECT_EQ(error.data->get<std::string>().rfind("session not found: ", 0), 0u);
  EXPECT_EQ(engine_->sessions->read([](const auto& sessions) { return sessions.size(); }),
            kMaxLiveSessions);
}

TEST_F(AgentServerTest, CancelAnswersWhileAToolStillRunsAndItsLateResultIsDropped) {
  // Shared with the tool, which outlives the turn.
  auto held = std::make_shared<testing_support::Gate>();
  auto arrived = std::make_shared<testing_support::Rendezvous>();
  auto returned = std::make_shared<testing_support::Rendezvous>();
  auto registry = std::make_shared<tools::ToolRegistry>();
  registry->register_tool(std::make_shared<tools::testing::FakeTool>(
      "stuck", tools::ToolTraits{},
      [held, arrived, returned](std::string_view,
                                const tools::ToolContext&) -> Result<std::string> {
        // Deaf to the token, like a tool that never notices a cancellation.
        arrived->arrive();
        EXPECT_TRUE(held->wait());
        returned->arrive();
        return std::string("late output");
      }));
  engine_->registry = registry;
  server_.push(ScriptedResponse::event_stream(tool_call_stream("call_s", "stuck", "{}"), 4096));
  const std::string id = new_session();
  const Uuid uuid = *Uuid::parse(id);
  // Expected stored result of the cancelled call: an error result holding the fixed cancelled
  // text.
  const llm::Message cancelled_result{
      llm::Role::Tool,
      {llm::ToolResultBlock{"call_s", "stuck", std::string(core::kCancelledResult), true}}};

  std::optional<Result<Json, jsonrpc::RequestFailure>> answer;
  std::jthread running([&] { answer = call("session/prompt", prompt_text(id, "go")); });
  // Cancel is sent only once the tool is known to be running.
  ASSERT_TRUE(arrived->wait_for_arrivals(1));
  ASSERT_TRUE(client_->handle().notify("session/cancel", Json{{"sessionId", id}}));
  running.join();
  // The prompt is answered while the tool is still held.
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ(answer->value(), Json({{"stopReason", "cancelled"}}));
  auto stored = store::load_conversation(engine_->paths.history_dir, uuid).value();
  // Stored messages: the user prompt, the tool call and the cancelled result.
  ASSERT_EQ(stored.messages.size(), 3u);
  EXPECT_EQ(stored.messages[2], cancelled_result);

  // The tool is released only after the answer. Waiting for its return makes sure the late output
  // exists before the next turn starts.
  held->open();
  ASSERT_TRUE(returned->wait_for_arrivals(1));
  server_.push(ScriptedResponse::event_stream(text_stream({"next"}), 4096));
  EXPECT_EQ(ok("session/prompt", prompt_text(id, "again")), Json({{"stopReason", "end_turn"}}));
  // What the tool returned late was neither sent nor stored.
  for (const Json& update : updates())
    EXPECT_EQ(json::to_compact(update).find("late output"), std::string::npos);
  stored = store::load_conversation(engine_->paths.history_dir, uuid).value();
  // The next turn adds only its own prompt and answer after the cancelled result, which stays
  // unchanged.
  ASSERT_EQ(stored.messages.size(), 5u);
  EXPECT_EQ(stored.messages[2], cancelled_result);
}

}  // namespace
}  // namespace velmoran::acp::testing
