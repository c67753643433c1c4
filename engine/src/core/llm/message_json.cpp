/*
 * Converts messages, content blocks and token usage to and from JSON values and text. Each content
 * block becomes an object whose "type" field holds the tag for its variant index, plus that kind's
 * own fields. Reading opens the tagged record, maps the tag back to an index and reads the
 * matching fields. Optional data round-trips by being left out: a signature is written only when
 * present and is_error only when true, and reading restores nullopt or false. Usage is read
 * through a ValueReader specialisation, so the generic json::read can handle an optional Usage.
 */
#include "velmoran/llm/message_json.h"

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmoran::llm {

namespace {

using json::Json;

// Names passed to RecordReader and TaggedRecord to label the record being opened.
constexpr std::string_view kMessageRecord = "Message";
constexpr std::string_view kUsageRecord = "Usage";
constexpr std::string_view kContentBlockRecord = "ContentBlock";

// Names in the enumerations' declaration order: a name's position is its
// enumerator or variant index.
constexpr std::array<std::string_view, 4> kRoleNames{"system", "user", "assistant", "tool"};
// Must list the same tags in the same order as block_tag in message.cpp, because writing goes
// through that function while reading uses this array.
constexpr std::array<std::string_view, 6> kBlockTags{"text",  "thinking", "redacted_thinking",
                                                     "image", "tool_use", "tool_result"};

constexpr std::string_view kType = "type";
constexpr std::string_view kSignature = "signature";
constexpr std::string_view kIsError = "is_error";

// An absent signature writes no key at all rather than a null, and reading it back through
// record.optional gives nullopt.
void put_signature(Json& object, const std::optional<std::string>& signature) {
  if (signature) object[kSignature] = *signature;
}

Json block_object(std::string_view tag) {
  Json object = Json::object();
  object[kType] = tag;
  return object;
}

// input_tokens and output_tokens are required; the two cache counts may be missing and are then
// read as 0.
Result<Usage> read_usage_record(const Json& value) {
  auto record = VELMORAN_TRY(json::RecordReader::open(
      value, kUsageRecord,
      {"input_tokens", "output_tokens", json::with_default("cache_creation_tokens"),
       json::with_default("cache_read_tokens")}));
  Usage usage;
  usage.input_tokens = VELMORAN_TRY(record.required<std::uint64_t>("input_tokens"));
  usage.output_tokens = VELMORAN_TRY(record.required<std::uint64_t>("output_tokens"));
  usage.cache_creation_tokens =
      VELMORAN_TRY(record.value_or<std::uint64_t>("cache_creation_tokens", 0));
  usage.cache_read_tokens = VELMORAN_TRY(record.value_or<std::uint64_t>("cache_read_tokens", 0));
  return usage;
}

}  // namespace

json::Json content_block_to_value(const ContentBlock& block) {
  // The "type" tag comes from the variant index, and the visit below adds only the fields of the
  // alternative that is held.
  Json object = block_object(block_tag(block));
  std::visit(
      [&object](const auto& fields) {
        using Block = std::decay_t<decltype(fields)>;
        if constexpr (std::is_same_v<Block, TextBlock>) {
          object["text"] = fields.text;
        } else if constexpr (std::is_same_v<Block, ThinkingBlock>) {
          object["thinking"] = fields.thinking;
          put_signature(object, fields.signature);
        } else if constexpr (std::is_same_v<Block, RedactedThinkingBlock>) {
          object["data"] = fields.data;
        } else if constexpr (std::is_same_v<Block, ImageBlock>) {
          object["data"] = fields.data;
          object["mime_type"] = fields.mime_type;
        } else if constexpr (std::is_same_v<Block, ToolUseBlock>) {
          object["id"] = fields.id;
          object["name"] = fields.name;
          // Kept as the model's text: it may not even be valid JSON, and the
          // tool that runs it reports that, not the store.
          object["arguments"] = fields.arguments;
          put_signature(object, fields.signature);
        } else {
          // A new ContentBlock alternative will not compile here until it gets its own branch.
          static_assert(std::is_same_v<Block, ToolResultBlock>);
          object["tool_call_id"] = fields.tool_call_id;
          object["tool_name"] = fields.tool_name;
          object["content"] = fields.content;
          // False is left out, which matches the reader's default of false.
          if (fields.is_error) object[kIsError] = true;
        }
      },
      block);
  return object;
}

json::Json message_to_value(const Message& message) {
  Json content = Json::array();
  for (const auto& block : message.content)
    content.push_back(content_block_to_value(block));
  Json object = Json::object();
  // role_name and kRoleNames spell the roles the same way, so this string reads back through
  // role_from_value.
  object["role"] = role_name(message.role);
  object["content"] = std::move(content);
  return object;
}

std::string message_to_json(const Message& message) {
  return json::to_compact(message_to_value(message));
}

json::Json usage_to_value(const Usage& usage) {
  Json object = Json::object();
  object["input_tokens"] = usage.input_tokens;
  object["output_tokens"] = usage.output_tokens;
  // All four counts are always written, even when they are zero.
  object["cache_creation_tokens"] = usage.cache_creation_tokens;
  object["cache_read_tokens"] = usage.cache_read_tokens;
  return object;
}

Result<Role> role_from_value(const json::Json& value) {
  // The position in kRoleNames becomes the enumerator, so Role must keep the order system, user,
  // assistant, tool.
  const std::size_t index = VELMORAN_TRY(json::read_enum(value, kRoleNames));
  return static_cast<Role>(index);
}

Result<ContentBlock> content_block_from_value(const json::Json& value) {
  auto block = VELMORAN_TRY(json::TaggedRecord::open(value, kContentBlockRecord, kType));
  // Gives the position of the "type" value within kBlockTags, and that position selects the case
  // below; "image", for example, gives 3.
  const std::size_t variant = VELMORAN_TRY(block.variant(kBlockTags));
  switch (variant) {
    case 0: {
      auto record = VELMORAN_TRY(block.fields("Text", {"text"}));
      return ContentBlock(TextBlock{VELMORAN_TRY(record.required<std::string>("text"))});
    }
    case 1: {
      auto record =
          VELMORAN_TRY(block.fields("Thinking", {"thinking", json::with_default(kSignature)}));
      ThinkingBlock thinking;
      thinking.thinking = VELMORAN_TRY(record.required<std::string>("thinking"));
      // A missing signature reads as nullopt.
      thinking.signature = VELMORAN_TRY(record.optional<std::string>(kSignature));
      return ContentBlock(std::move(thinking));
    }
    case 2: {
      auto record = VELMORAN_TRY(block.fields("RedactedThinking", {"data"}));
      return ContentBlock(
          RedactedThinkingBlock{VELMORAN_TRY(record.required<std::string>("data"))});
    }
    case 3: {
      auto record = VELMORAN_TRY(block.fields("Image", {"data", "mime_type"}));
      ImageBlock image;
      image.data = VELMORAN_TRY(record.required<std::string>("data"));
      image.mime_type = VELMORAN_TRY(record.required<std::string>("mime_type"));
      return ContentBlock(std::move(image));
    }
    case 4: {
      auto record = VELMORAN_TRY(
          block.fields("ToolUse", {"id", "name", "arguments", json::with_default(kSignature)}));
      ToolUseBlock use;
      use.id = VELMORAN_TRY(record.required<std::string>("id"));
      use.name = VELMORAN_TRY(record.required<std::string>("name"));
      // Read back as the same raw string it was stored as; its contents are not parsed as JSON.
      use.arguments = VELMORAN_TRY(record.required<std::string>("arguments"));
      use.signature = VELMORAN_TRY(record.optional<std::string>(kSignature));
      return ContentBlock(std::move(use));
    }
    case 5: {
      auto record = VELMORAN_TRY(block.fields(
          "ToolResult", {"tool_call_id", "tool_name", "content", json::with_default(kIsError)}));
      ToolResultBlock result;
      result.tool_call_id = VELMORAN_TRY(record.required<std::string>("tool_call_id"));
      result.tool_name = VELMORAN_TRY(record.required<std::string>("tool_name"));
      result.content = VELMORAN_TRY(record.required<std::string>("content"));
      result.is_error = VELMORAN_TRY(record.value_or<bool>(kIsError, false));
      return ContentBlock(std::move(result));
    }
    default:
      break;
  }
  // variant() only yields positions of kBlockTags.
  return EngineError::internal("content block tag out of range");
}

Result<std::vector<ContentBlock>> content_blocks_from_value(const json::Json& value) {
  // Each element of the sequence is parsed with content_block_from_value.
  return json::read_sequence(value, &content_block_from_value);
}

Result<Message> message_from_value(const json::Json& value) {
  auto record = VELMORAN_TRY(json::RecordReader::open(value, kMessageRecord, {"role", "content"}));
  Message message;
  message.role = VELMORAN_TRY(record.required("role", &role_from_value));
  // The role is read before the content, so when both are wrong the role error is the one
  // reported.
  message.content = VELMORAN_TRY(record.required("content", &content_blocks_from_value));
  return message;
}

Result<Message> message_from_json(std::string_view text) {
  // Parses the text first, then converts the resulting value with message_from_value.
  return json::read_text(text, &message_from_value);
}

Result<std::optional<Usage>> usage_from_value(const json::Json& value) {
  // Resolves to the ValueReader<llm::Usage> specialisation below, which hands the work to
  // read_usage_record.
  return json::read<std::optional<Usage>>(value);
}

}  // namespace velmoran::llm

namespace velmoran::json {

// Placed in the json namespace so that generic readers find it; it only forwards to the record
// reader above.
Result<llm::Usage> ValueReader<llm::Usage>::read(const Json& value) {
  return llm::read_usage_record(value);
}

}  // namespace velmoran::json
