/*
 * Parses JSON-RPC 2.0 text into a Request, Notification, Response or ErrorResponse, and builds
 * text back from them. When text is not a valid message, parse_message returns a MessageFault
 * holding an RpcError and, when it could be read, the message's id. to_json always starts from an
 * envelope carrying the version, then writes only the members that belong to the message's kind.
 * RequestId holds either an integer or a string; it converts to JSON and orders by kind first,
 * then by value. The RpcError factories build the standard error objects, and display_text turns
 * one into readable words.
 */
#include "velmoran/jsonrpc/message.h"

#include <cassert>
#include <limits>

namespace velmoran::jsonrpc {

namespace {

// The only version parse_message accepts and the one envelope writes into every outgoing message.
constexpr std::string_view kVersion = "2.0";

// The id defaults to none, so a check that runs before the id is known, or that fails on the id
// itself, produces a fault naming no request.
MessageFault invalid_request(std::string detail, std::optional<RequestId> id = std::nullopt) {
  return MessageFault{RpcError::invalid_request(), std::move(id), std::move(detail)};
}

// Integer ids only: a fractional id cannot be matched reliably, and neither
// protocol sends one.
std::optional<RequestId> read_id(const json::Json& value) {
  // Strings are kept as they are. Numbers become int64 ids, and anything else (floats, booleans,
  // objects) yields no id.
  if (value.is_string()) return RequestId(value.get<std::string>());
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // For example, 9223372036854775808 (2^63) is one above the int64 maximum, so it is refused
    // instead of being cast to a negative id.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return RequestId(static_cast<std::int64_t>(number));
  }
  // Reached by values stored as signed, such as -5.
  if (value.is_number_integer()) return RequestId(value.get<std::int64_t>());
  return std::nullopt;
}

// Applies the integer rules of read_id to error codes, without the string case. For example,
// -32601 arrives through the signed branch.
std::optional<std::int64_t> read_code(const json::Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The start of every outgoing message: an object holding only the "jsonrpc" member.
json::Json envelope() {
  json::Json object = json::Json::object();
  object["jsonrpc"] = kVersion;
  return object;
}

}  // namespace

// Precondition: is_number(). The assert only checks this in builds that keep asserts.
std::int64_t RequestId::number() const {
  assert(is_number());
  return std::get<std::int64_t>(value_);
}

// Precondition: the id holds a string.
const std::string& RequestId::text() const {
  assert(!is_number());
  return std::get<std::string>(value_);
}

json::Json RequestId::to_json() const {
  if (is_number()) return json::Json(number());
  return json::Json(text());
}

// Compact JSON, so the string id a prints as "a" with quotes, while the number 7 prints as 7.
std::string RequestId::to_string() const {
  return json::to_compact(to_json());
}

// Ids of different kinds order by their variant index, so every number sorts apart from every
// string. Ids of the same kind compare by value, and strings compare lexicographically.
std::strong_ordering operator<=>(const RequestId& a, const RequestId& b) {
  if (a.value_.index() != b.value_.index()) return a.value_.index() <=> b.value_.index();
  if (a.is_number()) return a.number() <=> b.number();
  // compare returns an int; comparing it with 0 turns it into a strong_ordering.
  return a.text().compare(b.text()) <=> 0;
}

RpcError RpcError::method_not_found() {
  return RpcError{kMethodNotFoundCode, std::string(kMethodNotFoundMessage), std::nullopt};
}

RpcError RpcError::invalid_params() {
  return RpcError{kInvalidParamsCode, std::string(kInvalidParamsMessage), std::nullopt};
}

RpcError RpcError::invalid_request() {
  return RpcError{kInvalidRequestCode, std::string(kInvalidRequestMessage), std::nullopt};
}

RpcError RpcError::parse_error() {
  return RpcError{kParseErrorCode, std::string(kParseErrorMessage), std::nullopt};
}

// The text travels as `data`, so display_text shows the fixed message followed by that text.
RpcError RpcError::internal(std::string text) {
  return RpcError{kInternalErrorCode, std::string(kInternalErrorMessage),
                  json::Json(std::move(text))};
}

// The "data" member is written only when present, so an error without data has just "code" and
// "message".
json::Json RpcError::to_json() const {
  json::Json object = json::Json::object();
  object["code"] = code;
  object["message"] = message;
  if (data) object["data"] = *data;
  return object;
}

// An empty message falls back to the numeric code, for example "-32603". Data, when present,
// follows after ": " as pretty-printed JSON.
std::string display_text(const RpcError& error) {
  std::string text = error.message.empty() ? std::to_string(error.code) : error.message;
  if (error.data) {
    text += ": ";
    text += json::to_pretty(*error.data);
  }
  return text;
}

// Checks run in a fixed order: JSON syntax, object shape, id, version, params, then method, result
// or error. The id is read early so that every later fault can carry it.
Result<Message, MessageFault> parse_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return MessageFault{RpcError::parse_error(), std::nullopt, parsed.error().to_string()};
  }
  const json::Json& value = *parsed;
  if (!value.is_object()) return invalid_request("a message must be a JSON object");

  // A broken request still gets an answer that names it when its id is
  // readable.
  std::optional<RequestId> id;
  const auto id_member = value.find("id");
  const bool has_id = id_member != value.end();
  // An explicit null id leaves `id` empty but `has_id` true. A message with a method and "id":
  // null is therefore refused as a request, not taken as a notification.
  if (has_id && !id_member->is_null()) {
    id = read_id(*id_member);
    if (!id) return invalid_request("an id must be a string or an integer");
  }

  const auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string() ||
      version->get_ref<const std::string&>() != kVersion) {
    return invalid_request("\"jsonrpc\" must be \"2.0\"", id);
  }

  std::optional<json::Json> params;
  if (const auto found = value.find("params"); found != value.end()) {
    // Scalar params, such as 5 or "x", are refused. Absent params stay an empty optional.
    if (!found->is_object() && !found->is_array()) {
      return invalid_request("\"params\" must be an object or an array", id);
    }
    params = *found;
  }

  if (const auto method = value.find("method"); method != value.end()) {
    if (!method->is_string()) return invalid_request("\"method\" must be a string", id);
    std::string name = method->get<std::string>();
    // Only a missing "id" key makes a notification.
    if (!has_id) return Notification{std::move(name), std::move(params)};
    if (!id) return invalid_request("a request's id must not be null");
    return Request{std::move(*id), std::move(name), std::move(params)};
  }

  const auto result = value.find("result");
  const auto error = value.find("error");
  // A message that has both "result" and "error" is refused before either is looked at.
  if (result != value.end() && error != value.end()) {
    return invalid_request("a response holds either \"result\" or \"error\"", id);
  }
  if (result != value.end()) {
    // A result with a null or missing id is refused, and the fault names no request because there
    // is none to name.
    if (!id) return invalid_request("a response needs an id");
    return Response{std::move(*id), *result};
  }
  if (error != value.end()) {
    if (!error->is_object()) return invalid_request("\"error\" must be an object", id);
    const auto code = error->find("code");
    const auto message = error->find("message");
    std::optional<std::int64_t> code_value;
    if (code != error->end()) code_value = read_code(*code);
    // A missing code and a non-integer code both end here, since code_value stays empty in both
    // cases.
    if (!code_value) return invalid_request("an error's code must be an integer", id);
    if (message == error->end() || !message->is_string()) {
      return invalid_request("an error's message must be a string", id);
    }
    RpcError rpc_error{*code_value, message->get<std::string>(), std::nullopt};
    // Data is kept as any JSON value, unchecked.
    if (const auto data = error->find("data"); data != error->end()) rpc_error.data = *data;
    // Unlike a Response, an ErrorResponse may carry no id; a null or absent id passes through as
    // empty.
    return ErrorResponse{std::move(id), std::move(rpc_error)};
  }
  // An object with a valid version but none of the three members.
  return invalid_request("a message needs \"method\", \"result\" or \"error\"", id);
}

// A notification gets no "id" key at all, which is how parse_message tells it apart when the text
// is read back.
json::Json to_json(const Message& message) {
  json::Json object = envelope();
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, Request>) {
          object["id"] = kind.id.to_json();
          object["method"] = kind.method;
          if (kind.params) object["params"] = *kind.params;
        } else if constexpr (std::is_same_v<Kind, Notification>) {
          object["method"] = kind.method;
          if (kind.params) object["params"] = *kind.params;
        } else if constexpr (std::is_same_v<Kind, Response>) {
          object["id"] = kind.id.to_json();
          object["result"] = kind.result;
        } else {
          // With no id, the error is written with "id": null, so the member is always present on
          // error responses.
          object["id"] = kind.id ? kind.id->to_json() : json::Json(nullptr);
          object["error"] = kind.error.to_json();
        }
      },
      message);
  return object;
}

std::string serialize(const Message& message) {
  return json::to_compact(to_json(message));
}

}  // namespace velmoran::jsonrpc
