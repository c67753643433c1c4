// A full server-sent-events parser, for the event streams of streamable HTTP.
//
// Unlike the provider clients' data-line reader (llm/sse.h), this follows the
// event-stream format as browsers read it: lines end in CR LF, LF or a lone
// CR; "event", "data", "id" and "retry" fields; a value after "field:" loses
// one leading blank; "data" lines of one event are joined with line feeds;
// comments (":" first) are skipped; a blank line dispatches the event; an
// event without data is not dispatched; the last event id carries over to
// later events; a byte-order mark at the very start is dropped; an event the
// stream ends in the middle of is discarded. A line may be of any length.
//
//   SseEventParser parser;
//   std::vector<SseEvent> events;
//   while (auto chunk = VELMORAN_TRY(response.next_chunk(token))) {
//     parser.feed(*chunk, events);
//     for (auto& event : events) handle(event);
//     events.clear();
//   }
//
// Threading: one parser per stream, used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::mcp {

struct SseEvent {
  // The event type; "message" when the event named none.
  std::string type;
  // The data lines joined with line feeds (no line feed after the last).
  std::string data;
  // The last event id seen on the stream so far (empty when none).
  std::string id;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseEventParser {
 public:
  // Reads `bytes` (any cut of the stream) and appends the events they
  // complete to `out`, in stream order. Text that is not UTF-8 is read with
  // U+FFFD in place of each bad sequence. Never fails.
  void feed(std::string_view bytes, std::vector<SseEvent>& out);

  // The reconnection time the stream last asked for, in milliseconds.
  std::optional<std::uint64_t> retry_ms() const { return retry_ms_; }

 private:
  void take_line(std::string_view line, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);

  std::string line_;
  bool after_cr_ = false;
  bool at_start_ = true;
  std::string type_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<std::uint64_t> retry_ms_;
};

}  // namespace velmoran::mcp
