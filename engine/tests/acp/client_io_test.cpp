/*
 * Tests the agent-side ACP permission handler and client file adapter over an in-memory pair of
 * linked connections. The fixture starts an agent connection with no handlers and a client
 * connection whose handlers record each incoming request. Each handler then replies with
 * `answer_`, with `error_`, or holds the reply when `hold_` is set. Tests set these fields first,
 * then call `AcpPermissionHandler` or `AcpClientFs` through the agent handle and check both the
 * params the client received and the value the call returned.
 */
#include "velmoran/acp/client_io.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmoran/base/json.h"
#include "velmoran/jsonrpc/transport.h"
#include "velmoran/tools/registry.h"
#include "velmoran/tools/write_file_tool.h"

namespace velmoran::acp {
namespace {

using json::Json;

// An agent-side connection with no handlers and a client that answers the
// agent's calls with `answer` (a result, or an error when it holds one).
class ClientIoTest : public ::testing::Test {
 protected:
  ClientIoTest() {
    // The two ends are linked, so whatever the agent sends arrives at the client's dispatcher and
    // the client's replies come back to the agent.
    auto [agent_end, client_end] = jsonrpc::make_channel_transport_pair();
    agent_ = jsonrpc::Connection::start(std::move(agent_end), jsonrpc::Dispatcher()).value();
    jsonrpc::Dispatcher dispatcher;
    // One lambda serves all three methods, so a test's settings apply to whichever call it makes;
    // the request is recorded before any branch, so held and failed calls also show up in
    // `received_`.
    auto respond = [this](jsonrpc::ConnectionHandle, jsonrpc::Request request,
                          jsonrpc::Responder reply) {
      received_.push_back(request);
      // A held responder is parked without replying, so the agent's call stays pending until the
      // connection ends. The promise can be fulfilled only once, so a test may hold just one
      // request.
      if (hold_) {
        held_.emplace_back(std::move(reply));
        held_signal_.set_value();
        return;
      }
      // When set, `error_` takes precedence over `answer_`.
      if (error_) {
        static_cast<void>(std::move(reply).respond_error(*error_));
      } else {
        static_cast<void>(std::move(reply).respond(answer_));
      }
    };
    dispatcher.on_request("session/request_permission", respond);
    dispatcher.on_request("fs/read_text_file", respond);
    dispatcher.on_request("fs/write_text_file", respond);
    client_ = jsonrpc::Connection::start(std::move(client_end), std::move(dispatcher)).value();
    auto registry = std::make_shared<tools::ToolRegistry>();
    registry->register_tool(std::make_shared<tools::WriteFileTool>());
    registry_ = registry;
  }

  // Both connections are shut down here, in the destructor body, before any field the client's
  // handler writes to is destroyed.
  ~ClientIoTest() override {
    client_.reset();
    agent_.reset();
  }

  Json answer_ = Json::object();
  std::optional<jsonrpc::RpcError> error_;
  bool hold_ = false;
  std::vector<jsonrpc::Responder> held_;
  std::promise<void> held_signal_;
  std::vector<jsonrpc::Request> received_;
  // Only `write_file` is registered, so the handler can look up a kind for that tool while any
  // other tool name is unknown to it.
  std::shared_ptr<const tools::ToolExecutor> registry_;
  std::unique_ptr<jsonrpc::Connection> agent_;
  std::unique_ptr<jsonrpc::Connection> client_;
};

// Covers three cases. A sub-agent call gets its id prefixed with "subagent:<name>:" and its title
// suffixed. A tool missing from the registry gets kind "other". Arguments that fail to parse as
// JSON leave out `rawInput`. Every case offers the same four options in the same order.
TEST_F(ClientIoTest, PermissionQuestionMarksSubagentsAndKinds) {
  AcpPermissionHandler handler("s-1", agent_->handle(), registry_);
  struct Case {
    std::string name;
    tools::PermissionRequest request;
    std::string tool_call;
  };
  const std::vector<Case> cases = {
      {"own call",
       {"call_1", "write_file", R"({"path":"a","content":"b"})", std::nullopt},
       R"({"toolCallId":"call_1","title":"write_file","kind":"edit","status":"pending","rawInput":{"path":"a","content":"b"}})"},
      {"sub-agent call",
       {"call_1", "write_file", R"({"path":"a"})", "reviewer"},
       R"x({"toolCallId":"subagent:reviewer:call_1","title":"write_file (subagent 'reviewer')","kind":"edit","status":"pending","rawInput":{"path":"a"}})x"},
      {"unknown tool and arguments that are not JSON",
       {"c", "srv__tool", R"({"path":)", std::nullopt},
       R"({"toolCallId":"c","title":"srv__tool","kind":"other","status":"pending"})"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Json params = handler.request_params(row.request);
    EXPECT_EQ(params["sessionId"], "s-1");
    EXPECT_EQ(json::to_compact(params["toolCall"]), row.tool_call);
    EXPECT_EQ(json::to_compact(params["options"]),
              R"([{"optionId":"allow_once","name":"Allow Once","kind":"allow_once"},)"
              R"({"optionId":"allow_always","name":"Allow Always","kind":"allow_always"},)"
              R"({"optionId":"reject_once","name":"Reject Once","kind":"reject_once"},)"
              R"({"optionId":"reject_always","name":"Reject Always","kind":"reject_always"}])");
  }
}

// Only a "selected" outcome naming one of the four exact option ids maps to its own decision. A
// case-mismatched id, a cancellation, an unrecognised shape or an RPC error all fall back to
// RejectOnce.
TEST_F(ClientIoTest, PermissionAnswersMapToDecisions) {
  using tools::PermissionDecision;
  AcpPermissionHandler handler("s-1", agent_->handle(), registry_);
  struct Case {
    std::string name;
    std::optional<Json> result;  // nothing: answer with an error
    PermissionDecision expected;
  };
  auto selected = [](const char* id) {
    return Json{{"outcome", {{"outcome", "selected"}, {"optionId", id}}}};
  };
  const std::vector<Case> cases = {
      {"allow once", selected("allow_once"), PermissionDecision::AllowOnce},
      {"allow always", selected("allow_always"), PermissionDecision::AllowAlways},
      {"reject once", selected("reject_once"), PermissionDecision::RejectOnce},
      {"reject always", selected("reject_always"), PermissionDecision::RejectAlways},
      {"unknown option", selected("Allow_Once"), PermissionDecision::RejectOnce},
      {"cancelled", Json{{"outcome", {{"outcome", "cancelled"}}}}, PermissionDecision::RejectOnce},
      {"answer outside the schema", Json{{"choice", "yes"}}, PermissionDecision::RejectOnce},
      {"error answer", std::nullopt, PermissionDecision::RejectOnce},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.result) {
      // Clears any error left from an earlier row, since an error would otherwise override the new
      // answer.
      error_.reset();
      answer_ = *row.result;
    } else {
      error_ = jsonrpc::RpcError::internal("no");
    }
    tools::PermissionRequest request{"c", "write_file", "{}", std::nullopt};
    EXPECT_EQ(handler.request_permission(request, CancellationToken()), row.expected);
  }
}

// Without the matching capability, a read returns no content and a write returns NotHandled, with
// no request sent. Granting only `readTextFile` still leaves writes declined.
TEST_F(ClientIoTest, FileCallsDeclineWithoutTheCapabilityAndSendNothing) {
  auto capabilities = std::make_shared<ClientCapabilities>();
  AcpClientFs fs("s-1", agent_->handle(), capabilities);
  EXPECT_EQ(fs.read_text_file("/a", std::nullopt, std::nullopt, CancellationToken()).value(),
            std::nullopt);
  EXPECT_EQ(fs.write_text_file("/a", "x", CancellationToken()).value(),
            tools::ClientWrite::NotHandled);
  capabilities->replace(Json{{"fs", {{"readTextFile", true}}}});
  EXPECT_EQ(fs.write_text_file("/a", "x", CancellationToken()).value(),
            tools::ClientWrite::NotHandled);
  // Shows that the three declined calls reached the client not at all.
  EXPECT_TRUE(received_.empty());
  answer_ = Json{{"content", "text"}};
  EXPECT_EQ(fs.read_text_file("/a", 10, 5, CancellationToken()).value(), "text");
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(json::to_compact(*received_[0].params),
            R"({"sessionId":"s-1","path":"/a","line":10,"limit":5})");
}

// A client error becomes an Internal engine error. Its text is "<method> failed: " followed by the
// message and the pretty-printed data. When the message is empty and there is no data, only the
// error code is shown.
TEST_F(ClientIoTest, ClientErrorsBecomeTheirDisplayText) {
  auto capabilities = std::make_shared<ClientCapabilities>();
  capabilities->replace(Json{{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}});
  AcpClientFs fs("s-1", agent_->handle(), capabilities);
  error_ = jsonrpc::RpcError{-32000, "denied", Json{{"why", "policy"}}};
  auto read = fs.read_text_file("/a", std::nullopt, std::nullopt, CancellationToken());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), EngineError::Kind::Internal);
  EXPECT_EQ(read.error().to_string(),
            "fs/read_text_file failed: denied: {\n  \"why\": \"policy\"\n}");
  error_ = jsonrpc::RpcError{-32000, "", std::nullopt};
  auto write = fs.write_text_file("/a", "x", CancellationToken());
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().to_string(), "fs/write_text_file failed: -32000");
}

TEST_F(ClientIoTest, WriteFailsWhenTheConnectionEndsBeforeTheAnswer) {
  auto capabilities = std::make_shared<ClientCapabilities>();
  capabilities->replace(Json{{"fs", {{"writeTextFile", true}}}});
  AcpClientFs fs("s-1", agent_->handle(), capabilities);
  hold_ = true;
  auto asked = held_signal_.get_future();
  std::optional<Result<tools::ClientWrite>> written;
  // Runs the write on its own thread, because the call blocks until a reply arrives and the reply
  // is being held.
  std::thread writer([&] { written = fs.write_text_file("/a", "x", CancellationToken()); });
  // Waits until the client handler holds the request, so the close below happens mid-call rather
  // than before the request is sent.
  asked.wait();
  client_->close();
  writer.join();
  // The optional must be set, showing the writer finished, and it must carry an error rather than
  // a value.
  ASSERT_TRUE(written && !written->has_value());
  EXPECT_EQ(written->error().to_string(),
            "fs/write_text_file failed: Internal error: \"response to `fs/write_text_file` never "
            "received: oneshot canceled\"");
}

}  // namespace
}  // namespace velmoran::acp
