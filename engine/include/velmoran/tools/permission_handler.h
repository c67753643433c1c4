// The question asked before a tool call runs, and its four answers.
//
// Tools and the agent loop only see the `PermissionHandler` interface; the
// rule object that puts the always-allowed list and remembered answers in
// front of the user lives with the agent loop (velmoran/core/permission.h),
// and the handler that reaches the user lives with the ACP server. The
// interface sits in the tools layer because every `ToolContext` carries one:
// delegate_task hands its sub-agent a wrapped copy.
//
// Threading: see `PermissionHandler`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "velmoran/base/cancellation.h"

namespace velmoran::tools {

// The answer to one permission question; its byte values are fixed.
enum class PermissionDecision : std::uint8_t {
  AllowOnce = 0,     // run this call
  AllowAlways = 1,   // run this call; remember the answer for its key
  RejectOnce = 2,    // do not run this call
  RejectAlways = 3,  // do not run this call; remember the answer for its key
};

// True for the answers that let the call run. Any byte of 2 or more counts as
// a refusal, so a handler can never widen what runs by answering nonsense.
inline bool permits(PermissionDecision decision) {
  return static_cast<std::uint8_t>(decision) <= 1;
}

// The answer's name as written in code ("AllowOnce"), for test output.
std::string_view permission_decision_name(PermissionDecision decision);

// One question. The fields borrow the texts of the tool call; nothing here may
// be kept past `request_permission`.
struct PermissionRequest {
  std::string_view id;         // the call's id from the model
  std::string_view name;       // the tool's name
  std::string_view arguments;  // the argument JSON exactly as the model sent it
  // The sub-agent whose call this is; absent for the session's own calls.
  std::optional<std::string_view> subagent;
};

// The interface asked before a tool call runs.
//
// Threading: handlers are shared and called from the concurrent tool calls of
// one reply, so every implementation must allow concurrent calls.
class PermissionHandler {
 public:
  virtual ~PermissionHandler() = default;

  // Blocks until the question is answered, which may take as long as the user
  // takes. `cancel` is the turn's token: once it fires the asker no longer
  // waits for the answer and drops it, so a handler should then return
  // promptly with any answer. Never fails: whatever goes wrong on the way to
  // the user is itself an answer (usually `RejectOnce`).
  virtual PermissionDecision request_permission(const PermissionRequest& request,
                                                const CancellationToken& cancel) = 0;
};

}  // namespace velmoran::tools
