/*
 * Reads the text of one WebSocket message into a Frame, which names a channel and carries data,
 * and wraps the agent's outgoing messages as frames. read_frame accepts two shapes: an object with
 * "channel" and "data" members, or a two-element array of channel name and data. Any other shape,
 * an unknown channel name, or a duplicated channel or data member gives nullopt. The data is
 * handed on with duplicate members collapsed, and both message_text and agent_frame write JSON in
 * compact form.
 */
#include "velmoran/serve/frame.h"

#include <utility>

namespace velmoran::serve {
namespace {

// Only the two known channel names map to a channel; every other name, an empty one included,
// gives nullopt.
std::optional<FrameChannel> channel_named(std::string_view name) {
  if (name == kAgentChannel) return FrameChannel::Agent;
  if (name == kFsChannel) return FrameChannel::Fs;
  return std::nullopt;
}

// The channel member's value: the name itself, or {"name": null}.
std::optional<FrameChannel> channel_of_member(const json::Json& value) {
  if (value.is_string()) return channel_named(value.get_ref<const std::string&>());
  // The object form must have exactly one member, and that member's value must be null; its key is
  // the name. So {"x": 1}, or an object of two members, is refused.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto entry = value.items().begin();
  if (!entry.value().is_null()) return std::nullopt;
  return channel_named(entry.key());
}

std::optional<Frame> read_object_frame(json::Json& value) {
  const json::Json* channel = nullptr;
  json::Json* data = nullptr;
  // Members other than channel and data are ignored. A second channel or data member refuses the
  // whole frame rather than letting one of the two win.
  for (auto& entry : value.items()) {
    if (entry.key() == "channel") {
      if (channel != nullptr) return std::nullopt;
      channel = &entry.value();
    } else if (entry.key() == "data") {
      if (data != nullptr) return std::nullopt;
      data = &entry.value();
    }
  }
  if (channel == nullptr || data == nullptr) return std::nullopt;
  const auto name = channel_of_member(*channel);
  if (!name) return std::nullopt;
  // Duplicates were kept only to be refused; the value handed on must look
  // like one a plain reader made.
  json::collapse_duplicates(*data);
  return Frame{*name, std::move(*data)};
}

std::optional<Frame> read_array_frame(json::Json& value) {
  // The array form needs exactly two elements with the name first, as a string. A name given as an
  // object, which the object form allows, is refused here.
  if (value.size() != 2 || !value[0].is_string()) return std::nullopt;
  const auto name = channel_named(value[0].get_ref<const std::string&>());
  if (!name) return std::nullopt;
  json::collapse_duplicates(value[1]);
  return Frame{*name, std::move(value[1])};
}

}  // namespace

std::optional<Frame> read_frame(std::string_view text) {
  auto parsed = json::parse_keeping_duplicates(text);
  if (!parsed.has_value()) return std::nullopt;
  json::Json value = std::move(parsed).value();
  if (value.is_object()) return read_object_frame(value);
  if (value.is_array()) return read_array_frame(value);
  return std::nullopt;
}

std::string message_text(const json::Json& data) {
  return json::to_compact(data);
}

std::optional<std::string> agent_frame(std::string_view message) {
  // The message is parsed and rewritten compactly, so text that is not JSON yields nullopt and is
  // never framed.
  auto parsed = json::parse(message);
  if (!parsed.has_value()) return std::nullopt;
  std::string frame = R"({"channel":"agent","data":)";
  frame += json::to_compact(parsed.value());
  frame += '}';
  return frame;
}

}  // namespace velmoran::serve
