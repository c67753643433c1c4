// Routing the agent's session updates to the one turn that reads a session.
//
// Every ACP client has one `UpdateSubscribers`: session id to the sending end
// of that session's feed, an unbounded channel. The client's session/update
// handler (`route_session_update`, on the connection's reader thread) queues
// each notification on the feed of its session and never waits. A
// `SessionSubscription` owns the receiving end: parked in the connection's
// open sessions while the session is idle, lent to the turn that runs in it.
//
// A turn's own session/prompt answer travels on the same feed, behind every
// update the agent sent before answering: the JSON-RPC connection hands out
// notifications in arrival order before it completes a response, so a turn
// that reads its feed up to its answer has seen every update of the turn, in
// order, and nothing of a later one.
//
// Threading: `UpdateSubscribers` may be used from any thread; its lock is held
// for one map operation. A subscription belongs to one owner at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

#include "velmoran/app/error/locks.h"
#include "velmoran/base/channel.h"
#include "velmoran/base/json.h"
#include "velmoran/base/result.h"
#include "velmoran/jsonrpc/connection.h"

namespace velmoran::app {

// The outcome of one turn's session/prompt request, queued behind the
// updates that came before it. `turn_id` tells a turn its own answer from a
// late answer of an earlier, abandoned turn of the session.
struct TurnAnswer {
  std::uint64_t turn_id = 0;
  Result<json::Json, jsonrpc::RequestFailure> outcome;
};

// A step to run where it stands among the session's updates: what the agent
// sent after an update (a permission request about a tool call) must not
// reach the page before that update does.
struct InOrderStep {
  std::function<void()> run;
};

// A whole session/update notification's params, a turn's answer, or a step
// queued behind the updates that came before it.
using SessionFeedItem = std::variant<json::Json, TurnAnswer, InOrderStep>;
using FeedSender = Sender<SessionFeedItem>;

class UpdateSubscribers {
 public:
  // Puts `feed` under `session_id`, releasing an earlier entry. A poisoned
  // lock leaves the table alone. Never blocks for long.
  void put(const std::string& session_id, const std::shared_ptr<const FeedSender>& feed);

  // Removes the entry of `session_id` only when it is `feed` itself (a newer
  // registration stays). A poisoned lock skips the removal.
  void withdraw(const std::string& session_id, const FeedSender* feed);

  // The session/update handler: queues `params` on the feed registered under
  // its "sessionId"; a notification without one, for an unknown session, for
  // a closed feed or met with a poisoned lock is dropped. Never waits.
  void route(json::Json params);

  // Queues `step` on the feed registered under `session_id`, behind what is
  // already queued there; false, with nothing queued, when the session has
  // no open feed or the lock is poisoned. Never waits.
  bool queue_step(const std::string& session_id, std::function<void()> step);

  // Whether `session_id` has an entry; for tests and diagnostics.
  bool has_entry(const std::string& session_id);

 private:
  // Queues `item` on the feed of `session_id`; false when there is none, it
  // is closed or the lock is poisoned. Never waits.
  bool send_to(const std::string& session_id, SessionFeedItem item);

  Mutex<std::unordered_map<std::string, std::shared_ptr<const FeedSender>>> routes_;
};

// The receiving side of one session's feed. Dropping it withdraws its own
// registration and discards what is still queued.
class SessionSubscription {
 public:
  // A new feed for `session_id`, registered in `subscribers` (replacing an
  // earlier registration). Never fails.
  static SessionSubscription subscribe(std::shared_ptr<UpdateSubscribers> subscribers,
                                       std::string session_id);

  SessionSubscription(SessionSubscription&& other) noexcept = default;
  SessionSubscription& operator=(SessionSubscription&& other) noexcept;
  SessionSubscription(const SessionSubscription&) = delete;
  SessionSubscription& operator=(const SessionSubscription&) = delete;
  ~SessionSubscription();

  const std::string& session_id() const { return session_id_; }
  const Receiver<SessionFeedItem>& feed() const { return feed_; }
  // A sending end of this feed, for a turn's answer.
  FeedSender sender() const { return *registration_; }

 private:
  SessionSubscription(std::string session_id, Receiver<SessionFeedItem> feed,
                      std::shared_ptr<UpdateSubscribers> subscribers,
                      std::shared_ptr<const FeedSender> registration)
      : session_id_(std::move(session_id)),
        feed_(std::move(feed)),
        subscribers_(std::move(subscribers)),
        registration_(std::move(registration)) {}
  void release();

  std::string session_id_;
  Receiver<SessionFeedItem> feed_;
  std::shared_ptr<UpdateSubscribers> subscribers_;
  std::shared_ptr<const FeedSender> registration_;
};

}  // namespace velmoran::app
