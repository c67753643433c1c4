// Pieces of the agent server shared by its source files.
#pragma once

#include <memory>
#include <string_view>

#include "velmoran/acp/agent_engine.h"
#include "velmoran/acp/client_io.h"
#include "velmoran/base/json.h"
#include "velmoran/jsonrpc/connection.h"
#include "velmoran/jsonrpc/pieces.h"

namespace velmoran::acp::detail {

// What every handler of one connection captures.
struct ServerState {
  std::shared_ptr<const AgentEngine> engine;
  // Written by initialize only; read by every client file call.
  std::shared_ptr<ClientCapabilities> capabilities;
};

// Sends one session/update for `session_id`; a failed send is ignored,
// because a turn must go on whether or not the client still listens.
void send_session_update(const jsonrpc::ConnectionHandle& connection, std::string_view session_id,
                         json::Json update);

// {"type": "text", "text": text}.
json::Json text_content(std::string_view text);

// The agent_message_chunk updates of one session's turn, text and thinking.
// Each chunk is one session/update; chunks still queued behind a slow client
// go out joined into one (jsonrpc/pieces.h), which the client reads as the
// same text.
class ChunkUpdates {
 public:
  ChunkUpdates(jsonrpc::ConnectionHandle connection, std::string_view session_id);

  void send_text(std::string_view text) const { send(text_frame_, text); }
  void send_thinking(std::string_view text) const { send(thinking_frame_, text); }

 private:
  void send(const std::shared_ptr<const jsonrpc::JoinFrame>& frame, std::string_view text) const;

  jsonrpc::ConnectionHandle connection_;
  std::shared_ptr<const jsonrpc::JoinFrame> text_frame_;
  std::shared_ptr<const jsonrpc::JoinFrame> thinking_frame_;
};

// session/prompt: converts the prompt and hands the turn to a task of the
// connection. `params` has been checked for shape.
void handle_prompt(const ServerState& state, const jsonrpc::ConnectionHandle& connection,
                   json::Json params, jsonrpc::Responder responder);

}  // namespace velmoran::acp::detail
