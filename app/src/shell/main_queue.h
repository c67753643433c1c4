// The one way into the main loop from other threads.
//
// Work for the main thread (answers of commands that ran elsewhere, window
// requests) and events for the page share one FIFO queue, drained by an idle
// source on the main loop's context. The drain hands each run of consecutive
// events to the event sink in one call, so the page receives everything that
// was queued in one script call rather than one per event, and events keep
// their order relative to each other and to the tasks around them.
//
// Threading: `post` and `emit` from any thread; `drain` and `close` on the
// thread that runs the context (the main thread). The queue is shared (held
// by every `ShellHandle` and responder) so that a worker still holding it
// after shutdown posts into a closed queue instead of freed memory.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "velmoran/app/shell/bridge.h"

namespace velmoran::app::shell {

class MainQueue {
 public:
  using EventSink = std::function<void(std::span<const QueuedEvent>)>;

  // `context` is borrowed (it outlives the queue); `sink` runs on its thread.
  static std::shared_ptr<MainQueue> create(GMainContext* context, EventSink sink);

  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;
  ~MainQueue();

  // Queues `task`; false (and the task is dropped) once the queue is closed.
  bool post(std::function<void()> task);

  // Queues an event with the next id; false once the queue is closed.
  bool emit(std::string name, std::string payload_json);

  // Runs everything queued so far, in order. Main thread.
  void drain();

  // Drops what is queued and refuses everything from now on. Main thread.
  void close();

 private:
  MainQueue(GMainContext* context, EventSink sink) : context_(context), sink_(std::move(sink)) {}
  using Item = std::variant<std::function<void()>, QueuedEvent>;
  // What each pending drain source holds: made once by `create`, counted by
  // the sources, so no source outlives it and nothing about it is written
  // on the posting threads.
  struct Anchor;
  static gboolean drain_source(gpointer anchor);
  static void release_anchor(gpointer anchor);
  // Under mutex_: makes sure one drain is pending on the context.
  void schedule_locked();

  GMainContext* context_;
  EventSink sink_;
  Anchor* anchor_ = nullptr;
  std::mutex mutex_;
  std::vector<Item> items_;
  bool scheduled_ = false;
  bool closed_ = false;
  std::uint64_t next_event_id_ = 1;
};

}  // namespace velmoran::app::shell
