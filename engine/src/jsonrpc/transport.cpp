/*
 * Carries JSON-RPC texts either as newline-delimited lines over a byte stream or as strings over
 * in-memory channels. LineTransport reads lines, skipping blank ones, and writes each batch with a
 * single write call. ChannelTransport passes each message text through a channel.
 * make_channel_transport_pair cross-wires two of them, so whatever one sends, the other receives.
 */
#include "velmoran/jsonrpc/transport.h"

#include <system_error>

namespace velmoran::jsonrpc {

namespace {

// Above 1 MiB of capacity, the batch buffer is released instead of being kept for reuse.
constexpr std::size_t kKeptBatchCapacity = 1 << 20;

IoError cancelled() {
  return IoError::custom(std::errc::operation_canceled, std::string(kStreamCallCancelled));
}

}  // namespace

// Sends in order and stops at the first failure. Messages already sent stay sent.
Result<void> Transport::send_all(std::span<const OutgoingMessage> messages,
                                 const CancellationToken& token) {
  for (const OutgoingMessage& message : messages)
    VELMORAN_TRY(send(message, token));
  return ok();
}

LineTransport::LineTransport(std::unique_ptr<ByteReader> reader, std::unique_ptr<ByteWriter> writer)
    : reader_(std::move(reader)), writer_(std::move(writer)), lines_(*reader_) {}

// A line reader that returns no line means the end of input, which is reported as an empty
// optional rather than an error.
Result<std::optional<IncomingEvent>> LineTransport::receive(const CancellationToken& token) {
  for (;;) {
    auto line = VELMORAN_TRY(lines_.next_line(token));
    if (!line) return std::optional<IncomingEvent>();
    // Blank lines carry nothing; peers that pad their output with them are
    // still understood.
    if (line->find_first_not_of(" \t\r") == std::string::npos) continue;
    return std::optional<IncomingEvent>(IncomingEvent(std::move(*line)));
  }
}

Result<void> LineTransport::send(const OutgoingMessage& message, const CancellationToken& token) {
  // A single message goes through send_all, so it takes the same single-write path as a batch.
  return send_all(std::span(&message, 1), token);
}

Result<void> LineTransport::send_all(std::span<const OutgoingMessage> messages,
                                     const CancellationToken& token) {
  // batch_ is reused across calls, so a normal-sized batch needs no new allocation.
  batch_.clear();
  for (const OutgoingMessage& message : messages) {
    batch_ += message.text;
    batch_ += '\n';
  }
  // Every message in the batch, each ending in '\n', goes out in one write_all call.
  auto written = writer_->write_all(batch_, token);
  // One very large message should not pin its memory for the connection's
  // whole life.
  if (batch_.capacity() > kKeptBatchCapacity) std::string().swap(batch_);
  return written;
}

void LineTransport::close() {
  reader_->shutdown();
  writer_->close();
}

ChannelTransport::ChannelTransport(Receiver<std::string> incoming, Sender<std::string> outgoing)
    : incoming_(std::move(incoming)), outgoing_(std::move(outgoing)) {}

Result<std::optional<IncomingEvent>> ChannelTransport::receive(const CancellationToken& token) {
  auto received = incoming_.recv(token);
  switch (received.status()) {
    case WaitStatus::Ready:
      return std::optional<IncomingEvent>(IncomingEvent(std::move(received).value()));
    case WaitStatus::Cancelled:
      // Cancellation is an error. Every other status ends the input, reported as an empty
      // optional.
      return cancelled();
    case WaitStatus::Closed:
    case WaitStatus::TimedOut:
    case WaitStatus::Empty:
    case WaitStatus::Full:
      break;
  }
  return std::optional<IncomingEvent>();
}

Result<void> ChannelTransport::send(const OutgoingMessage& message, const CancellationToken&) {
  // The token is unused here; a refused send means the receiving side is gone.
  if (!outgoing_.send(message.text)) {
    return IoError::custom(std::errc::broken_pipe, std::string(kReceiverGone));
  }
  return ok();
}

void ChannelTransport::close() {
  incoming_.close();
  outgoing_.close();
}

std::pair<std::unique_ptr<ChannelTransport>, std::unique_ptr<ChannelTransport>>
make_channel_transport_pair() {
  // Each transport reads from the channel the other writes to. The first transport reads a_from_b
  // and writes a_to_b.
  auto [a_to_b, b_from_a] = make_unbounded_channel<std::string>();
  auto [b_to_a, a_from_b] = make_unbounded_channel<std::string>();
  return {std::make_unique<ChannelTransport>(std::move(a_from_b), std::move(a_to_b)),
          std::make_unique<ChannelTransport>(std::move(b_from_a), std::move(b_to_a))};
}

}  // namespace velmoran::jsonrpc
