// `EventSink`: where the back end's events to the page go.
//
// The connections, watchers and commands emit through the sink the
// application state holds; at run time the window's shell delivers each
// event to the page (`ShellHandle::emit`), in tests a recording sink keeps
// them. Emitting never fails for the caller: a sink that cannot deliver drops
// the event.
//
//   state->events->emit_event(EmbeddedReadyPayload{profile_id, std::nullopt, id});
//
// Threading: `emit` may be called from any thread, concurrently; events of one
// thread arrive in the order they were emitted.
#pragma once

#include <memory>
#include <string_view>

#include "velmoran/app/dto/events.h"
#include "velmoran/app/dto/wire.h"
#include "velmoran/base/json.h"

namespace velmoran::app {

class EventSink {
 public:
  virtual ~EventSink() = default;

  // Delivers `payload` as the event `name`. Never blocks for long; never fails.
  virtual void emit(std::string_view name, const json::Json& payload) = 0;

  // The typed form: the payload's own event with its wire form.
  template <class Payload>
  void emit_event(const Payload& payload) {
    emit(EventOf<Payload>::kName, wire::to_wire(payload));
  }
};

// A sink that drops every event: the state's sink until a window exists.
class DiscardingEventSink final : public EventSink {
 public:
  void emit(std::string_view, const json::Json&) override {}
};

}  // namespace velmoran::app
