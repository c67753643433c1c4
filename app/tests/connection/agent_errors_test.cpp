/*
 * Checks how engine errors become app errors, and how the outcome of a prompt request is read back
 * into a stop notice or an engine error. Each test walks a table of rows, and SCOPED_TRACE names
 * the failing row. The helpers rpc_error and answered_with wrap a JSON-RPC error in a failure
 * whose reason is ErrorResponse. That is the shape read_prompt_outcome gets when the peer answers
 * a prompt with an error.
 */
#include "velmoran/app/connection/agent_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmoran/base/fixed_text.h"

namespace velmoran::app {
namespace {

using json::Json;

// The rows pin where the provider's words come from: error.message if it is a string, else error
// if it is a string, else a top-level message. A non-string error.message, a non-object body or
// text that is not JSON keeps the whole body unchanged. The wait keeps whole seconds only, so
// RetryAfter{2, 500000000} gives retry_after_secs 2.
TEST(AppErrorFromEngineTest, HttpErrorsKeepStatusWaitAndTheProvidersWords) {
  struct Row {
    const char* name;
    std::string body;
    std::optional<RetryAfter> wait;
    std::string provider_message;
    std::optional<std::uint64_t> retry_after_secs;
  };
  const std::vector<Row> rows = {
      {"error.message", R"({"error":{"message":"rate limited"}})", RetryAfter{30}, "rate limited",
       30},
      {"error as string", R"({"error":"slow down"})", std::nullopt, "slow down", std::nullopt},
      {"top-level message", R"({"message":"top"})", std::nullopt, "top", std::nullopt},
      {"error object without message falls to top level", R"({"error":{"code":1},"message":"top"})",
       std::nullopt, "top", std::nullopt},
      {"numeric error.message gives the body", R"({"error":{"message":5},"message":"top"})",
       std::nullopt, R"({"error":{"message":5},"message":"top"})", std::nullopt},
      {"not JSON", "Bad Gateway", std::nullopt, "Bad Gateway", std::nullopt},
      {"array", R"(["x"])", std::nullopt, R"(["x"])", std::nullopt},
      {"empty body", "", std::nullopt, "", std::nullopt},
      {"fractional wait is cut", "x", RetryAfter{2, 500000000}, "x", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row uses status 429, so the expected message is kHttpErrorMessage filled with "429"
    // and the row's provider message.
    const AppError error = app_error_from_engine(EngineError::http(429, row.body, row.wait));
    ASSERT_EQ(error.kind(), AppError::Kind::HttpError);
    EXPECT_EQ(error.message(), fill_placeholders(kHttpErrorMessage, {"429", row.provider_message}));
    // Dereferenced without a check because the ASSERT above stops the row unless the kind is
    // HttpError.
    const AppError::HttpErrorFields& fields = *error.http_error_fields();
    EXPECT_EQ(fields.status, 429);
    EXPECT_EQ(fields.retry_after_secs, row.retry_after_secs);
    EXPECT_EQ(fields.provider_message, row.provider_message);
  }
}

// One row per engine variant. An Other whose text is "session not found: x" becomes NotFound. A
// lease held elsewhere keeps its pid and host and is worded with kSessionMidTurnElsewhere. A
// config error keeps its full to_string text, and an internal one keeps its bare message.
TEST(AppErrorFromEngineTest, EachVariantGetsItsKindAndText) {
  struct Row {
    EngineError error;
    AppError expected;
  };
  const std::vector<Row> rows = {
      {EngineError::invalid_argument("invalid session id"),
       AppError::invalid("invalid session id")},
      {EngineError::other("session not found: x"), AppError::not_found("session not found: x")},
      {EngineError::session_leased("s", 4242, "box"),
       AppError::session_locked(fill_placeholders(kSessionMidTurnElsewhere, {"4242", "box"}), 4242,
                                "box")},
      {EngineError::config("no file"), AppError::other(EngineError::config("no file").to_string())},
      {EngineError::internal("plain"), AppError::other("plain")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error.to_string());
    EXPECT_EQ(app_error_from_engine(row.error), row.expected);
  }
  // Pins the prefix a config error's text carries into the app message.
  EXPECT_TRUE(
      app_error_from_engine(EngineError::config("x")).message().starts_with("Config error: "));
}

jsonrpc::RpcError rpc_error(std::int64_t code, std::string message, std::optional<Json> data) {
  return jsonrpc::RpcError{code, std::move(message), std::move(data)};
}

// The RequestFailure converts into the error side of the Result, as a peer's error reply would
// arrive.
Result<Json, jsonrpc::RequestFailure> answered_with(jsonrpc::RpcError error) {
  return jsonrpc::RequestFailure{jsonrpc::FailureReason::ErrorResponse, std::move(error)};
}

// end_turn and cancelled give no notice, and each other stop reason gives its own notice text; the
// extra _meta key must not change the outcome.
TEST(ReadPromptOutcomeTest, StopReasonsGiveTheirNotices) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"end_turn", std::nullopt},
      {"cancelled", std::nullopt},
      {"max_tokens", std::string(kMaxTokensNotice)},
      {"max_turn_requests", std::string(kMaxTurnRequestsNotice)},
      {"refusal", std::string(kRefusalNotice)},
  };
  for (const auto& [reason, notice] : rows) {
    SCOPED_TRACE(reason);
    auto outcome = read_prompt_outcome(Json{{"stopReason", reason}, {"_meta", {{"x", 1}}}});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome.value(), notice);
  }
}

// Error data whose kind is http_error or session_locked is rebuilt into the matching engine error.
// The body object is turned back into compact JSON text, and retry_after_secs 7 becomes
// RetryAfter{7}.
TEST(ReadPromptOutcomeTest, ErrorDataRebuildsHttpAndLeaseErrorsOnlyWhenWellFormed) {
  const Json http = {{"kind", "http_error"},
                     {"status", 502},
                     {"retry_after_secs", 7},
                     {"body", {{"error", {{"message", "down"}}}}}};
  auto rebuilt = read_prompt_outcome(answered_with(rpc_error(-32603, "Internal error", http)));
  ASSERT_FALSE(rebuilt.has_value());
  ASSERT_EQ(rebuilt.error().kind(), EngineError::Kind::Http);
  EXPECT_EQ(rebuilt.error().http_status()->status, 502);
  EXPECT_EQ(rebuilt.error().http_status()->body, R"({"error":{"message":"down"}})");
  EXPECT_EQ(rebuilt.error().http_status()->retry_after, RetryAfter{7});

  const Json leased = {
      {"kind", "session_locked"}, {"session_id", "s1"}, {"pid", 4242}, {"host", "box"}};
  auto lease = read_prompt_outcome(answered_with(rpc_error(-32603, "Internal error", leased)));
  ASSERT_FALSE(lease.has_value());
  ASSERT_EQ(lease.error().kind(), EngineError::Kind::SessionLeased);
  EXPECT_EQ(lease.error().leased()->pid, 4242u);
  EXPECT_EQ(lease.error().leased()->host, "box");

  struct Row {
    const char* name;
    jsonrpc::RpcError error;
    std::string text;
  };
  // 70000 does not fit an HTTP status, so this data must not become an Http error.
  const Json too_big = {{"kind", "http_error"}, {"status", 70000}, {"body", "x"}};
  const Json no_host = {{"kind", "session_locked"}, {"session_id", "s1"}, {"pid", 1}};
  // Rows that fall back to an Internal error. Data is appended after ": " as compact JSON, so
  // string data keeps its quotes. With no data the message stands alone, and an empty message with
  // no data falls back to the code as text.
  const std::vector<Row> rows = {
      {"status above 65535", rpc_error(-32603, "Internal error", too_big),
       "Internal error: " + json::to_compact(too_big)},
      {"lease without host", rpc_error(-32603, "Internal error", no_host),
       "Internal error: " + json::to_compact(no_host)},
      {"no data", rpc_error(-32603, "boom", std::nullopt), "boom"},
      {"empty message, no data", rpc_error(-32603, "", std::nullopt), "-32603"},
      {"string data", rpc_error(-32002, "Resource not found", Json("gone")),
       R"(Resource not found: "gone")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto outcome = read_prompt_outcome(answered_with(row.error));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), EngineError::Kind::Internal);
    EXPECT_EQ(outcome.error().message(), row.text);
  }
}

// A request cancelled on this side is reported as a failed task, worded with kPromptTaskFailed and
// the text of a cancelled TaskJoinError.
TEST(ReadPromptOutcomeTest, ACancelledRequestIsAFailedTask) {
  auto outcome = read_prompt_outcome(jsonrpc::RequestFailure{
      jsonrpc::FailureReason::Cancelled, jsonrpc::RpcError::internal("request cancelled")});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(),
            fill_placeholders(kPromptTaskFailed,
                              {TaskJoinError{TaskJoinError::Kind::Cancelled}.to_string()}));
}

}  // namespace
}  // namespace velmoran::app
