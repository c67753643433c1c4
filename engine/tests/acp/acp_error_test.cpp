/*
 * Checks, row by row, that engine_error_to_acp_error turns each EngineError kind into the right
 * JSON-RPC code, message and data, and that acp_internal_error wraps plain text. HTTP errors carry
 * structured data with status, retry delay and body. The body is parsed as JSON only when the
 * whole text is one JSON value, with trailing white space allowed; otherwise it stays a string.
 * Argument and config errors become invalid params with a prefixed text. Other errors become
 * resource not found with no prefix. Lease and busy errors become internal errors tagged with a
 * kind.
 */
#include "velmoran/acp/acp_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmoran/base/json.h"

namespace velmoran::acp {
namespace {

using json::Json;

// One table row: the error to map and the exact code, message and data expected back; name labels
// the row in failure output.
struct ErrorCase {
  std::string name;
  EngineError error;
  std::int64_t code;
  std::string message;
  Json data;
};

TEST(EngineErrorToAcpError, MapsEveryCaseToItsCodeMessageAndData) {
  // Rows cover every mapping branch. The five HTTP rows differ only in how the body text is
  // treated: parsed object, plain text, empty, JSON followed by other text (kept as text), and
  // JSON followed by white space (parsed).
  const std::vector<ErrorCase> cases = {
      {"http with a JSON object body and retry-after",
       EngineError::http(429, R"({"error":{"message":"slow"}})", RetryAfter{30, 0}), -32603,
       "Internal error",
       Json::parse(R"({"kind":"http_error","status":429,"retry_after_secs":30,)"
                   R"("body":{"error":{"message":"slow"}}})")},
      {"http with a plain text body and no retry-after", EngineError::http(401, "denied"), -32603,
       "Internal error",
       Json::parse(
           R"({"kind":"http_error","status":401,"retry_after_secs":null,"body":"denied"})")},
      {"http with an empty body", EngineError::http(500, ""), -32603, "Internal error",
       Json::parse(R"({"kind":"http_error","status":500,"retry_after_secs":null,"body":""})")},
      {"http with JSON followed by other text", EngineError::http(502, "{} trailing"), -32603,
       "Internal error",
       Json::parse(
           R"({"kind":"http_error","status":502,"retry_after_secs":null,"body":"{} trailing"})")},
      {"http with JSON followed by white space", EngineError::http(503, "[1] \n"), -32603,
       "Internal error",
       Json::parse(R"({"kind":"http_error","status":503,"retry_after_secs":null,"body":[1]})")},
      {"invalid argument", EngineError::invalid_argument("unknown session mode: Code"), -32602,
       "Invalid params", Json("Invalid argument: unknown session mode: Code")},
      {"config", EngineError::config("Model 'x' not found"), -32602, "Invalid params",
       Json("Config error: Model 'x' not found")},
      {"other has no prefix", EngineError::other("session not found: abc"), -32002,
       "Resource not found", Json("session not found: abc")},
      {"session leased", EngineError::session_leased("s-1", 42, "box"), -32603, "Internal error",
       Json::parse(R"({"kind":"session_locked","session_id":"s-1","pid":42,"host":"box"})")},
      {"prompt in flight", EngineError::prompt_in_flight("s-2"), -32603, "Internal error",
       Json::parse(R"({"kind":"session_busy","session_id":"s-2"})")},
      {"api", EngineError::api("overloaded"), -32603, "Internal error",
       Json("API error: overloaded")},
      {"internal", EngineError::internal("broken"), -32603, "Internal error", Json("broken")},
  };
  // SCOPED_TRACE adds the row name to any failure, so one bad mapping is identified without
  // stopping the loop.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    jsonrpc::RpcError mapped = engine_error_to_acp_error(row.error);
    EXPECT_EQ(mapped.code, row.code);
    EXPECT_EQ(mapped.message, row.message);
    // Every row expects data, so the ASSERT ends the row before an empty optional is dereferenced.
    ASSERT_TRUE(mapped.data.has_value());
    EXPECT_EQ(json::to_compact(*mapped.data), json::to_compact(row.data));
  }
}

// The text goes into data unchanged, with no prefix, next to the fixed internal-error code and
// message.
TEST(AcpInternalError, CarriesTheTextAsData) {
  jsonrpc::RpcError error = acp_internal_error("oops");
  EXPECT_EQ(error, (jsonrpc::RpcError{-32603, "Internal error", Json("oops")}));
}

}  // namespace
}  // namespace velmoran::acp
