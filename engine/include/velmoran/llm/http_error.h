// Turning a failed HTTP response into an engine error.
//
// `http_error_from_response` makes the `Http` error of a response with a status
// outside 200..299: its status, its body as text and its Retry-After.
// `is_context_overflow` tells whether such an error says that the request did
// not fit the model's context window.
//
// Threading: free functions; any thread. Only `http_error_from_response`
// blocks (it reads the body).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/base/cancellation.h"
#include "velmoran/base/error.h"
#include "velmoran/base/time.h"
#include "velmoran/llm/http_client.h"

namespace velmoran::llm {

// The body of an `Http` error whose body could not be read.
inline constexpr std::string_view kFailedToReadErrorBody = "<failed to read error body>";

// Reads the whole body of `response` and returns `Http` {status, body,
// retry_after}; never another variant.
// - retry_after: `parse_retry_after` of the first Retry-After header and the
//   current time; absent when there is none or its value holds a byte other
//   than visible ASCII or a tab.
// - body: decoded by `decode_response_body`. When reading fails (broken
//   connection, read time-out, `token` cancelled) the body is
//   kFailedToReadErrorBody.
// Blocks until the body has ended.
EngineError http_error_from_response(HttpResponse response, const CancellationToken& token);

// The delay a Retry-After value asks for, or nothing:
// 1. white space (Unicode's) is trimmed from both ends;
// 2. one or more decimal digits, optionally after a single "+", fitting in 64
//    bits: that many seconds;
// 3. otherwise an RFC 2822 date (parse_rfc2822): the time from `now` until
//    then, nanoseconds included, zero when it is not later than `now`;
// 4. otherwise nothing (signs alone, negative numbers, fractions, numbers
//    past 64 bits, empty text, words).
std::optional<RetryAfter> parse_retry_after(std::string_view text, Timestamp now);

// Whether an `Http` error of `status` with `body` means the request was too
// long for the model: always for 413; for 400 when the body, lower-cased by
// Unicode's full case mapping, contains one of kContextOverflowPhrases; never
// for any other status.
bool is_context_overflow(std::uint16_t status, std::string_view body);

// The phrases a provider uses to say the context window overflowed, in the
// order they are tested.
inline constexpr std::string_view kContextOverflowPhrases[] = {
    "context_length_exceeded",
    "maximum context length",
    "reduce the length of the messages",
    "prompt is too long",
    "exceeds the maximum number of tokens",
    "exceeds the available context size",
    "exceeds the context window",
};

// `body` as UTF-8 text, decoded by the "charset" parameter of `content_type`
// (a Content-Type value; ignored unless it is visible ASCII and a media type),
// looked up among the WHATWG Encoding Standard's labels; UTF-8 when there is
// no charset or the label is unknown. A byte-order mark at the start (EF BB BF,
// FF FE, FE FF) overrides the charset and is removed. Malformed sequences
// become U+FFFD; never fails.
std::string decode_response_body(std::string_view body,
                                 std::optional<std::string_view> content_type);

}  // namespace velmoran::llm
