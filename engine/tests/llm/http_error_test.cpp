/*
 * Tests the HTTP error helpers. They cover Retry-After parsing against a given current time, the
 * context-overflow check on status and body, and body decoding by charset and byte order mark.
 * They also cover turning real responses from a loopback server into `EngineError` values. The
 * `HttpErrorTest` fixture queues one scripted response per request, sends it with `post_json`, and
 * hands the response to `http_error_from_response` or checks what `post_json_stream` returns. Each
 * test must push its response before sending, because the server answers requests in the order
 * responses were queued.
 */
#include "velmoran/llm/http_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "support/loopback_server.h"

namespace velmoran::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::BodyFraming;
using testing::LoopbackServer;
using testing::ScriptedResponse;

// Upper bound on waiting for the server to see the client close, so a failing test ends instead of
// blocking.
constexpr auto kNoHang = seconds(10);
// The request body is an empty JSON object because only the response matters to these tests.
const json::Json kBody = json::Json::object();

// Turns a fixed RFC 2822 date into a `Timestamp`; the text must parse, since `value()` is taken
// without a check.
Timestamp at(std::string_view rfc2822) {
  return parse_rfc2822(rfc2822).value();
}

TEST(ParseRetryAfterTest, NumbersAndDates) {
  const Timestamp now = at("Sun, 06 Nov 1994 08:49:37 GMT");
  struct Case {
    const char* name;
    std::string text;
    std::optional<RetryAfter> expected;
  };
  // Rules shown by the rows: a leading plus is allowed but a minus is not. A value one past the
  // 64-bit maximum is refused rather than wrapped. Surrounding blanks, including Unicode white
  // space, are skipped. A date earlier than now clamps to zero instead of failing. A day name that
  // disagrees with the date makes the whole value fail.
  const Case cases[] = {
      {"seconds", "120", RetryAfter{120, 0}},
      {"between blanks", "  7 ", RetryAfter{7, 0}},
      {"between Unicode white space", "\t7\xC2\xA0", RetryAfter{7, 0}},
      {"plus sign", "+5", RetryAfter{5, 0}},
      {"zero", "0", RetryAfter{0, 0}},
      {"largest 64-bit value", "18446744073709551615", RetryAfter{18446744073709551615u, 0}},
      {"one past 64 bits", "18446744073709551616", std::nullopt},
      {"negative", "-5", std::nullopt},
      {"fraction", "1.5", std::nullopt},
      {"lone plus", "+", std::nullopt},
      {"lone minus", "-", std::nullopt},
      {"two plus signs", "++5", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", "   ", std::nullopt},
      {"word", "soon", std::nullopt},
      {"date a minute ahead", "Sun, 06 Nov 1994 08:50:37 GMT", RetryAfter{60, 0}},
      {"numeric zone honoured", "Sun, 06 Nov 1994 10:50:37 +0200", RetryAfter{60, 0}},
      {"date now", "Sun, 06 Nov 1994 08:49:37 GMT", RetryAfter{0, 0}},
      {"date in the past", "Sat, 05 Nov 1994 08:49:37 GMT", RetryAfter{0, 0}},
      {"date with a wrong day name", "Mon, 06 Nov 1994 08:50:37 GMT", std::nullopt},
  };
  for (const auto& row : cases) {
    // Labels any failure with the row's name so the failing case is visible in the output.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_retry_after(row.text, now), row.expected);
  }
}

// `now` sits 250 ms past the base time and the target is 60 s past it, so 60 s − 0.25 s leaves 59
// s and 750,000,000 ns. The fractional part of `now` is kept, not truncated.
TEST(ParseRetryAfterTest, DateKeepsNanoseconds) {
  const Timestamp now = at("Sun, 06 Nov 1994 08:49:37 GMT") + milliseconds(250);
  EXPECT_EQ(parse_retry_after("Sun, 06 Nov 1994 08:50:37 GMT", now), (RetryAfter{59, 750'000'000}));
}

TEST(IsContextOverflowTest, StatusAndPhrases) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    bool expected;
  };
  // A 413 counts as overflow whatever its body. A 400 counts only when its body contains a known
  // phrase, matched without regard to case. Any other status never counts, even with the phrase.
  const Case cases[] = {
      {"413 empty", 413, "", true},
      {"413 anything", 413, "request entity too large", true},
      {"400 code", 400, R"({"error":{"code":"context_length_exceeded"}})", true},
      {"400 capital initials", 400, "This model's Maximum Context Length is 8192 tokens", true},
      {"400 reduce", 400, "Please reduce the length of the messages.", true},
      {"400 prompt", 400, "prompt is too long: 210000 tokens > 200000 maximum", true},
      {"400 tokens", 400, "input exceeds the maximum number of tokens", true},
      {"400 available", 400, "the request exceeds the available context size", true},
      {"400 window", 400, "Input Exceeds The Context Window", true},
      // U+212A KELVIN SIGN lower-cases to an ASCII "k": only full Unicode
      // lower-casing finds the phrase.
      {"400 Kelvin sign", 400,
       "exceeds the maximum number of to\xE2\x84\xAA"
       "ens",
       true},
      {"400 unknown model", 400, R"({"error":"The model `gpt-9` does not exist"})", false},
      {"400 empty", 400, "", false},
      {"401 phrase", 401, "context_length_exceeded", false},
      {"422 phrase", 422, "context_length_exceeded", false},
      {"500 phrase", 500, "context_length_exceeded", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_context_overflow(row.status, row.body), row.expected);
  }
}

TEST(DecodeResponseBodyTest, CharsetAndByteOrderMark) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string_view> content_type;
    std::string expected;
  };
  // The rows show the decoding rules. An ISO-8859-1 label is read as windows-1252, so byte 0x80
  // still maps to a character. An unknown label falls back to UTF-8. If the Content-Type is not a
  // media type or holds a byte outside visible ASCII, its charset is ignored and the body is read
  // as UTF-8. A byte order mark beats any label, and a UTF-16 label without a mark is read
  // little-endian.
  const Case cases[] = {
      {"no content type", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"no charset", "caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"ISO-8859-1 means windows-1252", "caf\xE9 \x80", "text/plain; charset=ISO-8859-1",
       "caf\xC3\xA9 \xE2\x82\xAC"},
      {"quoted label, parameter name in capitals", "\x93q\x94", "text/plain; CharSet=\"latin1\"",
       "\xE2\x80\x9Cq\xE2\x80\x9D"},
      {"unknown label means UTF-8", "caf\xC3\xA9", "text/plain; charset=klingon", "caf\xC3\xA9"},
      {"not a media type", "caf\xE9", "charset=latin1", "caf\xEF\xBF\xBD"},
      {"not visible ASCII", "caf\xE9", "text/plain; charset=latin1\x01", "caf\xEF\xBF\xBD"},
      {"malformed UTF-8",
       "a\xFF"
       "b",
       "application/json; charset=utf-8",
       "a\xEF\xBF\xBD"
       "b"},
      {"FF FE overrides the charset", std::string("\xFF\xFEh\0i\0", 6), "text/plain; charset=utf-8",
       "hi"},
      {"FE FF", std::string("\xFE\xFF\0h\0i", 6), std::nullopt, "hi"},
      {"EF BB BF removed", "\xEF\xBB\xBFx\xC3\xA9", "text/plain; charset=windows-1252",
       "x\xC3\xA9"},
      {"UTF-16LE label without mark", std::string("h\0i\0", 4), "text/plain; charset=utf-16", "hi"},
      {"empty", "", "text/plain; charset=utf-16le", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_response_body(row.body, row.content_type), row.expected);
  }
}

class HttpErrorTest : public ::testing::Test {
 protected:
  // Any status: post_json hands back the response for the error to be made.
  HttpResponse answer(ScriptedResponse scripted) {
    // The response is queued before the request goes out so the server has it ready when the
    // request arrives.
    server_.push(std::move(scripted));
    auto response = post_json(*client_, server_.url(), {}, kBody, token_);
    // `EXPECT_TRUE` is used because gtest's `ASSERT_*` macros cannot appear in a function that
    // returns a value.
    EXPECT_TRUE(response.has_value()) << response.error().to_string();
    return std::move(response).value();
  }

  LoopbackServer server_;
  std::shared_ptr<HttpClient> client_ = HttpClient::create({seconds(5), milliseconds(500)}).value();
  // A default token that is never cancelled, so requests and body reads in the fixture run to
  // completion.
  CancellationToken token_;
};

TEST_F(HttpErrorTest, StatusBodyAndRetryAfter) {
  EngineError error = http_error_from_response(
      answer(ScriptedResponse::text(429, "slow down", {{"Retry-After", "7"}})), token_);
  ASSERT_EQ(error.kind(), EngineError::Kind::Http);
  EXPECT_EQ(error.http_status()->status, 429);
  EXPECT_EQ(error.http_status()->body, "slow down");
  EXPECT_EQ(error.http_status()->retry_after, (RetryAfter{7, 0}));
  // `to_string` for an HTTP error has the form "HTTP <status>: <body>".
  EXPECT_EQ(error.to_string(), "HTTP 429: slow down");
}

TEST_F(HttpErrorTest, RetryAfterHeaderForms) {
  struct Case {
    const char* name;
    testing::HeaderPairs headers;
    std::optional<RetryAfter> expected;
  };
  // When the header appears twice, the first value wins. The header name matches in any case. A
  // value with a byte above ASCII, or one that is not a number or date, gives no retry time, yet
  // the error is still built and the body still read.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"first of two", {{"Retry-After", "3"}, {"Retry-After", "9"}}, RetryAfter{3, 0}},
      {"byte above ASCII", {{"Retry-After", "5\xC2\xA0"}}, std::nullopt},
      {"name in small letters", {{"retry-after", "6"}}, RetryAfter{6, 0}},
      {"word", {{"Retry-After", "later"}}, std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EngineError error =
        http_error_from_response(answer(ScriptedResponse::text(503, "busy", row.headers)), token_);
    ASSERT_EQ(error.kind(), EngineError::Kind::Http);
    EXPECT_EQ(error.http_status()->retry_after, row.expected);
    EXPECT_EQ(error.http_status()->body, "busy");
  }
}

TEST_F(HttpErrorTest, RetryAfterDateIsCountedFromNow) {
  // An IMF-fixdate a minute and a half ahead, rounded down to its second.
  const auto ahead = std::chrono::floor<seconds>(now_utc() + seconds(90));
  std::time_t ahead_time = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(ahead));
  char date[64];
  std::tm parts{};
  // Breaks the time into UTC fields so the formatted text can carry the literal "GMT" zone.
  gmtime_r(&ahead_time, &parts);
  // `%a` and `%b` give day and month names in the default C locale, the English abbreviations that
  // the date format expects.
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);

  EngineError error = http_error_from_response(
      answer(ScriptedResponse::text(429, "", {{"Retry-After", date}})), token_);
  ASSERT_EQ(error.kind(), EngineError::Kind::Http);
  ASSERT_TRUE(error.http_status()->retry_after.has_value());
  const auto left = error.http_status()->retry_after->as_nanoseconds();
  EXPECT_GT(left, seconds(60));
  EXPECT_LE(left, seconds(90));
}

TEST_F(HttpErrorTest, BodyDecodedByCharset) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string expected;
  };
  const Case cases[] = {
      {"ISO-8859-1 label",
       "Fehler: \xFC"
       "berlastet \x80",
       "text/plain; charset=ISO-8859-1",
       "Fehler: \xC3\xBC"
       "berlastet \xE2\x82\xAC"},
      {"FF FE whatever the charset says",
       std::string("\xFF\xFE"
                   "o\0k\0",
                   6),
       "text/plain; charset=ISO-8859-1", "ok"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The body stored in the error is decoded using the response's Content-Type, just as
    // `decode_response_body` does.
    EngineError error = http_error_from_response(
        answer(ScriptedResponse::text(500, row.body, {{"Content-Type", row.content_type}})),
        token_);
    ASSERT_EQ(error.kind(), EngineError::Kind::Http);
    EXPECT_EQ(error.http_status()->body, row.expected);
  }
}

TEST_F(HttpErrorTest, UnreadableBodyGivesTheFixedText) {
  ScriptedResponse cut = ScriptedResponse::text(500, "half of it");
  cut.cut = true;
  ScriptedResponse quiet = ScriptedResponse::text(502, "first part");
  // Both rows keep the response's status, but the body is replaced by the fixed
  // `kFailedToReadErrorBody` text instead of the part that arrived.
  quiet.stall = true;  // the body never ends: the read time-out passes
  struct Case {
    const char* name;
    ScriptedResponse scripted;
  };
  const Case cases[] = {{"connection breaks", cut}, {"read time-out", quiet}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EngineError error = http_error_from_response(answer(row.scripted), token_);
    ASSERT_EQ(error.kind(), EngineError::Kind::Http);
    EXPECT_EQ(error.http_status()->status, row.scripted.status);
    EXPECT_EQ(error.http_status()->body, kFailedToReadErrorBody);
  }
}

TEST_F(HttpErrorTest, PostJsonStreamMapsStatusesToErrors) {
  const std::string overflow_body =
      R"({"error":{"message":"This model's maximum context length is 8192 tokens.",)"
      R"("code":"context_length_exceeded"}})";
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    EngineError::Kind kind;
  };
  // Overflow statuses become `ContextWindowExceeded` errors that carry the raw body as their
  // message. All other statuses stay `Http` errors with status and body.
  const Case cases[] = {
      {"413 empty", 413, "", EngineError::Kind::ContextWindowExceeded},
      {"400 code", 400, overflow_body, EngineError::Kind::ContextWindowExceeded},
      {"400 capitals", 400, "Maximum Context Length exceeded",
       EngineError::Kind::ContextWindowExceeded},
      {"400 unknown model", 400, R"({"error":"unknown model"})", EngineError::Kind::Http},
      {"401 phrase", 401, "context_length_exceeded", EngineError::Kind::Http},
      {"422 phrase", 422, "context_length_exceeded", EngineError::Kind::Http},
      {"500 phrase", 500, "context_length_exceeded", EngineError::Kind::Http},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    server_.push(ScriptedResponse::text(row.status, row.body));
    auto response = post_json_stream(*client_, server_.url(), {}, kBody, token_);
    // `post_json_stream` turns any of these statuses into an error, unlike `post_json`, which
    // returns the response.
    ASSERT_FALSE(response.has_value());
    const EngineError& error = response.error();
    ASSERT_EQ(error.kind(), row.kind) << error.to_string();
    if (row.kind == EngineError::Kind::ContextWindowExceeded) {
      EXPECT_EQ(error.message(), row.body);
      // The overflow error prints with the fixed prefix "Context window exceeded: " before the
      // body.
      EXPECT_EQ(error.to_string(), "Context window exceeded: " + row.body);
    } else {
      EXPECT_EQ(error.http_status()->status, row.status);
      EXPECT_EQ(error.http_status()->body, row.body);
    }
  }
}

TEST_F(HttpErrorTest, CancelledWhileReadingTheBodyGivesTheFixedText) {
  ScriptedResponse quiet = ScriptedResponse::text(500, "partial");
  quiet.stall = true;
  // The headers arrive but the body stalls, so only the body read is left when cancellation
  // happens.
  HttpResponse response = answer(quiet);
  // A separate token is used so the fixture's `token_` stays uncancelled and the request itself
  // can still complete.
  CancellationToken cancelled;
  cancelled.cancel();
  EngineError error = http_error_from_response(std::move(response), cancelled);
  ASSERT_EQ(error.kind(), EngineError::Kind::Http);
  EXPECT_EQ(error.http_status()->body, kFailedToReadErrorBody);
  // The server must see the client close the connection within `kNoHang`, so a cancelled read
  // drops the connection rather than leaving it open.
  EXPECT_TRUE(server_.wait_for_client_closes(1, kNoHang));
}

}  // namespace
}  // namespace velmoran::llm
