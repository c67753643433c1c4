/*
 * Parses Gemini's streamed answer into one LlmResponse. Each server-sent event payload is read as
 * a GeminiResponse record, and gemini_decode_chunk folds it into a GeminiStreamState. While
 * folding, it forwards text as TextDelta events and collects text, tool calls, usage and the stop
 * reason. decode_gemini_stream drives read_sse_stream over the body chunks and then calls
 * gemini_finish. gemini_finish builds the response, or fails when no finish reason ever arrived.
 * The record readers name the fields each record reads and which of them may be absent.
 */
#include "velmoran/llm/gemini_stream.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/llm/text_encoding.h"
#include "velmoran/base/json_record.h"
#include "velmoran/base/utf8.h"
#include "velmoran/base/uuid.h"

namespace velmoran::llm {
namespace {

using json::Json;
using json::RecordReader;
using json::with_default;

// --- Reading the records ----------------------------------------------------

Result<GeminiFunctionCall> read_function_call(const Json& value) {
  // id may be absent, while name and args must be present. An absent id is filled later by
  // tool_use_of.
  auto record =
      VELMORAN_TRY(RecordReader::open(value, "GeminiFunctionCall", {"id", "name", "args"}));
  GeminiFunctionCall call;
  call.id = VELMORAN_TRY(record.optional<std::string>("id"));
  call.name = VELMORAN_TRY(record.required<std::string>("name"));
  call.args = VELMORAN_TRY(record.required<Json>("args"));
  return call;
}

Result<GeminiFunctionResponse> read_function_response(const Json& value) {
  auto record =
      VELMORAN_TRY(RecordReader::open(value, "GeminiFunctionResponse", {"id", "name", "response"}));
  GeminiFunctionResponse response;
  response.id = VELMORAN_TRY(record.optional<std::string>("id"));
  response.name = VELMORAN_TRY(record.required<std::string>("name"));
  response.response = VELMORAN_TRY(record.required<Json>("response"));
  return response;
}

Result<GeminiInlineData> read_inline_data(const Json& value) {
  auto record = VELMORAN_TRY(RecordReader::open(value, "GeminiInlineData", {"mimeType", "data"}));
  GeminiInlineData data;
  data.mime_type = VELMORAN_TRY(record.required<std::string>("mimeType"));
  data.data = VELMORAN_TRY(record.required<std::string>("data"));
  return data;
}

Result<GeminiPart> read_part(const Json& value) {
  auto record = VELMORAN_TRY(RecordReader::open(
      value, "GeminiPart",
      {"text", "functionCall", "functionResponse", "inlineData", "thoughtSignature"}));
  GeminiPart part;
  part.text = VELMORAN_TRY(record.optional<std::string>("text"));
  part.function_call = VELMORAN_TRY(record.optional("functionCall", read_function_call));
  part.function_response =
      VELMORAN_TRY(record.optional("functionResponse", read_function_response));
  part.inline_data = VELMORAN_TRY(record.optional("inlineData", read_inline_data));
  part.thought_signature = VELMORAN_TRY(record.optional<std::string>("thoughtSignature"));
  return part;
}

Result<GeminiContent> read_content(const Json& value) {
  auto record = VELMORAN_TRY(
      RecordReader::open(value, "GeminiContent", {with_default("role"), with_default("parts")}));
  GeminiContent content;
  content.role = VELMORAN_TRY(record.value_or<std::string>("role", std::string()));
  if (const Json* parts = record.find("parts")) {
    content.parts = VELMORAN_TRY(json::read_sequence(*parts, read_part));
  }
  return content;
}

Result<GeminiCandidate> read_candidate(const Json& value) {
  auto record = VELMORAN_TRY(
      RecordReader::open(value, "GeminiCandidate", {with_default("content"), "finishReason"}));
  GeminiCandidate candidate;
  if (const Json* content = record.find("content")) {
    candidate.content = VELMORAN_TRY(read_content(*content));
  }
  candidate.finish_reason = VELMORAN_TRY(record.optional<std::string>("finishReason"));
  return candidate;
}

Result<GeminiUsageMetadata> read_usage_metadata(const Json& value) {
  auto record = VELMORAN_TRY(
      RecordReader::open(value, "GeminiUsageMetadata",
                         {with_default("promptTokenCount"), with_default("candidatesTokenCount"),
                          with_default("cachedContentTokenCount")}));
  GeminiUsageMetadata metadata;
  // Missing counts read as 0.
  metadata.prompt_token_count = VELMORAN_TRY(record.value_or<std::uint64_t>("promptTokenCount", 0));
  metadata.candidates_token_count =
      VELMORAN_TRY(record.value_or<std::uint64_t>("candidatesTokenCount", 0));
  metadata.cached_content_token_count =
      VELMORAN_TRY(record.value_or<std::uint64_t>("cachedContentTokenCount", 0));
  return metadata;
}

Result<GeminiResponse> read_response(const Json& value) {
  auto record =
      VELMORAN_TRY(RecordReader::open(value, "GeminiResponse", {"candidates", "usageMetadata"}));
  GeminiResponse response;
  // candidates is required, so a payload without it fails here, and gemini_decode_chunk then skips
  // that payload.
  response.candidates = VELMORAN_TRY(record.required("candidates", [](const Json& candidates) {
    return json::read_sequence(candidates, read_candidate);
  }));
  response.usage_metadata = VELMORAN_TRY(record.optional("usageMetadata", read_usage_metadata));
  return response;
}

// --- Decoding ---------------------------------------------------------------

ToolUseBlock tool_use_of(GeminiFunctionCall call, std::optional<std::string> signature) {
  // A generated id is the prefix followed by a new random UUID in its to_simple form.
  ToolUseBlock block;
  // Only a missing id is replaced: an empty one is what the server said.
  block.id = call.id ? std::move(*call.id)
                     : std::string(kGeminiGeneratedCallIdPrefix) + Uuid::new_v4().to_simple();
  block.name = std::move(call.name);
  // The args object is stored as compact JSON text; on replay, model_content parses it back
  // through parse_tool_arguments.
  block.arguments = json::to_compact(call.args);
  block.signature = std::move(signature);
  return block;
}

}  // namespace

Result<GeminiResponse> read_gemini_response(std::string_view payload) {
  return json::read_text(payload, read_response);
}

// Comparisons are exact and case-sensitive. A finish reason matching none of the listed values is
// kept, lowercased, as an other reason.
StopReason gemini_stop_reason(std::string_view finish_reason) {
  if (finish_reason == kGeminiFinishStop) return StopReason::Kind::EndTurn;
  if (finish_reason == kGeminiFinishMaxTokens) return StopReason::Kind::MaxTokens;
  if (std::find(std::begin(kGeminiContentFilterReasons), std::end(kGeminiContentFilterReasons),
                finish_reason) != std::end(kGeminiContentFilterReasons)) {
    return StopReason::Kind::ContentFilter;
  }
  return StopReason::other(to_lower_unicode(finish_reason));
}

Usage gemini_usage(const GeminiUsageMetadata& metadata) {
  // Example: a prompt count of 1000 with 300 cached gives 700 input tokens and 300 cache-read
  // tokens. If cached tokens reach or exceed the prompt count, input is 0 rather than wrapping
  // round.
  Usage usage;
  // The prompt count includes the cached tokens, which are reported apart.
  usage.input_tokens = metadata.prompt_token_count > metadata.cached_content_token_count
                           ? metadata.prompt_token_count - metadata.cached_content_token_count
                           : 0;
  usage.output_tokens = metadata.candidates_token_count;
  // The usage metadata carries no cache-creation count, so none is reported.
  usage.cache_creation_tokens = 0;
  usage.cache_read_tokens = metadata.cached_content_token_count;
  return usage;
}

void gemini_decode_chunk(GeminiStreamState& state, std::string_view payload,
                         const Sender<StreamEvent>& events) {
  // The response is a local copy, so its text, calls and signatures can be moved out below.
  auto response = read_gemini_response(payload);
  // A payload that is not an answer record (a keep-alive, "[DONE]" from a
  // proxy, a record of a newer API version) carries nothing we could use.
  if (!response) return;
  // Each payload that has usage replaces the previous usage, so the last reported counts win.
  if (response->usage_metadata) state.usage = gemini_usage(*response->usage_metadata);
  // The request asks for one candidate; further ones are not the answer.
  if (response->candidates.empty()) return;
  GeminiCandidate& candidate = response->candidates.front();
  // A later finishReason overwrites an earlier one.
  if (candidate.finish_reason) state.stop_reason = gemini_stop_reason(*candidate.finish_reason);
  for (GeminiPart& part : candidate.content.parts) {
    // Empty text sends no event. The result of send is ignored, so a closed receiver does not stop
    // text from accumulating.
    if (part.text && !part.text->empty()) {
      state.text += *part.text;
      (void)events.send(TextDelta{std::move(*part.text)});
    }
    if (part.function_call) {
      // The thought signature is taken from the same part as the call, so each ToolUseBlock keeps
      // the signature sent with it.
      state.tool_uses.emplace_back(
          tool_use_of(std::move(*part.function_call), std::move(part.thought_signature)));
    }
  }
}

Result<LlmResponse> gemini_finish(GeminiStreamState state) {
  // A stream that ended without any finishReason fails with kGeminiStreamIncomplete, even if it
  // carried text or calls.
  if (!state.stop_reason)
    return EngineError::incomplete_response(std::string(kGeminiStreamIncomplete));
  LlmResponse response;
  // The text from all chunks becomes one leading TextBlock, followed by the tool uses in arrival
  // order; the extra slot is for that text.
  response.content.reserve(state.tool_uses.size() + 1);
  if (!state.text.empty()) response.content.emplace_back(TextBlock{std::move(state.text)});
  for (ContentBlock& block : state.tool_uses)
    response.content.push_back(std::move(block));
  response.usage = state.usage;
  response.stop_reason = std::move(state.stop_reason);
  return response;
}

Result<LlmResponse> decode_gemini_stream(const BodyChunkSource& next_chunk,
                                         const Sender<StreamEvent>& events) {
  GeminiStreamState state;
  // The handler never reports a failure, because gemini_decode_chunk drops payloads it cannot
  // read. Only an error from read_sse_stream itself ends the call early, and the collected state
  // is then discarded.
  VELMORAN_TRY(read_sse_stream(next_chunk, [&](std::string_view payload) -> Result<bool> {
    gemini_decode_chunk(state, payload, events);
    return true;
  }));
  return gemini_finish(std::move(state));
}

}  // namespace velmoran::llm
