// The stream loop every provider client runs over a streamed response: read
// the body piece by piece, take out each server-sent-event data payload and
// hand it to the client's decoder.
//
//   auto end = VELMORAN_TRY(read_sse_stream(response, token, [&](std::string_view payload)
//                                           -> Result<bool> { return decoder.feed(payload); }));
//   if (end == SseStreamEnd::BodyEnded) return decoder.finish();
//
// Threading: runs on the caller's thread; blocks while waiting for the body.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/result.h"
#include "velmoran/llm/http_client.h"

namespace velmoran::llm {

// An unterminated line grew past the limit; the placeholder is kMaxUnterminatedLine.
inline constexpr std::string_view kStreamLineTooLong = "stream line longer than {} bytes";

enum class SseStreamEnd : std::uint8_t {
  BodyEnded,         // the body ended; every payload was handed over
  StoppedByHandler,  // the handler returned false; the rest of the body is unread
};

// Receives one payload (valid UTF-8, trimmed); true to go on, false to stop
// reading, or an error that ends the loop.
using SsePayloadHandler = std::function<Result<bool>(std::string_view payload)>;

// Yields the next piece of a body (never empty), nothing at its end, or the
// error that broke it off: `HttpResponse::next_chunk` with a token bound.
using BodyChunkSource = std::function<Result<std::optional<std::string>>()>;

// Reads `response`'s body to its end and hands every data payload, in order,
// to `on_payload`:
// 1. each piece of the body is appended to a line buffer; at the end of the
//    body one line feed is appended instead, so that a last line without a
//    line end is still read;
// 2. payloads are taken with `next_sse_data_line` until none is left;
// 3. then, when more than kMaxUnterminatedLine bytes wait without a line feed,
//    the call fails with `Parse` kStreamLineTooLong (a longer line that comes
//    with its line feed is read normally).
// Failures: the body's own (`Request` {Body}, {Timeout}, or {Other,
// kRequestCancelled} when `token` is cancelled), `Parse` as above, and any
// error `on_payload` returns.
Result<SseStreamEnd> read_sse_stream(HttpResponse& response, const CancellationToken& token,
                                     const SsePayloadHandler& on_payload);

// The same loop over the pieces `next_chunk` yields, whatever their source.
Result<SseStreamEnd> read_sse_stream(const BodyChunkSource& next_chunk,
                                     const SsePayloadHandler& on_payload);

}  // namespace velmoran::llm
