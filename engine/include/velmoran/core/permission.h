// Tool permission checks: the rules the engine puts in front of the user.
//
// Before a tool call runs, the agent loop asks the turn's `PermissionHandler`.
// For a session turn that handler is a `PermissionPolicy`, which settles what
// it can on its own and asks the user (through the client-facing handler)
// only for the rest:
// 1. a tool named in the always-allowed list runs without a question
//    (`AllowOnce`, nothing remembered);
// 2. an "always" answer given earlier in the live session for the call's
//    decision key is answered again without asking;
// 3. otherwise the user is asked, and an "always" answer is remembered.
// The decision key is the tool's name, or, for a tool whose traits ask for
// per-call approval (execute_command), the name, ":" and the arguments'
// canonical JSON, so that an "always" covers only the same arguments.
//
//   auto remembered = std::make_shared<RememberedDecisions>();   // per session
//   auto policy = std::make_shared<PermissionPolicy>(acp_handler, remembered,
//                                                    always_allowed, executor);
//   ctx.permission_handler = policy;
//
// Threading: see each class.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "velmoran/base/json.h"
#include "velmoran/tools/permission_handler.h"
#include "velmoran/tools/tool.h"

namespace velmoran::core {

using tools::PermissionDecision;
using tools::PermissionHandler;
using tools::PermissionRequest;

// The tool names of the always_allowed_tools setting, compared exactly.
using AlwaysAllowedTools = std::set<std::string, std::less<>>;

// The "always" answers of one live session, keyed by decision key. Created
// empty with the session's entry, shared by every turn of the session, never
// written to disk.
//
// Threading: every member may be called from any thread; the mutex is held
// only for one lookup or one store, never while anybody waits for the user.
class RememberedDecisions {
 public:
  std::optional<PermissionDecision> find(std::string_view key) const;
  // Stores `decision` under `key`, replacing an earlier answer for it.
  void remember(std::string key, PermissionDecision decision);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PermissionDecision, std::less<>> decisions_;
};

// `value` written compactly with the members of every object sorted by key
// bytes (a prefix before the longer key, a stable sort), recursively; arrays
// keep their order; scalars are written as the JSON writer writes them.
std::string canonical_json(const json::Json& value);

// The key under which an "always" answer for a call is remembered: the tool
// name when `traits.per_call_approval` is false; else the name, ":" and the
// canonical JSON of `arguments`, or "{}:unparsed:{}" (name, raw text) when the
// arguments are not valid JSON.
std::string permission_key(std::string_view name, std::string_view arguments,
                           const tools::ToolTraits& traits);

// The decision key of arguments that are not valid JSON.
inline constexpr std::string_view kUnparsedKeyText = "{}:unparsed:{}";

// The handler a session turn is given. Built per prompt turn.
//
// Threading: shared by the concurrent calls of a turn; `request_permission`
// may run on several threads at once.
class PermissionPolicy final : public PermissionHandler {
 public:
  // All four must be non-null. `handler` reaches the user; `tools` is the
  // turn's executor, asked for a tool's traits.
  PermissionPolicy(std::shared_ptr<PermissionHandler> handler,
                   std::shared_ptr<RememberedDecisions> remembered,
                   std::shared_ptr<const AlwaysAllowedTools> always_allowed,
                   std::shared_ptr<const tools::ToolExecutor> tools);

  // Applies the rules at the top of this file. Blocks while the user is asked
  // (the inner handler receives `cancel`). Never fails. Two concurrent calls
  // with the same unsettled key both ask; the later "always" answer stays.
  PermissionDecision request_permission(const PermissionRequest& request,
                                        const CancellationToken& cancel) override;

 private:
  std::shared_ptr<PermissionHandler> handler_;
  std::shared_ptr<RememberedDecisions> remembered_;
  std::shared_ptr<const AlwaysAllowedTools> always_allowed_;
  std::shared_ptr<const tools::ToolExecutor> tools_;
};

}  // namespace velmoran::core
