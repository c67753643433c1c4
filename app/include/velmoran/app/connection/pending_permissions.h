// The client side of the agent's permission questions.
//
// Before a tool call that needs consent the agent sends
// session/request_permission. `handle_request_permission` (the client's
// handler, on the connection's reader thread) tells the page with
// "permission:request", parks the request in the connection's
// `PendingPermissionMap` and returns; a task of the connection waits for the
// user's decision, which `respond` delivers, and answers the agent with the
// decision's wire name as option id.
//
// Beyond a plain map of waiting requests:
// - each entry records its session and the client it arrived on, so a cancel
//   answers that session's parked requests "cancelled" (as ACP asks of a
//   client once it has cancelled the turn), and a restart answers every
//   request of the replaced client the same way; otherwise the connection
//   would count as busy forever;
// - a request whose tool-call id is already parked on the connection is
//   refused (reject_once) without an event, instead of displacing the first;
// - a late answer for a request cancelled that way succeeds silently, like an
//   answer for a request whose task is gone.
//
// Threading: every member may be called from any thread; the lock is held
// for one map operation and never across a wait.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "velmoran/app/connection/session_feed.h"
#include "velmoran/app/error/locks.h"
#include "velmoran/app/state/event_sink.h"
#include "velmoran/base/oneshot.h"
#include "velmoran/base/result.h"
#include "velmoran/jsonrpc/connection.h"

namespace velmoran::app {

// The tool-call id follows.
inline constexpr std::string_view kNoPendingPermission = "no pending permission request ";
// The tool name when the request's tool call has no title.
inline constexpr std::string_view kDefaultToolName = "tool";
inline constexpr std::string_view kSubagentMarker = "subagent:";
// The option id of the decision given when no decision can be had.
inline constexpr std::string_view kRejectOnceOption = "reject_once";
// How many ids of requests answered "cancelled" are remembered, so that the
// page's late answer for one of them is no error.
inline constexpr std::size_t kCancelledIdsKept = 256;

// What a waiting request is answered with: the option id of a decision, or
// nothing for the outcome "cancelled".
struct PermissionAnswer {
  std::optional<std::string> option_id;
};

class PendingPermissionMap {
 public:
  enum class Parked : std::uint8_t {
    Yes,        // parked; the caller owns the waiting
    Duplicate,  // the id is already parked on this connection; nothing changed
    Poisoned,   // the lock is broken; nothing changed
  };

  struct Ticket {
    Parked parked = Parked::Yes;
    // Identifies the entry this park made, for `remove_own`.
    std::uint64_t serial = 0;
  };

  // Parks `reply` under `tool_call_id`, recording the session and the client
  // (`client_epoch`) it came from. Never blocks for long.
  Ticket park(const std::string& tool_call_id, std::string session_id, std::uint64_t client_epoch,
              OneShotSender<PermissionAnswer> reply);

  // Delivers the user's decision (`option_id`, the decision's wire name) to
  // the request parked under `tool_call_id` and removes it. A request whose
  // task has ended takes nothing, and that is no error; nor is an id answered
  // "cancelled" a short while ago. Errors: `Internal` kPoisonedLock;
  // `Internal` kNoPendingPermission followed by the id.
  Result<void> respond(const std::string& tool_call_id, std::string option_id);

  // Removes the entry under `tool_call_id` when it is the one `serial` made.
  void remove_own(const std::string& tool_call_id, std::uint64_t serial);

  // Answers every request of `session_id` "cancelled" and removes it.
  void cancel_session(std::string_view session_id);
  // Answers every request that did not arrive on client `client_epoch`
  // "cancelled" and removes it (a restart's new client keeps its own).
  void cancel_other_clients(std::uint64_t client_epoch);

  // True while any request waits, or when the lock is broken.
  bool is_waiting();

 private:
  struct Entry {
    std::string session_id;
    std::uint64_t client_epoch = 0;
    std::uint64_t serial = 0;
    OneShotSender<PermissionAnswer> reply;
  };
  struct State {
    std::unordered_map<std::string, Entry> entries;
    std::deque<std::string> cancelled_ids;
    std::uint64_t next_serial = 1;
  };
  template <class Pred>
  void cancel_where(Pred pred);

  Mutex<State> state_;
};

// A fresh client's epoch, unique in the process; permission requests are
// parked under the epoch of the client they arrived on.
std::uint64_t next_client_epoch();

// What the handler captures when the client is built.
struct PermissionContext {
  std::shared_ptr<EventSink> events;
  std::string connection_id;
  std::shared_ptr<PendingPermissionMap> pending;
  std::uint64_t client_epoch = 0;
  // The client's session feeds: the page hears of a request behind the
  // updates the agent sent before it. Null: the page hears at once.
  std::shared_ptr<UpdateSubscribers> updates;
};

// The session/request_permission handler. Params that are not a permission
// request are answered -32602 "Invalid params". Otherwise it emits
// "permission:request" (not for a duplicate id), parks the request and
// starts its waiting task on the connection; a duplicate id or a broken map
// is answered reject_once at once. Never waits for the user.
void handle_request_permission(const PermissionContext& context,
                               const jsonrpc::ConnectionHandle& connection,
                               const json::Json& params, jsonrpc::Responder responder);

// The page's view of one request, as "permission:request" carries it;
// nothing when `params` is not a permission request. Exposed for tests.
std::optional<PermissionRequestPayload> permission_payload(std::string_view connection_id,
                                                           const json::Json& params);

}  // namespace velmoran::app
