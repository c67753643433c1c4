/*
 * Decodes a streamed Chat Completions answer into an LlmResponse. Each SSE payload is read into
 * the Chunk records in full before anything is applied, so a payload that fails to read is dropped
 * whole. A payload that reads is folded into an OpenAiStreamState: reasoning and text are appended
 * and also sent as events, signed thinking blocks are collected, tool-call fragments are merged by
 * index, and usage and stop reason are recorded. decode_openai_stream drives read_sse_stream with
 * openai_decode_chunk, then hands the final state to openai_finish. openai_finish checks that the
 * stream ended properly and orders the content blocks.
 */
#include "velmoran/llm/openai_stream.h"

#include <array>
#include <utility>
#include <vector>

#include "velmoran/base/fixed_text.h"
#include "velmoran/base/json.h"
#include "velmoran/base/json_record.h"
#include "velmoran/base/utf8.h"
#include "velmoran/base/uuid.h"

namespace velmoran::llm {
namespace {

using json::Json;
using json::RecordReader;
using json::with_default;

// The wire records of one chunk, read in full before any of it is applied, so
// that a payload that fails to read half-way leaves the state untouched.

struct FunctionDelta {
  // Name and argument pieces of one fragment; take_tool_call appends each one that is present to
  // the entry for the fragment's index.
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct ToolCallDelta {
  // Which call a fragment belongs to; fragments of one call share it across chunks, and it is the
  // only field a tool-call record must carry.
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<FunctionDelta> function;
};

// Every member stays empty when its field is missing, so a chunk may carry any mix of them.
struct Delta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  // Kept as raw JSON and converted only in take_thinking_blocks, where one unreadable element is
  // skipped rather than failing the chunk.
  std::optional<Json> thinking_blocks;
  std::optional<Json> provider_specific_fields;
  std::optional<std::vector<ToolCallDelta>> tool_calls;
};

struct Choice {
  Delta delta;
  // When present, it overwrites any stop reason stored from earlier chunks.
  std::optional<std::string> finish_reason;
};

struct WireUsage {
  // Includes the cached tokens; apply_usage takes them out again.
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::optional<std::uint64_t> cached_tokens;  // absent with the details
};

// Usage may arrive in a chunk with no choices, so the two are read and applied independently.
struct Chunk {
  std::vector<Choice> choices;
  std::optional<WireUsage> usage;
};

// A field that must not be null: `fallback` when absent, else read.
template <class Reader>
Result<json::ReadType<Reader>> present_or(const RecordReader& record, std::string_view field,
                                          json::ReadType<Reader> fallback, Reader&& reader) {
  // Only a missing field yields `fallback`; a present value, null included, is handed to `reader`,
  // which decides whether it reads.
  const Json* value = record.find(field);
  if (value == nullptr) return fallback;
  return reader(*value);
}

Result<std::optional<std::string>> optional_text(const RecordReader& record,
                                                 std::string_view field) {
  return record.optional<std::string>(field);
}

// Both fields are optional, because a call's name and arguments arrive spread over several chunks.
Result<FunctionDelta> read_function(const Json& value) {
  auto record = VELMORAN_TRY(RecordReader::open(value, "OpenAiStreamFunctionDelta",
                                                {with_default("name"), with_default("arguments")}));
  FunctionDelta function;
  function.name = VELMORAN_TRY(optional_text(record, "name"));
  function.arguments = VELMORAN_TRY(optional_text(record, "arguments"));
  return function;
}

Result<ToolCallDelta> read_tool_call(const Json& value) {
  // A missing or unreadable index fails read_chunk, so the whole payload is dropped, including any
  // usage it carried.
  auto record = VELMORAN_TRY(RecordReader::open(
      value, "OpenAiStreamToolCallDelta", {"index", with_default("id"), with_default("function")}));
  ToolCallDelta call;
  call.index = VELMORAN_TRY(record.required<std::uint64_t>("index"));
  call.id = VELMORAN_TRY(optional_text(record, "id"));
  call.function = VELMORAN_TRY(record.optional("function", &read_function));
  return call;
}

// Taken whole, as JSON gives it: a repeated key keeps its last value.
Result<std::optional<Json>> optional_whole(const RecordReader& record, std::string_view field) {
  return record.optional<Json>(field);
}

Result<Delta> read_delta(const Json& value) {
  auto record = VELMORAN_TRY(RecordReader::open(
      value, "OpenAiStreamDelta",
      {with_default("content"), with_default("reasoning_content"), with_default("thinking_blocks"),
       with_default("provider_specific_fields"), with_default("tool_calls")}));
  Delta delta;
  delta.content = VELMORAN_TRY(optional_text(record, "content"));
  delta.reasoning_content = VELMORAN_TRY(optional_text(record, "reasoning_content"));
  delta.thinking_blocks = VELMORAN_TRY(optional_whole(record, "thinking_blocks"));
  delta.provider_specific_fields = VELMORAN_TRY(optional_whole(record, "provider_specific_fields"));
  delta.tool_calls = VELMORAN_TRY(record.optional(
      "tool_calls", [](const Json& calls) { return json::read_sequence(calls, &read_tool_call); }));
  return delta;
}

Result<Choice> read_choice(const Json& value) {
  auto record = VELMORAN_TRY(RecordReader::open(
      value, "OpenAiStreamChoice", {with_default("delta"), with_default("finish_reason")}));
  Choice choice;
  // A choice without a delta still counts through an empty Delta, so a chunk carrying only
  // finish_reason is still applied.
  choice.delta = VELMORAN_TRY(present_or(record, "delta", Delta{}, &read_delta));
  choice.finish_reason = VELMORAN_TRY(optional_text(record, "finish_reason"));
  return choice;
}

Result<std::uint64_t> read_count(const Json& value) {
  return json::read<std::uint64_t>(value);
}

// Details present without cached_tokens give 0, so WireUsage.cached_tokens is then set rather than
// absent.
Result<std::uint64_t> read_cached_tokens(const Json& value) {
  auto record = VELMORAN_TRY(
      RecordReader::open(value, "OpenAiPromptTokensDetails", {with_default("cached_tokens")}));
  return present_or(record, "cached_tokens", std::uint64_t{0}, &read_count);
}

Result<WireUsage> read_usage(const Json& value) {
  auto record = VELMORAN_TRY(
      RecordReader::open(value, "OpenAiUsage",
                         {with_default("prompt_tokens"), with_default("completion_tokens"),
                          with_default("prompt_tokens_details")}));
  WireUsage usage;
  // Missing counts read as 0 instead of failing the chunk.
  usage.prompt_tokens =
      VELMORAN_TRY(present_or(record, "prompt_tokens", std::uint64_t{0}, &read_count));
  usage.completion_tokens =
      VELMORAN_TRY(present_or(record, "completion_tokens", std::uint64_t{0}, &read_count));
  usage.cached_tokens = VELMORAN_TRY(record.optional("prompt_tokens_details", &read_cached_tokens));
  return usage;
}

Result<Chunk> read_chunk(const Json& value) {
  auto record = VELMORAN_TRY(RecordReader::open(value, "OpenAiStreamChunk",
                                                {with_default("choices"), with_default("usage")}));
  Chunk chunk;
  // Missing choices become an empty list, which openai_decode_chunk handles as a usage-only or
  // error payload.
  chunk.choices =
      VELMORAN_TRY(present_or(record, "choices", std::vector<Choice>{}, [](const Json& choices) {
        return json::read_sequence(choices, &read_choice);
      }));
  chunk.usage = VELMORAN_TRY(record.optional("usage", &read_usage));
  return chunk;
}

// The error a payload without choices reports, as text; nothing when it is
// not an object with an "error" member.
std::optional<std::string> stream_error_of(const Json& payload) {
  // Examples: {"error":"overloaded"} gives "overloaded", {"error":{"message":"x"}} gives "x", and
  // {"error":{"code":5}} gives the compact JSON of the object.
  if (!payload.is_object()) return std::nullopt;
  const auto error = payload.find("error");
  // Some servers put "error": null into ordinary chunks; that reports nothing.
  if (error == payload.end() || error->is_null()) return std::nullopt;
  if (error->is_string()) return error->get<std::string>();
  if (error->is_object()) {
    const auto message = error->find("message");
    if (message != error->end() && message->is_string()) return message->get<std::string>();
  }
  return json::to_compact(*error);
}

StopReason stop_reason_of(const std::string& finish_reason) {
  if (finish_reason == "stop") return StopReason::Kind::EndTurn;
  if (finish_reason == "tool_calls") return StopReason::Kind::ToolUse;
  if (finish_reason == "length") return StopReason::Kind::MaxTokens;
  if (finish_reason == "content_filter") return StopReason::Kind::ContentFilter;
  // Any other reason is kept as text instead of being rejected.
  return StopReason::other(finish_reason);
}

// One element of a thinking-block list, converted; nothing when it does not
// convert or is a kind of block this engine does not keep.
std::optional<ContentBlock> thinking_block_of(const Json& element, std::string& reasoning) {
  auto block = json::TaggedRecord::open(element, "OpenAiThinkingBlock");
  if (!block) return std::nullopt;
  if (block->tag() == "thinking") {
    auto fields = block->fields("Thinking", {with_default("thinking"), with_default("signature")});
    if (!fields) return std::nullopt;
    auto thinking = fields->value_or<std::string>("thinking", "");
    auto signature = fields->optional<std::string>("signature");
    if (!thinking || !signature) return std::nullopt;
    // Without a signature the server cannot check a replayed block, so an
    // unsigned block is worth nothing; its text, if any, was streamed already.
    if (!signature->has_value() || (*signature)->empty()) return std::nullopt;
    // A server that streams the thinking as reasoning_content and closes it
    // with one signed block either repeats the text or sends only the
    // signature; either way the thinking must come out exactly once.
    std::string claimed = std::exchange(reasoning, std::string());
    // Example: reasoning "abc" streamed earlier, then a block with empty thinking and signature
    // "s", gives ThinkingBlock("abc","s"). A block whose own text is "abc" keeps that text. In
    // both cases the state's reasoning is cleared, so openai_finish adds no unsigned copy.
    std::string text = thinking->empty() ? std::move(claimed) : std::move(*thinking);
    return ThinkingBlock{std::move(text), std::move(**signature)};
  }
  if (block->tag() == "redacted_thinking") {
    auto fields = block->fields("RedactedThinking", {with_default("data")});
    if (!fields) return std::nullopt;
    auto data = fields->value_or<std::string>("data", "");
    // A redacted block with no data carries nothing to replay, so it is dropped.
    if (!data || data->empty()) return std::nullopt;
    return RedactedThinkingBlock{std::move(*data)};
  }
  return std::nullopt;
}

void take_thinking_blocks(OpenAiStreamState& state, const Delta& delta) {
  const Json* source = nullptr;
  // A top-level thinking_blocks wins; the nested copy in provider_specific_fields is looked at
  // only when the top-level field is absent.
  if (delta.thinking_blocks) {
    source = &*delta.thinking_blocks;
  } else if (delta.provider_specific_fields && delta.provider_specific_fields->is_object()) {
    const auto nested = delta.provider_specific_fields->find("thinking_blocks");
    if (nested != delta.provider_specific_fields->end()) source = &*nested;
  }
  // A source that is not an array is ignored rather than failing the chunk.
  if (source == nullptr || !source->is_array()) return;
  for (const Json& element : *source) {
    if (auto block = thinking_block_of(element, state.reasoning)) {
      state.blocks.push_back(std::move(*block));
    }
  }
}

void take_tool_call(OpenAiStreamState& state, ToolCallDelta& fragment) {
  // The first fragment for an index creates an empty entry. Example: arguments "{\"a\"" then ":1}"
  // for index 0 build "{\"a\":1}". Names are concatenated the same way, while a later id replaces
  // an earlier one.
  PartialToolCall& entry = state.tool_calls[fragment.index];
  if (fragment.id) entry.id = std::move(*fragment.id);
  if (fragment.function) {
    if (fragment.function->name) entry.name += *fragment.function->name;
    if (fragment.function->arguments) entry.arguments += *fragment.function->arguments;
  }
}

// A later usage record replaces an earlier one. Example: prompt 100 with 30 cached gives input 70
// and cache_read 30. Cached above prompt clamps input to 0.
void apply_usage(OpenAiStreamState& state, const WireUsage& usage) {
  const std::uint64_t cached = usage.cached_tokens.value_or(0);
  Usage converted;
  converted.input_tokens = usage.prompt_tokens > cached ? usage.prompt_tokens - cached : 0;
  converted.output_tokens = usage.completion_tokens;
  converted.cache_creation_tokens = 0;
  converted.cache_read_tokens = cached;
  state.usage = converted;
}

}  // namespace

// Returns true only for the done marker. A payload that fails to parse or read returns false and
// leaves the state unchanged.
bool openai_decode_chunk(OpenAiStreamState& state, std::string_view data,
                         const Sender<StreamEvent>& events) {
  if (data == kOpenAiDoneMarker) {
    state.done = true;
    return true;
  }
  auto payload = json::parse_keeping_duplicates(data);
  if (!payload) return false;
  auto chunk = read_chunk(*payload);
  if (!chunk) return false;

  // Applied before the choices check, because the usage record usually comes in a chunk whose
  // choices are empty.
  if (chunk->usage) apply_usage(state, *chunk->usage);
  if (chunk->choices.empty()) {
    // Only the first error reported is kept.
    if (!state.stream_error) state.stream_error = stream_error_of(*payload);
    return false;
  }

  // Servers that send several choices were asked for one; the first is the answer.
  Choice& choice = chunk->choices.front();
  if (choice.finish_reason) state.stop_reason = stop_reason_of(*choice.finish_reason);
  Delta& delta = choice.delta;
  if (delta.reasoning_content && !delta.reasoning_content->empty()) {
    // Appended to the state before the move below, which empties the delta's string.
    state.reasoning += *delta.reasoning_content;
    events.send(ThinkingDelta{std::move(*delta.reasoning_content)});
  }
  // Runs after this chunk's reasoning is added, so a signed block with empty text can claim
  // reasoning from the same chunk.
  take_thinking_blocks(state, delta);
  if (delta.content && !delta.content->empty()) {
    state.text += *delta.content;
    events.send(TextDelta{std::move(*delta.content)});
  }
  if (delta.tool_calls) {
    for (ToolCallDelta& fragment : *delta.tool_calls)
      take_tool_call(state, fragment);
  }
  return false;
}

// Entries without a name are dropped. A missing id gets the generated prefix plus a fresh UUID,
// and blank arguments become kEmptyToolArguments.
std::optional<ContentBlock> finish_tool_call(PartialToolCall entry) {
  if (entry.name.empty()) return std::nullopt;
  if (entry.id.empty()) {
    entry.id = std::string(kGeneratedToolCallIdPrefix) + Uuid::new_v4().to_simple();
  }
  if (trim_white_space(entry.arguments).empty()) entry.arguments = kEmptyToolArguments;
  return ToolUseBlock{std::move(entry.id), std::move(entry.name), std::move(entry.arguments),
                      std::nullopt};
}

Result<LlmResponse> openai_finish(OpenAiStreamState state) {
  // Without a stop reason the stream must have reached the done marker with no recorded error. A
  // done stream with no error and no stop reason still succeeds. Once a stop reason is set,
  // neither done nor the error is checked.
  if (!state.stop_reason) {
    if (!state.done) return EngineError::incomplete_response(std::string(kOpenAiStreamEnded));
    if (state.stream_error) {
      return EngineError::incomplete_response(
          fill_placeholders(kOpenAiStreamError, {*state.stream_error}));
    }
  }
  LlmResponse response;
  response.content = std::move(state.blocks);
  // Reasoning that no signed block claimed is kept as an unsigned thinking block after the signed
  // ones.
  if (!state.reasoning.empty()) {
    response.content.emplace_back(ThinkingBlock{std::move(state.reasoning), std::nullopt});
  }
  if (!state.text.empty()) response.content.emplace_back(TextBlock{std::move(state.text)});
  for (auto& [index, entry] : state.tool_calls) {
    if (auto block = finish_tool_call(std::move(entry))) {
      response.content.push_back(std::move(*block));
    }
  }
  response.usage = state.usage;
  response.stop_reason = std::move(state.stop_reason);
  return response;
}

Result<LlmResponse> decode_openai_stream(const BodyChunkSource& next_chunk,
                                         const Sender<StreamEvent>& events) {
  OpenAiStreamState state;
  // An error from read_sse_stream is returned as is, and the partial state is discarded.
  VELMORAN_TRY(read_sse_stream(next_chunk, [&](std::string_view payload) -> Result<bool> {
    // Inverted, so the callback yields false only after the done marker.
    return !openai_decode_chunk(state, payload, events);
  }));
  return openai_finish(std::move(state));
}

}  // namespace velmoran::llm
