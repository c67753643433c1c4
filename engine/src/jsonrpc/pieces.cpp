/*
 * Builds notification texts in which one string value inside params is filled from separate
 * pieces, and merges neighbouring such messages in an outgoing batch. make_join_frame serializes
 * the notification twice, with the value empty and then "x", to find the text before and after the
 * value. piece_message places an escaped piece between those two parts and tags the message with
 * the shared frame. join_pieces merges adjacent messages that point to the same frame into one
 * value, up to kMaxJoinedValueBytes.
 */
#include "velmoran/jsonrpc/pieces.h"

#include <algorithm>
#include <utility>

#include "velmoran/jsonrpc/message.h"

namespace velmoran::jsonrpc {

namespace {

// Precondition: join_frame is set and the text was built by piece_message, so it starts with
// `before` and ends with `after`. The result is the escaped piece left between them.
std::string_view piece_of(const OutgoingMessage& message) {
  const JoinFrame& frame = *message.join_frame;
  return std::string_view(message.text)
      .substr(frame.before.size(), message.text.size() - frame.before.size() - frame.after.size());
}

}  // namespace

Result<std::shared_ptr<const JoinFrame>> make_join_frame(std::string_view method, json::Json params,
                                                         std::string_view value_pointer) {
  // value_pointer is a JSON pointer such as "/text", and it must name an existing string inside
  // params.
  const json::Json::json_pointer pointer{std::string(value_pointer)};
  if (!params.contains(pointer) || !params[pointer].is_string()) {
    return EngineError::invalid_argument("no string value at " + std::string(value_pointer));
  }
  // The two texts differ only by the "x" inside the value, so where they
  // part is where pieces go.
  params[pointer] = "";
  // With the empty value, `before` ends at the opening quote and `after` starts at the closing
  // quote.
  std::string empty = serialize(Notification{std::string(method), params});
  params[pointer] = "x";
  const std::string marked = serialize(Notification{std::string(method), std::move(params)});
  const std::size_t split = static_cast<std::size_t>(
      std::mismatch(empty.begin(), empty.end(), marked.begin()).first - empty.begin());
  auto frame = std::make_shared<JoinFrame>();
  frame->before = empty.substr(0, split);
  frame->after = empty.substr(split);
  return std::shared_ptr<const JoinFrame>(std::move(frame));
}

// The piece is escaped as JSON string content, so any bytes in it keep the message valid. The
// frame pointer is stored so join_pieces can recognise siblings.
OutgoingMessage piece_message(const std::shared_ptr<const JoinFrame>& frame,
                              std::string_view piece) {
  OutgoingMessage message;
  message.text.reserve(frame->before.size() + piece.size() + frame->after.size());
  message.text += frame->before;
  json::append_escaped(message.text, piece);
  message.text += frame->after;
  message.join_frame = frame;
  return message;
}

// Only adjacent messages sharing the identical frame object merge; equal text from different
// frames does not. Order is kept. For example, pieces of 10, 10 and 10 escaped bytes under a limit
// of 25 give one message holding 20 bytes, followed by one holding 10. Messages without a frame
// pass through unchanged.
void join_pieces(std::vector<OutgoingMessage>& batch) {
  std::vector<OutgoingMessage> joined;
  joined.reserve(batch.size());
  for (OutgoingMessage& message : batch) {
    if (!joined.empty() && message.join_frame != nullptr &&
        joined.back().join_frame == message.join_frame) {
      OutgoingMessage& last = joined.back();
      const std::string_view head = piece_of(last);
      const std::string_view tail = piece_of(message);
      // Sizes are measured on the escaped text, which can be longer than the raw piece.
      if (head.size() + tail.size() <= kMaxJoinedValueBytes) {
        const JoinFrame& frame = *message.join_frame;
        // Cut `after` off the last message and put it back behind the new piece.
        last.text.resize(frame.before.size() + head.size());
        last.text += tail;
        last.text += frame.after;
        continue;
      }
    }
    joined.push_back(std::move(message));
  }
  batch = std::move(joined);
}

}  // namespace velmoran::jsonrpc
