/*
 * Turns an HTTP error response into an EngineError that carries the status, the decoded body text
 * and any Retry-After delay. The Retry-After header is read as a whole number of seconds or as an
 * RFC 2822 date relative to now. The body is decoded using a leading byte prefix first, then the
 * Content-Type charset, then UTF-8. is_context_overflow is a separate check on a status and body.
 */
#include "velmoran/llm/http_error.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "core/llm/text_encoding.h"
#include "velmoran/base/utf8.h"

namespace velmoran::llm {
namespace {

// Visible ASCII and tabs: what a header value must hold to be read as text.
bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return (c >= 32 && c <= 126) || c == '\t'; });
}

// Reads the whole body; nothing when it broke off, timed out or was cancelled.
std::optional<std::string> read_whole_body(HttpResponse& response, const CancellationToken& token) {
  std::string body;
  for (;;) {
    auto chunk = response.next_chunk(token);
    // An empty outer optional means the read failed, and any chunks gathered so far are dropped;
    // an empty inner value marks the normal end of the body.
    if (!chunk) return std::nullopt;
    if (!chunk->has_value()) return body;
    body += **chunk;
  }
}

}  // namespace

EngineError http_error_from_response(HttpResponse response, const CancellationToken& token) {
  std::uint16_t status = response.status();
  std::optional<RetryAfter> retry_after;
  // A header holding any byte other than visible ASCII or tab is ignored rather than parsed, which
  // leaves retry_after empty.
  if (auto value = response.header("Retry-After"); value && is_visible_ascii(*value)) {
    retry_after = parse_retry_after(*value, now_utc());
  }
  std::optional<std::string_view> content_type = response.header("Content-Type");
  std::string text;
  if (auto body = read_whole_body(response, token)) {
    text = decode_response_body(*body, content_type);
  } else {
    // A failed or cancelled body read still yields an error with the real status, only with
    // placeholder text instead of the body.
    text = kFailedToReadErrorBody;
  }
  return EngineError::http(status, std::move(text), retry_after);
}

std::optional<RetryAfter> parse_retry_after(std::string_view text, Timestamp now) {
  std::string_view value = trim_white_space(text);
  std::string_view digits = value;
  // One leading plus sign is tolerated, so "+5" gives 5 seconds, while "-5" fails the digit test
  // and is tried as a date.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (error == std::errc() && end == digits.data() + digits.size()) {
      return RetryAfter{seconds, 0};
    }
    // Too large for 64 bits: not a date either.
    return std::nullopt;
  }
  // Anything that is not purely digits, including an empty value, is tried as a date.
  auto instant = parse_rfc2822(value);
  if (!instant) return std::nullopt;
  // A date that has already passed means retry immediately.
  if (*instant <= now) return RetryAfter{0, 0};
  std::chrono::nanoseconds left = *instant - now;
  // The sub-second remainder is kept in nanoseconds, so a date 2.5 s ahead gives {2, 500000000}.
  auto seconds = std::chrono::floor<std::chrono::seconds>(left);
  return RetryAfter{static_cast<std::uint64_t>(seconds.count()),
                    static_cast<std::uint32_t>((left - seconds).count())};
}

bool is_context_overflow(std::uint16_t status, std::string_view body) {
  // A 413 counts as overflow whatever the body says; only a 400 is checked against the phrases,
  // using a Unicode-lowercased copy of the body.
  if (status == 413) return true;
  if (status != 400) return false;
  std::string lower = to_lower_unicode(body);
  return std::any_of(
      std::begin(kContextOverflowPhrases), std::end(kContextOverflowPhrases),
      [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

std::string decode_response_body(std::string_view body,
                                 std::optional<std::string_view> content_type) {
  // A recognised leading prefix wins over any charset in Content-Type and is stripped before
  // decoding.
  if (body.starts_with("\xEF\xBB\xBF")) return decode_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_from_encoding(body.substr(2), "UTF-16LE");
  if (body.starts_with("\xFE\xFF")) return decode_from_encoding(body.substr(2), "UTF-16BE");
  std::string_view encoding = "UTF-8";
  if (content_type && is_visible_ascii(*content_type)) {
    if (auto charset = charset_parameter(*content_type)) {
      // An unknown charset label falls back to UTF-8, as do a missing Content-Type and one that is
      // not plain ASCII.
      encoding = encoding_for_label(*charset).value_or("UTF-8");
    }
  }
  return decode_from_encoding(body, encoding);
}

}  // namespace velmoran::llm
