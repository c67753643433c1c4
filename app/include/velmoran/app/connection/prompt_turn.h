// The client side of one prompt turn, shared by every kind of connection.
//
// A connection keeps a `SessionBook`: the subscriptions of its open, idle
// sessions, the ids of the sessions in a turn, and a generation counter that
// a restart bumps. A turn takes its session's subscription out of the book
// with a `PromptLease`, sends session/prompt, and hands every update the
// agent sends for the session to the turn callback as a `SessionTurnEvent`,
// one update to at most one event (the agent may join consecutive text
// chunks into one update; nothing here counts chunks). The turn returns once
// every update sent before the agent's answer has been delivered.
//
//   auto lease = VELMORAN_TRY(PromptLease::take(book, session_id));
//   auto notice = VELMORAN_TRY(prompt_turn(client, std::move(lease), prompt_blocks(text, images),
//                                          callback, token));
//
// Threading: the book may be used from any thread (each lock is held for one
// map operation; where two nest, open sessions come before the update
// routes). A turn runs on its caller's thread and calls the callback there,
// one event at a time; its session/prompt request runs on a task of the
// client connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "velmoran/app/connection/session_feed.h"
#include "velmoran/app/dto/session_records.h"
#include "velmoran/app/error/locks.h"
#include "velmoran/base/cancellation.h"
#include "velmoran/base/json.h"
#include "velmoran/base/result.h"
#include "velmoran/jsonrpc/connection.h"

namespace velmoran::app {

// The session id fills the braces.
inline constexpr std::string_view kSessionNotActive =
    "session {} not active — call activate_session first (or a prompt is already running)";
inline constexpr std::string_view kTurnStateGone = "prompt turn session state gone";
// A turn whose agent was rebuilt while it ran: the old engine may still have
// answered, but what it did is no longer the chat's engine's.
inline constexpr std::string_view kTurnEndedByRestart =
    "the agent was restarted while the turn was running";

// What a running turn reports to its caller.
struct SessionTurnEvent {
  struct Chunk {
    std::string text;  // possibly empty
    bool is_thinking = false;
    friend bool operator==(const Chunk&, const Chunk&) = default;
  };
  struct ToolCall {
    std::string tool_call_id;
    std::string name;  // the tool call's title
    std::optional<json::Json> input;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  struct ToolUpdate {
    std::string tool_call_id;
    // "pending", "in_progress", "completed", "failed", or "unknown" without one.
    std::string status;
    std::optional<json::Json> output;
    friend bool operator==(const ToolUpdate&, const ToolUpdate&) = default;
  };
  std::variant<Chunk, ToolCall, ToolUpdate> value;
  friend bool operator==(const SessionTurnEvent&, const SessionTurnEvent&) = default;
};

// Called once per event of a turn, on the turn's thread; shared by the caller
// and the turn.
using TurnCallback = std::shared_ptr<const std::function<void(SessionTurnEvent)>>;

// The event of one ACP session update (the notification's "update"):
// agent_message_chunk with a text block gives Chunk (thinking exactly when
// the block's own "_meta" has "kind": "thinking"); tool_call gives ToolCall
// (name = "title", input = "rawInput"); tool_call_update gives ToolUpdate
// (status or "unknown", output = "rawOutput"); anything else gives nothing.
std::optional<SessionTurnEvent> map_session_update(const json::Json& update);

// The sessions of one connection.
struct SessionBook {
  // Open and idle: the subscription is parked here.
  Mutex<std::unordered_map<std::string, SessionSubscription>> open_sessions;
  // In a turn: the subscription is in the turn's lease.
  Mutex<std::unordered_set<std::string>> prompting_sessions;
  // Bumped before every clearing of `open_sessions` (a restart).
  std::atomic<std::uint64_t> session_generation{0};
};

// Parks `subscription` in `open_sessions` under its id, dropping any it
// displaces. Errors: `Internal` kPoisonedLock (the subscription is dropped).
Result<void> park_subscription(SessionBook& book, SessionSubscription subscription);

// Bumps the generation and drops every parked subscription. Errors:
// `Internal` kPoisonedLock (after the bump).
Result<void> clear_open_sessions(SessionBook& book);

// Whether a turn runs in `session_id`; a broken lock counts as no.
bool is_prompting(SessionBook& book, const std::string& session_id);

// Whether `session_id` is open (parked); a broken lock counts as no.
bool is_open(SessionBook& book, const std::string& session_id);

// A running turn's hold on its session: its subscription, out of
// `open_sessions`, and its id in `prompting_sessions`. Releasing it (when it
// is destroyed) removes the id and parks the subscription again, unless the
// book was cleared meanwhile: then the subscription is dropped, so the
// session must be opened again.
class PromptLease {
 public:
  // Takes `session_id`'s subscription out of the book. Errors: `Internal`
  // kPoisonedLock; `Internal` kSessionNotActive when none is parked (never
  // opened, or another turn holds it).
  static Result<PromptLease> take(std::shared_ptr<SessionBook> book, std::string session_id);

  PromptLease(PromptLease&& other) noexcept = default;
  PromptLease& operator=(PromptLease&&) = delete;
  PromptLease(const PromptLease&) = delete;
  PromptLease& operator=(const PromptLease&) = delete;
  ~PromptLease();

  const std::string& session_id() const { return session_id_; }
  // Present while the lease holds the subscription.
  std::optional<SessionSubscription>& subscription() { return subscription_; }
  // Whether the connection was restarted since the lease was taken.
  bool outlived_engine() const;

 private:
  PromptLease(std::shared_ptr<SessionBook> book, std::string session_id,
              SessionSubscription subscription, std::uint64_t generation)
      : book_(std::move(book)),
        session_id_(std::move(session_id)),
        subscription_(std::move(subscription)),
        generation_(generation) {}

  std::shared_ptr<SessionBook> book_;
  std::string session_id_;
  std::optional<SessionSubscription> subscription_;
  std::uint64_t generation_ = 0;
};

// The session/prompt params: a text block when `text` is not empty, then the
// given image blocks, in order.
json::Json prompt_params(std::string_view session_id, std::string_view text,
                         json::Json image_blocks);

// The ACP image blocks of a prompt's images, in order.
json::Json image_blocks(std::vector<ImagePayload> images);

// Runs one turn: sends session/prompt with `params` on a task of `client`,
// hands each update of the session to `callback` until the answer, and
// returns `read_prompt_outcome` of it (agent_errors.h). The lease is released
// on every way out. Blocks until the answer or `token` is cancelled (the
// caller gave up: the request goes on to its end and its answer is dropped;
// the result is then `TaskJoin` cancelled). A restart of the connection
// while the turn runs always ends it with an error: the old engine's request
// fails when its client closes, and an answer it still managed to send
// (say, after its permission questions were answered as cancelled) becomes
// `Internal` kTurnEndedByRestart. Errors: those of `read_prompt_outcome`;
// `Internal` kTurnStateGone when the lease holds no subscription;
// `Internal` kTurnEndedByRestart.
Result<std::optional<std::string>> prompt_turn(const jsonrpc::ConnectionHandle& client,
                                               PromptLease lease, json::Json params,
                                               const TurnCallback& callback,
                                               const CancellationToken& token);

}  // namespace velmoran::app
