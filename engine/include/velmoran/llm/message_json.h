// The one JSON form of the conversation model: every writer produces it and
// every reader accepts it (the conversation store's lines, the session
// metadata's usage, a remote session's history).
//
// A message is written as one compact object, keys in a fixed order:
//
//   {"role":"user","content":[{"type":"text","text":"hi"}]}
//   {"role":"tool","content":[{"type":"tool_result","tool_call_id":"c1",
//     "tool_name":"read_file","content":"no such file","is_error":true}]}
//
// Each block starts with "type" (its tag) and then has its fields in
// declaration order. Only two things are ever left out: an absent "signature"
// (thinking and tool_use blocks) and an "is_error" that is false. A tool
// call's "arguments" stay a JSON string holding the model's text.
//
// Readers accept more than the writers produce:
// - a message as an object with "role" and "content" in any order (other keys
//   ignored) or as the array [role, content];
// - a role as its name or as {"name": null};
// - a block as an object with "type" anywhere among its keys (unknown keys
//   ignored, a null "signature" read as absent, a missing "is_error" as false)
//   or as an array [tag, fields in declaration order...] whose last, optional
//   field may be left off;
// - usage as null (absent) or an object whose cache counts default to 0.
// A key given twice is refused, so values to read must come from
// `json::parse_keeping_duplicates` (the text readers here use it).
//
// Reading fails with `JsonError` (`EngineError::Json`) carrying the record
// reader's messages (json_record.h), for example:
//   "missing field `type`"
//   "duplicate field `role`"
//   "unknown variant `Text`, expected one of `text`, `thinking`,
//    `redacted_thinking`, `image`, `tool_use`, `tool_result`"
//   "invalid type: map, expected a string"
//   "invalid length 1, expected struct Message with 2 elements"
//   "invalid length 0, expected struct variant ContentBlock::Text with 1 element"
// Writing cannot fail.
//
// Threading: free functions on values the caller owns; safe on any thread.
// Nothing here blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/base/json.h"
#include "velmoran/base/json_record.h"
#include "velmoran/base/result.h"
#include "velmoran/llm/message.h"

namespace velmoran::llm {

// --- Writers ----------------------------------------------------------------

// The message as one line of compact JSON (no white space, no line feed).
std::string message_to_json(const Message& message);
// The message as a JSON value, keys in their written order.
json::Json message_to_value(const Message& message);
// One block as a JSON object, "type" first.
json::Json content_block_to_value(const ContentBlock& block);
// The usage as a JSON object with all four counts, always, in the order
// input_tokens, output_tokens, cache_creation_tokens, cache_read_tokens.
json::Json usage_to_value(const Usage& usage);

// --- Readers ----------------------------------------------------------------

// Reads one message from JSON text. Errors: the parser's syntax errors, then
// the record errors above.
Result<Message> message_from_json(std::string_view text);
// Reads one message from a parsed value.
Result<Message> message_from_value(const json::Json& value);
// Reads an array of blocks ("invalid type: …, expected a sequence" otherwise).
Result<std::vector<ContentBlock>> content_blocks_from_value(const json::Json& value);
// Reads one block.
Result<ContentBlock> content_block_from_value(const json::Json& value);
// Reads a role: "system", "user", "assistant" or "tool" (exact case), or an
// object whose only key is one of them holding null.
Result<Role> role_from_value(const json::Json& value);
// Reads usage: null is absent; "input_tokens" and "output_tokens" are
// required, the cache counts 0 when absent, every count an integer from 0 to
// 2^64 - 1 ("invalid value: integer `-1`, expected u64").
Result<std::optional<Usage>> usage_from_value(const json::Json& value);

}  // namespace velmoran::llm

// Lets other records hold these types as fields (`record.required<Message>`,
// `record.optional<Usage>`, `std::vector<ContentBlock>`).
namespace velmoran::json {

template <>
struct ValueReader<llm::Message> {
  static Result<llm::Message> read(const Json& value) { return llm::message_from_value(value); }
};

template <>
struct ValueReader<llm::ContentBlock> {
  static Result<llm::ContentBlock> read(const Json& value) {
    return llm::content_block_from_value(value);
  }
};

template <>
struct ValueReader<llm::Role> {
  static Result<llm::Role> read(const Json& value) { return llm::role_from_value(value); }
};

// A present usage: an object (or its array form). `std::optional<Usage>`
// reads null as absent through the generic optional reader.
template <>
struct ValueReader<llm::Usage> {
  static Result<llm::Usage> read(const Json& value);
};

}  // namespace velmoran::json
