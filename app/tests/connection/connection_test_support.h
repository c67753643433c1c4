// Pieces the connection tests share: a sink that records events, and a turn
// callback that records turn events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velmoran/app/connection/prompt_turn.h"
#include "velmoran/app/state/event_sink.h"

namespace velmoran::app::testing {

struct RecordedEvent {
  std::string name;
  json::Json payload;
};

class RecordingSink final : public EventSink {
 public:
  // Called with each event's name as it is emitted, on the emitting thread;
  // set it before anything can emit.
  std::function<void(std::string_view)> on_emit;

  void emit(std::string_view name, const json::Json& payload) override {
    if (on_emit) on_emit(name);
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
    changed_.notify_all();
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<RecordedEvent> named(std::string_view name) const {
    std::vector<RecordedEvent> found;
    for (auto& event : events()) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }

  // Waits until `count` events named `name` have been emitted; false after
  // 30 s.
  bool wait_for(std::string_view name, std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      std::size_t seen = 0;
      for (auto& event : events_)
        seen += event.name == name ? 1 : 0;
      return seen >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

// Keeps every event of a turn, in order.
class TurnRecorder {
 public:
  TurnCallback callback() {
    return std::make_shared<const std::function<void(SessionTurnEvent)>>(
        [this](SessionTurnEvent event) {
          std::lock_guard lock(mutex_);
          events_.push_back(std::move(event));
        });
  }
  std::vector<SessionTurnEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The texts of the answer's chunks (not thinking), joined.
  std::string answer_text() const {
    std::string text;
    for (const auto& event : events()) {
      if (auto* chunk = std::get_if<SessionTurnEvent::Chunk>(&event.value)) {
        if (!chunk->is_thinking) text += chunk->text;
      }
    }
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SessionTurnEvent> events_;
};

}  // namespace velmoran::app::testing
