/*
 * Routes session notifications and queued steps to per-session unbounded channels.
 * UpdateSubscribers keeps a locked map from session id to a shared sender.
 * SessionSubscription::subscribe creates a channel, registers its sender under the id and keeps
 * the receiver. Its release withdraws that same sender when the subscription is reassigned or
 * destroyed. route and queue_step both deliver through send_to, which only tries a non-waiting
 * send.
 */
#include "velmoran/app/connection/session_feed.h"

#include <utility>

namespace velmoran::app {

void UpdateSubscribers::put(const std::string& session_id,
                            const std::shared_ptr<const FeedSender>& feed) {
  // Declared outside the locked block, so a displaced sender is destroyed only after the lock is
  // released. A second put for the same id replaces the earlier sender.
  std::shared_ptr<const FeedSender> replaced;
  {
    auto routes = routes_.lock();
    if (!routes.has_value()) return;
    auto& slot = (**routes)[session_id];
    replaced = std::exchange(slot, feed);
  }
}

void UpdateSubscribers::withdraw(const std::string& session_id, const FeedSender* feed) {
  // Declared before the lock, so it is destroyed after the lock is released.
  std::shared_ptr<const FeedSender> removed;
  auto routes = routes_.lock();
  if (!routes.has_value()) return;
  auto found = (*routes)->find(session_id);
  // Removes the entry only when the stored sender is the caller's own, so releasing an older
  // subscription leaves a newer one under the same id alone.
  if (found == (*routes)->end() || found->second.get() != feed) return;
  removed = std::move(found->second);
  (*routes)->erase(found);
}

void UpdateSubscribers::route(json::Json params) {
  if (!params.is_object()) return;
  auto id = params.find("sessionId");
  // Params that are not an object, or that lack a string sessionId, are ignored.
  if (id == params.end() || !id->is_string()) return;
  const std::string session_id = id->get<std::string>();
  // A notification nobody reads is dropped.
  static_cast<void>(send_to(session_id, SessionFeedItem(std::move(params))));
}

bool UpdateSubscribers::queue_step(const std::string& session_id, std::function<void()> step) {
  return send_to(session_id, SessionFeedItem(InOrderStep{std::move(step)}));
}

bool UpdateSubscribers::send_to(const std::string& session_id, SessionFeedItem item) {
  auto routes = routes_.lock();
  if (!routes.has_value()) return false;
  auto found = (*routes)->find(session_id);
  if (found == (*routes)->end()) return false;
  // An unbounded send never waits; a closed feed hands the value back, dropped.
  return found->second->try_send(std::move(item)).is_sent();
}

bool UpdateSubscribers::has_entry(const std::string& session_id) {
  auto routes = routes_.lock();
  return routes.has_value() && (*routes)->contains(session_id);
}

SessionSubscription SessionSubscription::subscribe(std::shared_ptr<UpdateSubscribers> subscribers,
                                                   std::string session_id) {
  auto [sender, receiver] = make_unbounded_channel<SessionFeedItem>();
  auto registration = std::make_shared<const FeedSender>(std::move(sender));
  subscribers->put(session_id, registration);
  return SessionSubscription(std::move(session_id), std::move(receiver), std::move(subscribers),
                             std::move(registration));
}

SessionSubscription& SessionSubscription::operator=(SessionSubscription&& other) noexcept {
  if (this != &other) {
    release();
    session_id_ = std::move(other.session_id_);
    feed_ = std::move(other.feed_);
    subscribers_ = std::move(other.subscribers_);
    registration_ = std::move(other.registration_);
  }
  return *this;
}

SessionSubscription::~SessionSubscription() {
  release();
}

void SessionSubscription::release() {
  // A null subscribers_ means this object was moved from or already released, so nothing is
  // withdrawn twice.
  if (!subscribers_) return;
  subscribers_->withdraw(session_id_, registration_.get());
  feed_.close();
  subscribers_.reset();
  registration_.reset();
}

}  // namespace velmoran::app
