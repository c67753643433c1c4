/*
 * Decodes the Anthropic streaming answer. Each server-sent event payload is parsed into a typed
 * event by its tag and fed to AnthropicStreamDecoder. The decoder keeps one accumulator per
 * content block index, forwards text and thinking deltas to the event sender as they arrive, and
 * records usage and the stop reason. finish turns the accumulators into an LlmResponse once
 * message_stop has been seen. Unknown tags decode to Other and are skipped, so new event, block or
 * delta kinds do not fail an answer.
 */
#include "velmoran/llm/anthropic_stream.h"

#include <array>
#include <span>
#include <utility>

#include "velmoran/base/json.h"
#include "velmoran/base/json_record.h"
#include "velmoran/base/utf8.h"

namespace velmoran::llm {
namespace {

using json::Json;
using json::RecordReader;
using json::TaggedRecord;
using json::with_default;

// Combines lambdas into one visitor for std::visit.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// Each table's order is the case order of the switch that reads it, so moving or inserting a tag
// requires renumbering those cases.
constexpr std::array<std::string_view, 6> kEventTags{"message_start",       "content_block_start",
                                                     "content_block_delta", "message_delta",
                                                     "message_stop",        "error"};
constexpr std::array<std::string_view, 4> kBlockTags{"text", "thinking", "redacted_thinking",
                                                     "tool_use"};
constexpr std::array<std::string_view, 4> kDeltaTags{"text_delta", "thinking_delta",
                                                     "signature_delta", "input_json_delta"};

// `pattern` with its "{}" replaced by `value`. Built by appending: GCC 12's
// optimiser reports a false overlap (-Wrestrict) for std::string::replace here.
std::string fill_in(std::string_view pattern, std::string_view value) {
  // Only the first {} is replaced.
  const std::size_t at = pattern.find("{}");
  std::string text(pattern.substr(0, at));
  text += value;
  text += pattern.substr(at + 2);
  return text;
}

// The tag's position among `tags`, or tags.size() for a tag this client does
// not know: unknown kinds are no failure, they decode to `Other`.
std::size_t tag_position(const TaggedRecord& record, std::span<const std::string_view> tags) {
  std::size_t position = 0;
  while (position < tags.size() && tags[position] != record.tag())
    ++position;
  return position;
}

Result<AnthropicStartUsage> read_start_usage(const Json& value) {
  // Each count is optional and reads as 0 when absent, so a start event with partial usage still
  // decodes.
  auto record = VELMORAN_TRY(RecordReader::open(
      value, "AnthropicStartUsage",
      {with_default("input_tokens"), with_default("output_tokens"),
       with_default("cache_creation_input_tokens"), with_default("cache_read_input_tokens")}));
  AnthropicStartUsage usage;
  usage.input_tokens = VELMORAN_TRY(record.value_or<std::uint64_t>("input_tokens", 0));
  usage.output_tokens = VELMORAN_TRY(record.value_or<std::uint64_t>("output_tokens", 0));
  usage.cache_creation_input_tokens =
      VELMORAN_TRY(record.value_or<std::uint64_t>("cache_creation_input_tokens", 0));
  usage.cache_read_input_tokens =
      VELMORAN_TRY(record.value_or<std::uint64_t>("cache_read_input_tokens", 0));
  return usage;
}

Result<AnthropicStreamMessage> read_stream_message(const Json& value) {
  auto record =
      VELMORAN_TRY(RecordReader::open(value, "AnthropicStreamMessage", {with_default("usage")}));
  AnthropicStreamMessage message;
  // A missing usage means no counts; a null one is read (and refused) as a record.
  if (const Json* usage = record.find("usage"))
    message.usage = VELMORAN_TRY(read_start_usage(*usage));
  return message;
}

Result<AnthropicStreamContentBlock> read_content_block(const Json& value) {
  auto block = VELMORAN_TRY(TaggedRecord::open(value, "AnthropicStreamContentBlock"));
  // Text and thinking starts carry nothing needed here; their content comes in later deltas.
  switch (tag_position(block, kBlockTags)) {
    case 0:
      return AnthropicStreamContentBlock{AnthropicStreamContentBlock::Text{}};
    case 1:
      return AnthropicStreamContentBlock{AnthropicStreamContentBlock::Thinking{}};
    case 2: {
      auto fields = VELMORAN_TRY(block.fields("RedactedThinking", {"data"}));
      auto data = VELMORAN_TRY(fields.required<std::string>("data"));
      return AnthropicStreamContentBlock{
          AnthropicStreamContentBlock::RedactedThinking{std::move(data)}};
    }
    // A tool_use start brings only id and name; the input arrives piecewise as input_json_delta
    // pieces.
    case 3: {
      auto fields = VELMORAN_TRY(block.fields("ToolUse", {"id", "name"}));
      auto id = VELMORAN_TRY(fields.required<std::string>("id"));
      auto name = VELMORAN_TRY(fields.required<std::string>("name"));
      return AnthropicStreamContentBlock{
          AnthropicStreamContentBlock::ToolUse{std::move(id), std::move(name)}};
    }
    default:
      return AnthropicStreamContentBlock{AnthropicStreamContentBlock::Other{}};
  }
}

// One required text field of a delta variant.
Result<std::string> read_delta_text(const TaggedRecord& delta, std::string_view variant,
                                    const char* field) {
  auto fields = VELMORAN_TRY(delta.fields(variant, {field}));
  return fields.required<std::string>(field);
}

Result<AnthropicStreamDelta> read_delta(const Json& value) {
  auto delta = VELMORAN_TRY(TaggedRecord::open(value, "AnthropicStreamDelta"));
  // A known delta kind lacking its text field fails the whole event, which feed then ignores.
  switch (tag_position(delta, kDeltaTags)) {
    case 0: {
      auto text = VELMORAN_TRY(read_delta_text(delta, "Text", "text"));
      return AnthropicStreamDelta{AnthropicStreamDelta::Text{std::move(text)}};
    }
    case 1: {
      auto thinking = VELMORAN_TRY(read_delta_text(delta, "Thinking", "thinking"));
      return AnthropicStreamDelta{AnthropicStreamDelta::Thinking{std::move(thinking)}};
    }
    case 2: {
      auto signature = VELMORAN_TRY(read_delta_text(delta, "Signature", "signature"));
      return AnthropicStreamDelta{AnthropicStreamDelta::Signature{std::move(signature)}};
    }
    case 3: {
      auto partial = VELMORAN_TRY(read_delta_text(delta, "InputJson", "partial_json"));
      return AnthropicStreamDelta{AnthropicStreamDelta::InputJson{std::move(partial)}};
    }
    default:
      return AnthropicStreamDelta{AnthropicStreamDelta::Other{}};
  }
}

Result<AnthropicMessageDeltaFields> read_message_delta_fields(const Json& value) {
  // stop_reason may be absent, and then feed keeps any reason it saw before.
  auto record =
      VELMORAN_TRY(RecordReader::open(value, "AnthropicMessageDeltaFields", {"stop_reason"}));
  auto stop_reason = VELMORAN_TRY(record.optional<std::string>("stop_reason"));
  return AnthropicMessageDeltaFields{std::move(stop_reason)};
}

Result<AnthropicDeltaUsage> read_delta_usage(const Json& value) {
  // output_tokens is optional; when it is absent, the count from message_start stays.
  auto record = VELMORAN_TRY(RecordReader::open(value, "AnthropicDeltaUsage", {"output_tokens"}));
  auto output_tokens = VELMORAN_TRY(record.optional<std::uint64_t>("output_tokens"));
  return AnthropicDeltaUsage{output_tokens};
}

Result<AnthropicStreamError> read_stream_error(const Json& value) {
  // The message is optional; feed substitutes kUnknownStreamingError when it is missing.
  auto record = VELMORAN_TRY(RecordReader::open(value, "AnthropicStreamError", {"message"}));
  auto message = VELMORAN_TRY(record.optional<std::string>("message"));
  return AnthropicStreamError{std::move(message)};
}

Result<AnthropicStreamEvent> read_event(const Json& value) {
  using Event = AnthropicStreamEvent;
  auto event = VELMORAN_TRY(TaggedRecord::open(value, "AnthropicStreamEvent"));
  switch (tag_position(event, kEventTags)) {
    case 0: {
      auto fields = VELMORAN_TRY(event.fields("MessageStart", {"message"}));
      auto message = VELMORAN_TRY(fields.required("message", read_stream_message));
      return Event{Event::MessageStart{message}};
    }
    case 1: {
      auto fields = VELMORAN_TRY(event.fields("ContentBlockStart", {"index", "content_block"}));
      auto index = VELMORAN_TRY(fields.required<std::uint64_t>("index"));
      auto block = VELMORAN_TRY(fields.required("content_block", read_content_block));
      return Event{Event::ContentBlockStart{index, std::move(block)}};
    }
    case 2: {
      auto fields = VELMORAN_TRY(event.fields("ContentBlockDelta", {"index", "delta"}));
      auto index = VELMORAN_TRY(fields.required<std::uint64_t>("index"));
      auto delta = VELMORAN_TRY(fields.required("delta", read_delta));
      return Event{Event::ContentBlockDelta{index, std::move(delta)}};
    }
    case 3: {
      // The delta is required, but usage may be missing as a whole.
      auto fields = VELMORAN_TRY(event.fields("MessageDelta", {"delta", "usage"}));
      auto delta = VELMORAN_TRY(fields.required("delta", read_message_delta_fields));
      auto usage = VELMORAN_TRY(fields.optional("usage", read_delta_usage));
      return Event{Event::MessageDelta{std::move(delta), usage}};
    }
    case 4:
      return Event{Event::MessageStop{}};
    case 5: {
      auto fields = VELMORAN_TRY(event.fields("Error", {"error"}));
      auto error = VELMORAN_TRY(fields.required("error", read_stream_error));
      return Event{Event::Error{std::move(error)}};
    }
    default:
      return Event{Event::Other{}};
  }
}

}  // namespace

Result<AnthropicStreamEvent> parse_anthropic_stream_event(std::string_view payload) {
  // Repeated keys must survive parsing so that the record reader can refuse them.
  const Json value = VELMORAN_TRY(json::parse_keeping_duplicates(payload));
  return read_event(value);
}

// Both running out of max_tokens and an exceeded context window count as MaxTokens; an unknown
// reason is kept as text in an other stop reason.
StopReason map_anthropic_stop_reason(std::string_view reason) {
  if (reason == "end_turn") return StopReason::Kind::EndTurn;
  if (reason == "tool_use") return StopReason::Kind::ToolUse;
  if (reason == "max_tokens" || reason == "model_context_window_exceeded") {
    return StopReason::Kind::MaxTokens;
  }
  if (reason == "refusal") return StopReason::Kind::ContentFilter;
  if (reason == "pause_turn") return StopReason::Kind::PauseTurn;
  return StopReason::other(std::string(reason));
}

AnthropicStreamDecoder::AnthropicStreamDecoder(Sender<StreamEvent> events)
    : events_(std::move(events)) {}

// Returns true to keep reading and false once message_stop has arrived; an error event becomes an
// API error. Empty payloads and [DONE] are skipped.
Result<bool> AnthropicStreamDecoder::feed(std::string_view payload) {
  if (payload.empty() || payload == "[DONE]") return true;
  auto event = parse_anthropic_stream_event(payload);
  // A payload that is no event is not worth failing a whole answer for.
  if (!event.has_value()) return true;

  using Event = AnthropicStreamEvent;
  return std::visit(Overloaded{
                        [&](Event::MessageStart& start) -> Result<bool> {
                          // message_start replaces all four counts; a later message_delta
                          // overwrites output_tokens rather than adding to it.
                          usage_ = start.message.usage;
                          return true;
                        },
                        [&](Event::ContentBlockStart& start) -> Result<bool> {
                          start_block(start.index, std::move(start.content_block));
                          return true;
                        },
                        [&](Event::ContentBlockDelta& delta) -> Result<bool> {
                          apply_delta(delta.index, std::move(delta.delta));
                          return true;
                        },
                        [&](Event::MessageDelta& delta) -> Result<bool> {
                          if (delta.delta.stop_reason)
                            stop_reason_ = std::move(delta.delta.stop_reason);
                          if (delta.usage && delta.usage->output_tokens) {
                            usage_.output_tokens = *delta.usage->output_tokens;
                          }
                          return true;
                        },
                        [&](Event::MessageStop&) -> Result<bool> {
                          // Returning false ends reading, and the flag tells finish that the
                          // answer is complete.
                          message_stop_seen_ = true;
                          return false;
                        },
                        [&](Event::Error& error) -> Result<bool> {
                          const std::string_view message =
                              error.error.message ? std::string_view(*error.error.message)
                                                  : kUnknownStreamingError;
                          // The error text goes in place of the {} in kAnthropicStreamingError.
                          return EngineError::api(fill_in(kAnthropicStreamingError, message));
                        },
                        [&](Event::Other&) -> Result<bool> { return true; },
                    },
                    event->value);
}

// Each content block kind gets its own accumulator: redacted thinking holds its whole data from
// the start, and a tool call begins with empty input JSON.
void AnthropicStreamDecoder::start_block(std::uint64_t index, AnthropicStreamContentBlock block) {
  using Block = AnthropicStreamContentBlock;
  // A second start at an index replaces the first block whole.
  blocks_.insert_or_assign(
      index,
      std::visit(
          Overloaded{
              [](Block::Text&) -> BlockAccumulator { return TextAccumulator{}; },
              [](Block::Thinking&) -> BlockAccumulator { return ThinkingAccumulator{}; },
              [](Block::RedactedThinking& redacted) -> BlockAccumulator {
                return RedactedThinkingAccumulator{std::move(redacted.data)};
              },
              [](Block::ToolUse& use) -> BlockAccumulator {
                return ToolUseAccumulator{std::move(use.id), std::move(use.name), std::string()};
              },
              [](Block::Other&) -> BlockAccumulator { return OtherAccumulator{}; },
          },
          block.value));
}

void AnthropicStreamDecoder::apply_delta(std::uint64_t index, AnthropicStreamDelta delta) {
  auto found = blocks_.find(index);
  // A delta for a block that never started has nowhere to go.
  if (found == blocks_.end()) return;
  BlockAccumulator& block = found->second;
  using Delta = AnthropicStreamDelta;
  // A delta lands only in an accumulator of the matching kind, so text for a tool_use block is
  // dropped. Text is appended before it is moved into the event, and the send's result is
  // discarded, so decoding goes on whatever it reports.
  if (auto* text = std::get_if<Delta::Text>(&delta.value)) {
    if (auto* target = std::get_if<TextAccumulator>(&block)) {
      target->text += text->text;
      (void)events_.send(TextDelta{std::move(text->text)});
    }
  } else if (auto* thinking = std::get_if<Delta::Thinking>(&delta.value)) {
    if (auto* target = std::get_if<ThinkingAccumulator>(&block)) {
      target->thinking += thinking->thinking;
      (void)events_.send(ThinkingDelta{std::move(thinking->thinking)});
    }
  } else if (auto* signature = std::get_if<Delta::Signature>(&delta.value)) {
    // Signature pieces go to the thinking block without being forwarded as events.
    if (auto* target = std::get_if<ThinkingAccumulator>(&block)) {
      target->signature += signature->signature;
    }
  } else if (auto* input = std::get_if<Delta::InputJson>(&delta.value)) {
    if (auto* target = std::get_if<ToolUseAccumulator>(&block)) {
      target->input_json += input->partial_json;
    }
  }
}

Result<LlmResponse> AnthropicStreamDecoder::finish() {
  // Without message_stop the answer is reported incomplete, even if blocks arrived.
  if (!message_stop_seen_) {
    return EngineError::incomplete_response(std::string(kAnthropicStreamIncomplete));
  }
  LlmResponse response;
  response.content.reserve(blocks_.size());
  // The accumulators are moved from here, and blocks_ is cleared afterwards.
  for (auto& [index, block] : blocks_) {
    std::visit(
        Overloaded{
            [&](TextAccumulator& text) {
              // Empty text blocks are left out of the answer.
              if (!text.text.empty())
                response.content.emplace_back(TextBlock{std::move(text.text)});
            },
            [&](ThinkingAccumulator& thinking) {
              // Thinking with neither text nor signature is dropped; an empty signature becomes
              // nullopt, which the request builder will not send back.
              if (thinking.thinking.empty() && thinking.signature.empty()) return;
              std::optional<std::string> signature;
              if (!thinking.signature.empty()) signature = std::move(thinking.signature);
              response.content.emplace_back(
                  ThinkingBlock{std::move(thinking.thinking), std::move(signature)});
            },
            [&](RedactedThinkingAccumulator& redacted) {
              response.content.emplace_back(RedactedThinkingBlock{std::move(redacted.data)});
            },
            [&](ToolUseAccumulator& use) {
              // A call whose input never arrived stands for a call without arguments.
              std::string arguments = trim_white_space(use.input_json).empty()
                                          ? std::string("{}")
                                          : std::move(use.input_json);
              // Input of only white space also becomes {}; any other text is passed on unchecked,
              // and tool_input later replaces non-object JSON with {}.
              response.content.emplace_back(ToolUseBlock{std::move(use.id), std::move(use.name),
                                                         std::move(arguments), std::nullopt});
            },
            [](OtherAccumulator&) {},
        },
        block);
  }
  blocks_.clear();
  // The counts come from message_start, with output_tokens possibly overwritten by message_delta.
  response.usage = Usage{usage_.input_tokens, usage_.output_tokens,
                         usage_.cache_creation_input_tokens, usage_.cache_read_input_tokens};
  // stop_reason is set only when a message_delta supplied one.
  if (stop_reason_) response.stop_reason = map_anthropic_stop_reason(*stop_reason_);
  return response;
}

Result<LlmResponse> decode_anthropic_stream(const BodyChunkSource& next_chunk,
                                            Sender<StreamEvent> events) {
  // An error returned by read_sse_stream ends decoding here, before finish runs.
  AnthropicStreamDecoder decoder(std::move(events));
  // Both ends finish the same way: after message_stop the answer is built, and
  // a body that ended without one makes `finish` report the incomplete answer.
  [[maybe_unused]] const SseStreamEnd end = VELMORAN_TRY(read_sse_stream(
      next_chunk, [&decoder](std::string_view payload) { return decoder.feed(payload); }));
  return decoder.finish();
}

}  // namespace velmoran::llm
