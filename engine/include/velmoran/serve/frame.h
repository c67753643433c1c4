// The frames of the remote agent's WebSocket: every text message is one
// envelope {"channel": name, "data": JSON value}. The channel "agent" carries
// one Agent Client Protocol message per frame, in both directions; "fs" is
// reserved and carries nothing today. Shared by the server and the app's
// WebSocket client, so both read and write frames the same way.
//
//   auto frame = serve::read_frame(R"({"channel":"agent","data":{"id":1}})");
//   if (frame && frame->channel == serve::FrameChannel::Agent)
//     deliver(serve::message_text(frame->data));   // {"id":1}
//   auto out = serve::agent_frame(message_text);    // nullopt: not one JSON value
//
// Threading: free functions on values the caller owns; any thread; never
// block.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/base/json.h"

namespace velmoran::serve {

inline constexpr std::string_view kAgentChannel = "agent";
inline constexpr std::string_view kFsChannel = "fs";

// What either side of the socket accepts: a whole message of at most 64 MiB,
// and no single frame above 16 MiB. A peer that sends more is cut off.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 26;
inline constexpr std::size_t kMaxFrameBytes = std::size_t{1} << 24;

enum class FrameChannel { Agent, Fs };

struct Frame {
  FrameChannel channel = FrameChannel::Agent;
  json::Json data;
};

// Reads one incoming text message as a frame, or nullopt when it is not one:
// - exactly one JSON value, white space around it allowed, nested at most
//   127 levels deep;
// - an object with "channel" and "data" each exactly once, in either order,
//   other members skipped; "channel" is the name as a string, or an object
//   whose only key is the name with the value null;
// - or an array of exactly two elements: the name as a string, then the value;
// - the name is "agent" or "fs".
std::optional<Frame> read_frame(std::string_view text);

// A frame's value as the message text handed on: compact JSON, members in
// the order they arrived.
std::string message_text(const json::Json& data);

// The outgoing frame around `message`: {"channel":"agent","data":…} without
// white space, the message encoded again compactly. Nullopt when `message`
// is not one JSON value (white space around it, a trailing line end
// included, is allowed).
std::optional<std::string> agent_frame(std::string_view message);

}  // namespace velmoran::serve
