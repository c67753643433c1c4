/*
 * Implements the cross-thread queue. post and emit append under the mutex and make sure one idle
 * source is pending. drain swaps the items out and runs them on the context's thread, handing each
 * run of consecutive events to the sink before the next task runs. close empties the queue for
 * good. The anchor is counted by the queue and by its pending sources, so a source that fires
 * after the queue is gone finds nothing to drain.
 */
#include "main_queue.h"

#include <atomic>
#include <utility>

namespace velmoran::app::shell {

struct MainQueue::Anchor {
  std::weak_ptr<MainQueue> queue;
  std::atomic<int> references{1};  // the queue's own, plus one per pending source
};

gboolean MainQueue::drain_source(gpointer anchor) {
  if (auto queue = static_cast<Anchor*>(anchor)->queue.lock()) queue->drain();
  return G_SOURCE_REMOVE;
}

void MainQueue::release_anchor(gpointer anchor) {
  auto* owned = static_cast<Anchor*>(anchor);
  // Whichever of the queue and its pending sources lets go last deletes the anchor.
  if (owned->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete owned;
}

std::shared_ptr<MainQueue> MainQueue::create(GMainContext* context, EventSink sink) {
  std::shared_ptr<MainQueue> queue(new MainQueue(context, std::move(sink)));
  queue->anchor_ = new Anchor{queue};
  return queue;
}

MainQueue::~MainQueue() {
  release_anchor(anchor_);
}

bool MainQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  items_.emplace_back(std::move(task));
  schedule_locked();
  return true;
}

bool MainQueue::emit(std::string name, std::string payload_json) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  items_.emplace_back(QueuedEvent{std::move(name), next_event_id_++, std::move(payload_json)});
  schedule_locked();
  return true;
}

void MainQueue::schedule_locked() {
  if (scheduled_) return;
  scheduled_ = true;
  // A fresh idle source rather than g_main_context_invoke: invoke would run
  // the drain inline when called on the main thread, ahead of items queued
  // by other threads that are still waiting for their drain.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // This source's count is given back by release_anchor when GLib destroys the source.
  anchor_->references.fetch_add(1, std::memory_order_relaxed);
  g_source_set_callback(source, drain_source, anchor_, release_anchor);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void MainQueue::drain() {
  std::vector<Item> items;
  {
    std::lock_guard lock(mutex_);
    items.swap(items_);
    // Cleared before the tasks run, so anything posted while they run schedules a fresh drain.
    scheduled_ = false;
    if (closed_) return;
  }
  std::vector<QueuedEvent> events;
  const auto flush_events = [&] {
    if (events.empty()) return;
    sink_(events);
    events.clear();
  };
  for (Item& item : items) {
    if (auto* event = std::get_if<QueuedEvent>(&item)) {
      events.push_back(std::move(*event));
      continue;
    }
    flush_events();
    std::get<std::function<void()>>(item)();
  }
  flush_events();
}

void MainQueue::close() {
  // Declared before the lock, so the dropped tasks are destroyed only after the mutex is released.
  std::vector<Item> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(items_);
}

}  // namespace velmoran::app::shell
