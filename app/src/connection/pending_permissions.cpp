/*
 * Tracks permission requests from the agent that wait for a user's decision, and answers each one
 * through its JSON-RPC responder. handle_request_permission validates a request, parks a one-shot
 * reply sender in PendingPermissionMap under its tool-call id, tells the page, and spawns a task
 * that waits for the answer. respond, cancel_session and cancel_other_clients take entries out and
 * fire the parked sender with a choice or a cancellation. Those senders are fired only after the
 * map lock is released.
 */
#include "velmoran/app/connection/pending_permissions.h"

#include <atomic>
#include <utility>
#include <vector>

namespace velmoran::app {

namespace {

json::Json selected(std::string_view option_id) {
  return json::Json{{"outcome", {{"outcome", "selected"}, {"optionId", option_id}}}};
}

json::Json cancelled_outcome() {
  return json::Json{{"outcome", {{"outcome", "cancelled"}}}};
}

const json::Json* member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The sub-agent named by a tool-call id "subagent:<name>:<inner id>".
std::optional<std::string> subagent_of(std::string_view tool_call_id) {
  if (!tool_call_id.starts_with(kSubagentMarker)) return std::nullopt;
  const std::string_view rest = tool_call_id.substr(kSubagentMarker.size());
  // Example: if the rest after the marker is "scout:42", the colon sits at 5 and "scout" is
  // returned. A rest without a colon gives nothing, and a rest that starts with a colon gives an
  // empty name.
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, colon));
}

}  // namespace

std::uint64_t next_client_epoch() {
  static std::atomic<std::uint64_t> counter{0};
  // Adding one makes the first epoch 1, so no epoch handed out here is 0.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

PendingPermissionMap::Ticket PendingPermissionMap::park(const std::string& tool_call_id,
                                                        std::string session_id,
                                                        std::uint64_t client_epoch,
                                                        OneShotSender<PermissionAnswer> reply) {
  auto state = state_.lock();
  if (!state.has_value()) return Ticket{Parked::Poisoned, 0};
  // A second request whose id is already waiting is refused instead of replacing the first, whose
  // sender stays parked.
  if ((*state)->entries.contains(tool_call_id)) return Ticket{Parked::Duplicate, 0};
  // Serials rise per map and let a waiting task later remove only the entry it parked, not a newer
  // one under the same id.
  const std::uint64_t serial = (*state)->next_serial++;
  (*state)->entries.emplace(tool_call_id,
                            Entry{std::move(session_id), client_epoch, serial, std::move(reply)});
  return Ticket{Parked::Yes, serial};
}

Result<void> PendingPermissionMap::respond(const std::string& tool_call_id, std::string option_id) {
  std::optional<Entry> entry;
  {
    auto state = state_.lock();
    if (!state.has_value()) return EngineError::internal(std::string(kPoisonedLock));
    auto found = (*state)->entries.find(tool_call_id);
    if (found == (*state)->entries.end()) {
      for (const std::string& cancelled : (*state)->cancelled_ids) {
        // An answer that arrives after a cancellation counts as success. Only ids still kept in
        // cancelled_ids are recognised; an older one gets the error below.
        if (cancelled == tool_call_id) return Result<void>::ok();
      }
      return EngineError::internal(std::string(kNoPendingPermission) + tool_call_id);
    }
    entry.emplace(std::move(found->second));
    (*state)->entries.erase(found);
  }
  // A waiting task that has ended takes nothing; the decision is dropped.
  static_cast<void>(std::move(entry->reply).send(PermissionAnswer{std::move(option_id)}));
  return Result<void>::ok();
}

void PendingPermissionMap::remove_own(const std::string& tool_call_id, std::uint64_t serial) {
  // This is declared before the guard, so the removed entry, sender included, is destroyed only
  // after the lock is released.
  std::optional<Entry> removed;
  auto state = state_.lock();
  if (!state.has_value()) return;
  auto found = (*state)->entries.find(tool_call_id);
  // A mismatched serial means this id now belongs to a newer request, which must stay parked.
  if (found == (*state)->entries.end() || found->second.serial != serial) return;
  removed.emplace(std::move(found->second));
  (*state)->entries.erase(found);
}

template <class Pred>
void PendingPermissionMap::cancel_where(Pred pred) {
  std::vector<Entry> cancelled;
  {
    auto state = state_.lock();
    if (!state.has_value()) return;
    auto& entries = (*state)->entries;
    for (auto it = entries.begin(); it != entries.end();) {
      if (!pred(it->second)) {
        ++it;
        continue;
      }
      (*state)->cancelled_ids.push_back(it->first);
      // The id list is bounded: past kCancelledIdsKept entries the oldest id is forgotten, and
      // respond then reports that id as unknown.
      if ((*state)->cancelled_ids.size() > kCancelledIdsKept) (*state)->cancelled_ids.pop_front();
      cancelled.push_back(std::move(it->second));
      it = entries.erase(it);
    }
  }
  for (Entry& entry : cancelled) {
    // An empty option id tells the waiting task to reply with a cancelled outcome.
    static_cast<void>(std::move(entry.reply).send(PermissionAnswer{std::nullopt}));
  }
}

void PendingPermissionMap::cancel_session(std::string_view session_id) {
  cancel_where([&](const Entry& entry) { return entry.session_id == session_id; });
}

void PendingPermissionMap::cancel_other_clients(std::uint64_t client_epoch) {
  cancel_where([&](const Entry& entry) { return entry.client_epoch != client_epoch; });
}

bool PendingPermissionMap::is_waiting() {
  auto state = state_.lock();
  // A poisoned lock counts as waiting, so callers treat an unreadable map as busy instead of idle.
  return !state.has_value() || !(*state)->entries.empty();
}

std::optional<PermissionRequestPayload> permission_payload(std::string_view connection_id,
                                                           const json::Json& params) {
  const json::Json* session_id = member(params, "sessionId");
  const json::Json* tool_call = member(params, "toolCall");
  const json::Json* tool_call_id = tool_call ? member(*tool_call, "toolCallId") : nullptr;
  if (!session_id || !session_id->is_string() || !tool_call_id || !tool_call_id->is_string()) {
    return std::nullopt;
  }
  PermissionRequestPayload payload;
  payload.connection_id = std::string(connection_id);
  payload.session_id = session_id->get<std::string>();
  payload.tool_call_id = tool_call_id->get<std::string>();
  const json::Json* title = member(*tool_call, "title");
  payload.tool_name =
      title && title->is_string() ? title->get<std::string>() : std::string(kDefaultToolName);
  payload.subagent = subagent_of(payload.tool_call_id);
  if (payload.subagent) {
    // Example: for sub-agent "scout", the title "read_file (subagent 'scout')" becomes
    // "read_file"; a title without that exact suffix is kept whole.
    const std::string suffix = " (subagent '" + *payload.subagent + "')";
    if (payload.tool_name.ends_with(suffix)) {
      payload.tool_name.resize(payload.tool_name.size() - suffix.size());
    }
  }
  const json::Json* raw_input = member(*tool_call, "rawInput");
  if (raw_input != nullptr && !raw_input->is_null()) payload.input = *raw_input;
  return payload;
}

void handle_request_permission(const PermissionContext& context,
                               const jsonrpc::ConnectionHandle& connection,
                               const json::Json& params, jsonrpc::Responder responder) {
  std::optional<PermissionRequestPayload> payload =
      permission_payload(context.connection_id, params);
  if (!payload) {
    static_cast<void>(std::move(responder).respond_error(jsonrpc::RpcError::invalid_params()));
    return;
  }
  auto [reply, answer] = make_oneshot<PermissionAnswer>();
  const PendingPermissionMap::Ticket ticket = context.pending->park(
      payload->tool_call_id, payload->session_id, context.client_epoch, std::move(reply));
  // A reused id would otherwise show the user a second question whose answer
  // could reach the first request; the first one stays as it is.
  if (ticket.parked == PendingPermissionMap::Parked::Duplicate) {
    static_cast<void>(std::move(responder).respond(selected(kRejectOnceOption)));
    return;
  }
  // The tool call the request is about reaches the page through the
  // session's feed: the request waits behind it there.
  auto tell_page = [events = context.events, told = *payload] { events->emit_event(told); };
  // Without an update queue, or when queue_step returns false, the page is told at once.
  if (context.updates == nullptr || !context.updates->queue_step(payload->session_id, tell_page)) {
    tell_page();
  }
  // A poisoned map still lets the page see the request, but the agent gets an immediate
  // reject-once answer.
  if (ticket.parked == PendingPermissionMap::Parked::Poisoned) {
    static_cast<void>(std::move(responder).respond(selected(kRejectOnceOption)));
    return;
  }
  const bool started =
      connection.spawn([responder = std::move(responder), answer = std::move(answer),
                        pending = context.pending, tool_call_id = payload->tool_call_id,
                        serial = ticket.serial](const CancellationToken& token) mutable {
        Received<PermissionAnswer> got = answer.recv(token);
        // Removing by serial after the wait covers answers, cancellations and a closed channel
        // alike; it does nothing if respond or a cancel already took the entry.
        pending->remove_own(tool_call_id, serial);
        // The connection ended while the user had not decided: nobody is
        // left to read an answer.
        if (got.status() == WaitStatus::Cancelled) return;
        if (!got.has_value()) {
          // The sender was dropped without sending, so the request is rejected once.
          static_cast<void>(std::move(responder).respond(selected(kRejectOnceOption)));
        } else if (got->option_id) {
          static_cast<void>(std::move(responder).respond(selected(*got->option_id)));
        } else {
          static_cast<void>(std::move(responder).respond(cancelled_outcome()));
        }
      });
  // If the task could not start, the parked entry is removed, so the id is free and is_waiting no
  // longer counts it.
  if (!started) context.pending->remove_own(payload->tool_call_id, ticket.serial);
}

}  // namespace velmoran::app
