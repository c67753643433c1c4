// JSON-RPC 2.0 messages: the four kinds, their ids and error objects, and their
// one-line wire form.
//
// Both protocols the engine speaks over JSON-RPC (the Model Context Protocol
// as a client, the Agent Client Protocol in both roles) exchange the same four
// kinds of message, one JSON object each:
//
//   request       {"jsonrpc": "2.0", "id": 1, "method": "m", "params": {...}}
//   notification  {"jsonrpc": "2.0", "method": "m", "params": {...}}
//   response      {"jsonrpc": "2.0", "id": 1, "result": ...}
//   error         {"jsonrpc": "2.0", "id": 1, "error": {"code", "message", "data"}}
//
//   auto message = parse_message(line);          // Result<Message, MessageFault>
//   std::string out = serialize(Response{id, json::Json::object()});
//
// Batches (a JSON array of messages) are not part of either protocol and are
// refused as invalid requests.
//
// Threading: plain values and pure functions; safe on any thread.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmoran/base/json.h"
#include "velmoran/base/result.h"

namespace velmoran::jsonrpc {

// The error codes JSON-RPC reserves, with their fixed messages.
inline constexpr std::int64_t kParseErrorCode = -32700;
inline constexpr std::int64_t kInvalidRequestCode = -32600;
inline constexpr std::int64_t kMethodNotFoundCode = -32601;
inline constexpr std::int64_t kInvalidParamsCode = -32602;
inline constexpr std::int64_t kInternalErrorCode = -32603;
inline constexpr std::string_view kParseErrorMessage = "Parse error";
inline constexpr std::string_view kInvalidRequestMessage = "Invalid Request";
inline constexpr std::string_view kMethodNotFoundMessage = "Method not found";
inline constexpr std::string_view kInvalidParamsMessage = "Invalid params";
inline constexpr std::string_view kInternalErrorMessage = "Internal error";

// A request id: an integer or a text. Ids of different kinds never match, so
// 1 and "1" are two ids.
class RequestId {
 public:
  template <std::integral Number>
  RequestId(Number number) : value_(static_cast<std::int64_t>(number)) {}  // NOLINT
  RequestId(std::string text) : value_(std::move(text)) {}                 // NOLINT
  RequestId(const char* text) : value_(std::string(text)) {}               // NOLINT

  bool is_number() const { return std::holds_alternative<std::int64_t>(value_); }
  // Only for an id that is a number / a text (asserts otherwise).
  std::int64_t number() const;
  const std::string& text() const;

  json::Json to_json() const;
  // The id as it would be written: 7 or "seven" (with the quotes).
  std::string to_string() const;

  friend bool operator==(const RequestId&, const RequestId&) = default;
  friend std::strong_ordering operator<=>(const RequestId& a, const RequestId& b);

 private:
  std::variant<std::int64_t, std::string> value_;
};

// The error object of an error response.
struct RpcError {
  std::int64_t code = kInternalErrorCode;
  std::string message;
  std::optional<json::Json> data;

  // The reserved errors with their fixed messages, without data.
  static RpcError method_not_found();
  static RpcError invalid_params();
  static RpcError invalid_request();
  static RpcError parse_error();
  // -32603 "Internal error" with `text` as a JSON string in "data": how this
  // library reports its own failures (a request that could not be sent, an
  // answer that never came).
  static RpcError internal(std::string text);

  json::Json to_json() const;

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// An error's display text: its message (its code when the message is empty),
// then, when it carries data, ": " and the data as JSON indented by two spaces.
// Library errors therefore read `Internal error: "the text"`.
std::string display_text(const RpcError& error);

struct Request {
  RequestId id;
  std::string method;
  // Absent when the message had no "params"; otherwise an object or an array.
  std::optional<json::Json> params;
};

struct Notification {
  std::string method;
  std::optional<json::Json> params;
};

struct Response {
  RequestId id;
  json::Json result;
};

struct ErrorResponse {
  // Absent (written as null) when the request it answers could not be read.
  std::optional<RequestId> id;
  RpcError error;
};

using Message = std::variant<Request, Notification, Response, ErrorResponse>;

// Why an incoming text is not a message, and what the peer is told: -32700
// "Parse error" for text that is not JSON, -32600 "Invalid Request" for JSON
// that is not a message. `id` is the id of a broken request when it could be
// read, so the answer can name it.
struct MessageFault {
  RpcError error;
  std::optional<RequestId> id;
  // What was wrong, for diagnostics.
  std::string detail;
};

// Reads one message. Rules: one JSON object (the strict reader of json.h)
// whose "jsonrpc" is "2.0"; "method" (a string) with an "id" makes a request,
// without one a notification; otherwise "result" makes a response and "error"
// (an object with an integer "code", a string "message" and any "data") an
// error response. Ids are strings or integers within 64 bits; an error
// response's id may also be null. "params", when present, is an object or an
// array. Unknown members are ignored. Never blocks.
Result<Message, MessageFault> parse_message(std::string_view text);

// The message as one JSON object, keys in the order shown at the top.
json::Json to_json(const Message& message);

// The message as compact JSON without a line feed. Never fails.
std::string serialize(const Message& message);

}  // namespace velmoran::jsonrpc
