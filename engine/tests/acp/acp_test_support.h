// An agent server over an in-process channel pair, a JSON-RPC client
// connection of our own on the other end, and a loopback provider replaying
// OpenAI-style event streams.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/store_test_support.h"
#include "support/loopback_server.h"
#include "velmoran/acp/agent_server.h"
#include "velmoran/base/json.h"
#include "velmoran/jsonrpc/connection.h"
#include "velmoran/llm/provider_selection.h"
#include "velmoran/tools/read_file_tool.h"
#include "velmoran/tools/registry.h"
#include "velmoran/tools/write_file_tool.h"

namespace velmoran::acp::testing {

using json::Json;
using velmoran::testing::LoopbackServer;
using velmoran::testing::ScriptedResponse;

// Builds one server-sent-event record holding a chat.completion.chunk with a single choice at
// index 0. finish is null except on a closing chunk, where it holds the finish reason. The blank
// line after the JSON ends the event.
inline std::string sse_chunk(const Json& delta, const Json& finish = nullptr) {
  Json choice = {{"index", 0}, {"delta", delta}, {"finish_reason", finish}};
  Json chunk = {{"id", "c"},
                {"object", "chat.completion.chunk"},
                {"created", 1},
                {"model", "m1"},
                {"choices", Json::array({choice})}};
  return "data: " + json::to_compact(chunk) + "\n\n";
}

// Scripts a plain text answer: an opening chunk that sets the assistant role with empty content,
// one content delta per piece, a closing empty delta with finish reason "stop", then the [DONE]
// sentinel. For {"Hel", "lo"} the client receives "Hello" in two deltas.
inline std::string text_stream(const std::vector<std::string>& pieces) {
  std::string stream = sse_chunk({{"role", "assistant"}, {"content", ""}});
  for (const auto& piece : pieces)
    stream += sse_chunk({{"content", piece}});
  return stream + sse_chunk(Json::object(), "stop") + "data: [DONE]\n\n";
}

// Scripts one complete tool call in a single delta. arguments is sent as raw text, so a test can
// pass malformed JSON. The stream closes with finish reason "tool_calls".
inline std::string tool_call_stream(const std::string& id, const std::string& name,
                                    const std::string& arguments) {
  Json call = {{"index", 0},
               {"id", id},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", arguments}}}};
  return sse_chunk(
             {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call})}}) +
         sse_chunk(Json::object(), "tool_calls") + "data: [DONE]\n\n";
}

// Fixture that builds an engine with two providers on one loopback server, the read and write file
// tools, and temporary history and work folders, then connects a client to it. The client's
// handlers record session updates, permission asks and client file reads under mutex_, so test
// threads can inspect them while the connection thread appends.
class AgentServerTest : public ::testing::Test {
 protected:
  AgentServerTest() {
    config::Config config;
    // "local" is the default provider and m1 its model. Both providers list "shared", so one model
    // name matches two providers.
    config.default_provider = "local";
    auto& local = config.providers["local"];
    local.kind = config::ProviderKind::OpenAiCompatible;
    local.api_base = server_.url("/v1");
    local.default_model = "m1";
    local.models = {"m1", "shared"};
    auto& other = config.providers["other"];
    other.kind = config::ProviderKind::OpenAiCompatible;
    other.api_base = server_.url("/v1");
    other.default_model = "m3";
    other.models = {"shared", "m3"};

    auto engine = std::make_shared<AgentEngine>();
    // Resolving with no override selects the default provider; value() ends the fixture if the
    // config does not resolve.
    engine->default_settings = llm::resolve_provider(config, std::nullopt).value();
    engine->config = std::move(config);
    auto http = http_->client_for(engine->default_settings.timeout_secs).value();
    engine->default_provider = llm::make_provider(engine->default_settings, http);
    // Sessions whose settings differ from the defaults get their provider from this builder; the
    // engine-wide default_provider serves the rest.
    engine->build_session_provider = runtime::session_provider_builder(
        engine->default_settings, *http_, llm::build_provider_client);
    auto registry = std::make_shared<tools::ToolRegistry>();
    registry->register_tool(std::make_shared<tools::ReadFileTool>());
    registry->register_tool(std::make_shared<tools::WriteFileTool>());
    engine->registry = registry;
    engine->paths.history_dir = data_ / "history";
    engine->paths.skills_dir = data_ / "skills";
    engine->paths.identity_file = data_ / "system.md";
    // Only the history folder is created here. The skills folder stays absent so a test can check
    // the behaviour when it is missing.
    std::filesystem::create_directories(engine->paths.history_dir);
    std::filesystem::create_directories(work_ / "sub");
    engine->work_dir = work_.path();
    engine_ = engine;
    start();
  }

  ~AgentServerTest() override {
    client_.reset();
    agent_.reset();
  }

  // (Re)connects a fresh client to the engine.
  void start() {
    // Old connections are dropped before the new pair is made. Only updates_ is cleared; asks_ and
    // reads_ keep what earlier clients recorded.
    client_.reset();
    agent_.reset();
    updates_.clear();
    auto [agent_end, client_end] = jsonrpc::make_channel_transport_pair();
    // Each start gives the agent fresh ClientCapabilities, so capabilities announced by an earlier
    // client's initialize do not carry over.
    agent_ = jsonrpc::Connection::start(
                 std::move(agent_end),
                 make_agent_dispatcher(engine_, std::make_shared<ClientCapabilities>()))
                 .value();
    jsonrpc::Dispatcher dispatcher;
    dispatcher.on_notification("session/update",
                               [this](jsonrpc::ConnectionHandle, jsonrpc::Notification note) {
                                 std::lock_guard lock(mutex_);
                                 updates_.push_back(*note.params);
                                 changed_.notify_all();
                               });
    dispatcher.on_request(
        "session/request_permission",
        [this](jsonrpc::ConnectionHandle, jsonrpc::Request request, jsonrpc::Responder reply) {
          std::lock_guard lock(mutex_);
          asks_.push_back(*request.params);
          // Each ask is answered with whatever permission_answer_ holds at that moment, so tests
          // set it before prompting. A failure to send the reply is ignored.
          static_cast<void>(std::move(reply).respond(permission_answer_));
        });
    dispatcher.on_request(
        "fs/read_text_file",
        [this](jsonrpc::ConnectionHandle, jsonrpc::Request request, jsonrpc::Responder reply) {
          std::lock_guard lock(mutex_);
          reads_.push_back(*request.params);
          // Reads routed to the client always return the fixed text "from client", not the file on
          // disk.
          static_cast<void>(std::move(reply).respond(Json{{"content", "from client"}}));
        });
    client_ = jsonrpc::Connection::start(std::move(client_end), std::move(dispatcher)).value();
  }

  Result<Json, jsonrpc::RequestFailure> call(std::string_view method, Json params) {
    // Each request gets a token that is never cancelled and a 30-second deadline.
    return client_->handle().request(method, std::move(params), CancellationToken(),
                                     deadline_after(std::chrono::seconds(30)));
  }

  Json ok(std::string_view method, Json params) {
    auto answer = call(method, std::move(params));
    // A failed expectation names the method and the RPC error text. An empty Json is returned so
    // the test can go on.
    EXPECT_TRUE(answer.has_value())
        << method << ": "
        << (answer.has_value() ? "" : jsonrpc::display_text(answer.error().error));
    return answer.has_value() ? answer.value() : Json();
  }

  jsonrpc::RpcError failed(std::string_view method, Json params) {
    auto answer = call(method, std::move(params));
    EXPECT_FALSE(answer.has_value())
        << method << " succeeded: " << json::to_compact(answer.value());
    // An unexpected success returns a default RpcError, which then fails the caller's comparison.
    if (answer.has_value()) return {};
    EXPECT_EQ(answer.error().reason, jsonrpc::FailureReason::ErrorResponse);
    return answer.error().error;
  }

  std::string new_session(Json params = Json::object()) {
    // cwd defaults to the work folder, and mcpServers is always replaced by an empty array. The
    // result is "" when the answer has no sessionId.
    if (!params.contains("cwd")) params["cwd"] = work_.path().string();
    params["mcpServers"] = Json::array();
    return ok("session/new", std::move(params)).value("sessionId", "");
  }

  Json prompt_text(const std::string& session_id, const std::string& text) {
    return Json{{"sessionId", session_id},
                {"prompt", Json::array({{{"type", "text"}, {"text", text}}})}};
  }

  // Returns a copy, so callers can loop over it without holding mutex_ while handlers append.
  std::vector<Json> updates() {
    std::lock_guard lock(mutex_);
    return updates_;
  }

  // Waits until some update satisfies `match`.
  bool wait_for_update(const std::function<bool(const Json&)>& match) {
    std::unique_lock lock(mutex_);
    // Rechecks every recorded update, not only new ones, so an update that arrived before the call
    // still matches. Returns false after 10 seconds with no match.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& update : updates_) {
        if (match(update)) return true;
      }
      return false;
    });
  }

  LoopbackServer server_;
  store::testing::TempDir data_;
  store::testing::TempDir work_;
  std::shared_ptr<llm::HttpClientRegistry> http_ = std::make_shared<llm::HttpClientRegistry>();
  std::shared_ptr<AgentEngine> engine_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> updates_;
  std::vector<Json> asks_;
  std::vector<Json> reads_;
  // Default answer: allow the call once.
  Json permission_answer_ = {{"outcome", {{"outcome", "selected"}, {"optionId", "allow_once"}}}};
  std::unique_ptr<jsonrpc::Connection> agent_;
  std::unique_ptr<jsonrpc::Connection> client_;
};

}  // namespace velmoran::acp::testing
