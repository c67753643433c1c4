// What carries JSON-RPC messages between two peers.
//
// A `Connection` (connection.h) reads and writes through one `Transport`.
// Three kinds exist:
// - `LineTransport`: one message per line over a byte stream (a child's
//   standard input and output, an in-memory pipe pair);
// - `ChannelTransport`: one message per queue item (the text of one message),
//   for transports that frame messages themselves (WebSocket frames);
// - the MCP module's streamable HTTP transport, where every message sent is an
//   HTTP POST whose answer carries the incoming messages. Such a transport can
//   fail one request without ending the stream; it reports that as a
//   `DeliveryFailure` among the incoming events.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/channel.h"
#include "velmoran/base/result.h"
#include "velmoran/jsonrpc/byte_stream.h"
#include "velmoran/jsonrpc/message.h"

namespace velmoran::jsonrpc {

struct JoinFrame;

// One message to send.
struct OutgoingMessage {
  // The message as compact JSON, without a line feed.
  std::string text;
  // Set for a request: its id and method, so that a transport that fails it
  // can say which request failed.
  std::optional<RequestId> request_id;
  std::string method;
  // Set for a piece of a streamed value (pieces.h): `text` is the frame's
  // text around the piece, and the writer may join it with its neighbours.
  std::shared_ptr<const JoinFrame> join_frame;
};

// A request the transport could not deliver, or whose answer it lost, while
// the stream as a whole goes on (or ends right after).
struct DeliveryFailure {
  RequestId request_id;
  // What went wrong, in the transport's words; never holds a header value.
  std::string description;
};

// What `receive` yields: the text of one incoming message, or a failure.
using IncomingEvent = std::variant<std::string, DeliveryFailure>;

// Threading: `receive` runs on one thread (the connection's reader) and may
// overlap `send`, `abandon` and `close` on other threads; `send` calls do not
// overlap each other; `close` does not overlap `send`; `abandon` may be called
// from any thread at any time.
class Transport {
 public:
  virtual ~Transport() = default;

  // Blocks until the next incoming event, or nothing at the end of the stream
  // (after `close()` too). Errors: the transport's failure, which ends the
  // stream for the caller; `Io` kStreamCallCancelled when `token` is cancelled.
  virtual Result<std::optional<IncomingEvent>> receive(const CancellationToken& token) = 0;

  // Hands one message on. May block while the peer does not take it (a full
  // pipe) until `token` is cancelled. Errors: the transport's failure; the
  // stream should then be treated as broken.
  virtual Result<void> send(const OutgoingMessage& message, const CancellationToken& token) = 0;

  // Hands several messages on, in order, stopping at the first failure. The
  // connection's writer passes everything that queued up while it was busy,
  // so a transport that can write them at once saves a system call per
  // message. The default sends them one by one.
  virtual Result<void> send_all(std::span<const OutgoingMessage> messages,
                                const CancellationToken& token);

  // The caller stopped waiting for the answer to `request_id`; a transport
  // that holds work for it (an HTTP exchange) may drop that work. Never blocks.
  virtual void abandon(const RequestId& request_id) { static_cast<void>(request_id); }

  // True when the transport already knows its stream is over (its peer's
  // session ended), even while the connection still reads what came before
  // the end. A connection counts as closed from then on, so callers stop
  // handing it new work. Thread-safe; never blocks for long.
  virtual bool has_ended() const { return false; }

  // Ends the transport: a blocked `receive` returns the end, later sends
  // fail, the peer is told where the transport has a way to (end of input,
  // session release). Idempotent; blocks at most briefly.
  virtual void close() = 0;
};

// Messages as lines over a byte stream: each sent message is written with a
// line feed after it; each incoming line is one message (blank lines are
// skipped).
class LineTransport final : public Transport {
 public:
  LineTransport(std::unique_ptr<ByteReader> reader, std::unique_ptr<ByteWriter> writer);

  Result<std::optional<IncomingEvent>> receive(const CancellationToken& token) override;
  Result<void> send(const OutgoingMessage& message, const CancellationToken& token) override;
  // Writes the lines of every message with one write where the stream takes
  // them.
  Result<void> send_all(std::span<const OutgoingMessage> messages,
                        const CancellationToken& token) override;
  // Shuts the reader down and closes the writer, so the peer sees the end of
  // its input.
  void close() override;

 private:
  std::unique_ptr<ByteReader> reader_;
  std::unique_ptr<ByteWriter> writer_;
  LineReader lines_;
  // The lines of one `send_all`, kept between calls so its memory is reused.
  std::string batch_;
};

// A `ChannelTransport` send whose channel has no reader any more.
inline constexpr std::string_view kReceiverGone = "send failed because receiver is gone";

// Messages as items of two unbounded channels: each sent message is posted as
// one item, each received item is one message, and the end of the incoming
// channel is the end of the stream.
class ChannelTransport final : public Transport {
 public:
  ChannelTransport(Receiver<std::string> incoming, Sender<std::string> outgoing);

  Result<std::optional<IncomingEvent>> receive(const CancellationToken& token) override;
  // Errors: `Io` kReceiverGone when the other side no longer reads.
  Result<void> send(const OutgoingMessage& message, const CancellationToken& token) override;
  // Closes both channels.
  void close() override;

 private:
  Receiver<std::string> incoming_;
  Sender<std::string> outgoing_;
};

// Two `ChannelTransport`s joined back to back: what one sends, the other
// receives. For peers in one process and for tests. Never blocks.
std::pair<std::unique_ptr<ChannelTransport>, std::unique_ptr<ChannelTransport>>
make_channel_transport_pair();

}  // namespace velmoran::jsonrpc
