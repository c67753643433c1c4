// Notifications that stream one string value in pieces, and their joining.
//
// An agent streaming text sends one notification per piece. When the reader
// on the other side falls behind, those notifications queue up faster than
// they are written; sending the queued pieces of one stream as a single
// notification carrying their concatenation keeps the reader's backlog (and
// the per-message cost on both sides) from growing with the stream. The
// writer also waits up to kPieceLinger after a piece for more pieces of
// the same burst, so a fast stream goes out as a few hundred messages a
// second at most, whatever the reader's speed; a slow stream's pieces still
// go out one by one, each at most kPieceLinger late.
//
//   auto frame = make_join_frame("session/update", params, "/update/content/text");
//   connection.notify_piece(frame.value(), "Hel");   // params with text "Hel"
//   connection.notify_piece(frame.value(), "lo");    // ... "lo", or "Hello" once
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/json.h"
#include "velmoran/base/result.h"
#include "velmoran/jsonrpc/transport.h"

namespace velmoran::jsonrpc {

// The serialized notification around its streamed value: a piece's message is
// `before` + the piece's escaped text + `after`. Messages are joinable when
// they share one frame object (compared by address).
struct JoinFrame {
  std::string before;  // up to and including the value's opening quote
  std::string after;   // from the value's closing quote on
};

// How long the writer holds a piece back for more of its stream.
inline constexpr std::chrono::milliseconds kPieceLinger{2};

// The largest escaped value a joined message carries; longer runs of queued
// pieces go out as several messages.
inline constexpr std::size_t kMaxJoinedValueBytes = 64 * 1024;

// The frame of notification `method` with `params`, streaming the string at
// JSON pointer `value_pointer` in `params` (its current content is ignored).
// Errors: `InvalidInput` when `params` has no string at that place.
Result<std::shared_ptr<const JoinFrame>> make_join_frame(std::string_view method, json::Json params,
                                                         std::string_view value_pointer);

// The message of one piece of `frame`'s stream.
OutgoingMessage piece_message(const std::shared_ptr<const JoinFrame>& frame,
                              std::string_view piece);

// Replaces each run of consecutive messages of one frame in `batch` by
// messages carrying their joined pieces (up to kMaxJoinedValueBytes each; a
// single larger piece stays whole). Other messages and the order are kept.
void join_pieces(std::vector<OutgoingMessage>& batch);

}  // namespace velmoran::jsonrpc
