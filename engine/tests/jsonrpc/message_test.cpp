#include "velmoran/jsonrpc/message.h"

#include <gtest/gtest.h>

namespace velmoran::jsonrpc {
namespace {

TEST(ParseMessage, ReadsEachKindOfMessage) {
  {
    auto message = parse_message(R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{}})");
    ASSERT_TRUE(message.has_value());
    const auto& request = std::get<Request>(*message);
    EXPECT_EQ(request.id, RequestId(7));
    EXPECT_EQ(request.method, "tools/list");
    EXPECT_EQ(request.params, json::Json::object());
  }
  {
    auto message = parse_message(R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})");
    ASSERT_TRUE(message.has_value());
    const auto& request = std::get<Request>(*message);
    EXPECT_EQ(request.id, RequestId("a-1"));
    EXPECT_FALSE(request.params.has_value());
  }
  {
    auto message = parse_message(R"({"jsonrpc":"2.0","method":"session/update","params":[1]})");
    ASSERT_TRUE(message.has_value());
    const auto& notification = std::get<Notification>(*message);
    EXPECT_EQ(notification.method, "session/update");
    EXPECT_EQ(notification.params, json::Json::array({1}));
  }
  {
    auto message = parse_message(R"({"jsonrpc":"2.0","id":3,"result":null})");
    ASSERT_TRUE(message.has_value());
    const auto& response = std::get<Response>(*message);
    EXPECT_EQ(response.id, RequestId(3));
    EXPECT_TRUE(response.result.is_null());
  }
  {
    auto message = parse_message(
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error","data":{"x":1}}})");
    ASSERT_TRUE(message.has_value());
    const auto& error = std::get<ErrorResponse>(*message);
    EXPECT_FALSE(error.id.has_value());
    EXPECT_EQ(error.error.code, -32700);
    EXPECT_EQ(error.error.message, "Parse error");
    EXPECT_EQ(error.error.data, json::Json({{"x", 1}}));
  }
}

TEST(ParseMessage, NumberAndTextIdsNeverMatch) {
  EXPECT_NE(RequestId(1), RequestId("1"));
  EXPECT_LT(RequestId(5), RequestId("0"));
  EXPECT_EQ(RequestId(-4).to_string(), "-4");
  EXPECT_EQ(RequestId("x").to_string(), "\"x\"");
}

TEST(ParseMessage, RefusesWhatIsNotAMessage) {
  struct Case {
    const char* name;
    const char* text;
    std::int64_t code;
    std::optional<RequestId> id;
  };
  const Case cases[] = {
      {"not json", "{\"jsonrpc\":", kParseErrorCode, std::nullopt},
      {"trailing text", R"({"jsonrpc":"2.0","method":"m"} x)", kParseErrorCode, std::nullopt},
      {"batch", R"([{"jsonrpc":"2.0","method":"m"}])", kInvalidRequestCode, std::nullopt},
      {"no version", R"({"id":1,"method":"m"})", kInvalidRequestCode, RequestId(1)},
      {"old version", R"({"jsonrpc":"1.0","id":"q","method":"m"})", kInvalidRequestCode,
       RequestId("q")},
      {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", kInvalidRequestCode,
       std::nullopt},
      {"id beyond 64 bits", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"m"})",
       kInvalidRequestCode, std::nullopt},
      {"object id", R"({"jsonrpc":"2.0","id":{},"method":"m"})", kInvalidRequestCode, std::nullopt},
      {"null request id", R"({"jsonrpc":"2.0","id":null,"method":"m"})", kInvalidRequestCode,
       std::nullopt},
      {"method not text", R"({"jsonrpc":"2.0","id":2,"method":5})", kInvalidRequestCode,
       RequestId(2)},
      {"params a string", R"({"jsonrpc":"2.0","id":2,"method":"m","params":"x"})",
       kInvalidRequestCode, RequestId(2)},
      {"result and error", R"({"jsonrpc":"2.0","id":2,"result":1,"error":{}})", kInvalidRequestCode,
       RequestId(2)},
      {"response without id", R"({"jsonrpc":"2.0","result":1})", kInvalidRequestCode, std::nullopt},
      {"error code text", R"({"jsonrpc":"2.0","id":2,"error":{"code":"x","message":"m"}})",
       kInvalidRequestCode, RequestId(2)},
      {"error without message", R"({"jsonrpc":"2.0","id":2,"error":{"code":1}})",
       kInvalidRequestCode, RequestId(2)},
      {"nothing to do", R"({"jsonrpc":"2.0","id":2})", kInvalidRequestCode, RequestId(2)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto message = parse_message(row.text);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().error.code, row.code);
    EXPECT_EQ(message.error().error.message,
              row.code == kParseErrorCode ? "Parse error" : "Invalid Request");
    EXPECT_EQ(message.error().id, row.id);
  }
}

TEST(Serialize, WritesKeysInWireOrder) {
  EXPECT_EQ(serialize(Request{RequestId(0), "initialize", json::Json({{"b", 1}, {"a", 2}})}),
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"b":1,"a":2}})");
  EXPECT_EQ(serialize(Notification{"notifications/initialized", std::nullopt}),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(serialize(Response{RequestId("r"), json::Json::object()}),
            R"({"jsonrpc":"2.0","id":"r","result":{}})");
  EXPECT_EQ(serialize(ErrorResponse{RequestId(4), RpcError::method_not_found()}),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_EQ(
      serialize(ErrorResponse{std::nullopt, RpcError::internal("boom")}),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error","data":"boom"}})");
}

TEST(Serialize, EveryKindReadsBackUnchanged) {
  const Message messages[] = {
      Request{RequestId("x"), "m", json::Json::array({1, "two"})},
      Notification{"n", json::Json({{"k", nullptr}})},
      Response{RequestId(9), json::Json("done")},
      ErrorResponse{RequestId(1), RpcError{-1, "custom", json::Json({{"why", "no"}})}},
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(serialize(message));
    auto read = parse_message(serialize(message));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(to_json(*read), to_json(message));
  }
}

TEST(DisplayText, ShowsMessageOrCodeThenIndentedData) {
  struct Case {
    const char* name;
    RpcError error;
    const char* text;
  };
  const Case cases[] = {
      {"message only", RpcError{-32601, "Method not found", std::nullopt}, "Method not found"},
      {"empty message", RpcError{-5, "", std::nullopt}, "-5"},
      {"library text", RpcError::internal("response to `x` never received: oneshot canceled"),
       "Internal error: \"response to `x` never received: oneshot canceled\""},
      {"object data", RpcError{1, "bad", json::Json({{"a", 1}})}, "bad: {\n  \"a\": 1\n}"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(display_text(row.error), row.text);
  }
}

}  // namespace
}  // namespace velmoran::jsonrpc
