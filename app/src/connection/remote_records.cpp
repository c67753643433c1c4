/*
 * Decodes a remote server's REST JSON answers into engine and page records. Each public reader
 * opens a `RecordReader` with the record's name and its list of fields, where fields wrapped in
 * `with_default` may be absent. Typed values are pulled with `required` and `optional`, and nested
 * values go through the private readers passed as callbacks. Conversation metadata is handled
 * differently: it is handed to the store's own reader after a minimum-length check on its array
 * form.
 */
#include "connection/remote_records.h"

#include <array>
#include <utility>

#include "velmoran/llm/message_json.h"

namespace velmoran::app::remote {
namespace {

// A metadata array must name the session, its two times and, possibly as
// null, its model, provider and title.
constexpr std::size_t kMetaArrayMinimum = 6;
// Expected-shape text passed to `invalid_length` when a metadata array is too short.
constexpr std::string_view kMetaArrayExpected = "struct ConversationMeta with 11 elements";

// `read_enum` returns the index of the matching text in `config::kEffortTexts`. The cast relies on
// the `Effort` enumerators being in that table's order.
Result<config::Effort> read_effort(const json::Json& value) {
  const std::size_t index = VELMORAN_TRY(json::read_enum(value, config::kEffortTexts));
  return static_cast<config::Effort>(index);
}

// An absent "effort" leaves the provider at `Effort::Default`.
Result<RestProviderConfig> read_provider_config(const json::Json& value) {
  const auto record = VELMORAN_TRY(
      json::RecordReader::open(value, "RestProviderConfig", {json::with_default("effort")}));
  RestProviderConfig provider;
  if (const json::Json* effort = record.find("effort")) {
    provider.effort = VELMORAN_TRY(read_effort(*effort));
  }
  return provider;
}

// Both fields are required; "models" must decode as a list of strings.
Result<client::ProviderModels> read_provider_models(const json::Json& value) {
  const auto record =
      VELMORAN_TRY(json::RecordReader::open(value, "ProviderModels", {"default_model", "models"}));
  client::ProviderModels models;
  models.default_model = VELMORAN_TRY(record.required<std::string>("default_model"));
  models.models = VELMORAN_TRY(record.required<std::vector<std::string>>("models"));
  return models;
}

// Converts a nested "function" object directly into the tool summary the page shows.
Result<ToolSummaryDto> read_function_definition(const json::Json& value) {
  const auto record = VELMORAN_TRY(
      json::RecordReader::open(value, "RestFunctionDefinition", {"name", "description"}));
  ToolSummaryDto tool;
  tool.name = VELMORAN_TRY(record.required<std::string>("name"));
  tool.description = VELMORAN_TRY(record.required<std::string>("description"));
  return tool;
}

}  // namespace

// If "providers" is absent, `providers` stays an empty map.
Result<RestConfig> read_rest_config(const json::Json& value) {
  const auto record = VELMORAN_TRY(
      json::RecordReader::open(value, "RestConfig", {"work_dir", json::with_default("providers")}));
  RestConfig config;
  config.work_dir = VELMORAN_TRY(record.required<std::string>("work_dir"));
  if (const json::Json* providers = record.find("providers")) {
    config.providers = VELMORAN_TRY(json::read_map(*providers, &read_provider_config));
  }
  return config;
}

Result<McpStatusDto> read_mcp_status(const json::Json& value) {
  const auto record = VELMORAN_TRY(json::RecordReader::open(
      value, "RestMcpStatus", {"name", "transport", "connected", "tool_count", "error"}));
  McpStatusDto status;
  status.name = VELMORAN_TRY(record.required<std::string>("name"));
  status.transport = VELMORAN_TRY(record.required<std::string>("transport"));
  status.connected = VELMORAN_TRY(record.required<bool>("connected"));
  status.tool_count = VELMORAN_TRY(record.required<std::uint64_t>("tool_count"));
  // Read with `optional`, so null or absent leaves `error` empty.
  status.error = VELMORAN_TRY(record.optional<std::string>("error"));
  return status;
}

Result<ToolSummaryDto> read_tool(const json::Json& value) {
  const auto record = VELMORAN_TRY(json::RecordReader::open(value, "RestTool", {"function"}));
  // The tool's own fields are ignored; its summary is read entirely from the nested "function"
  // record.
  return record.required("function", &read_function_definition);
}

Result<client::ModelsInfo> read_models_info(const json::Json& value) {
  const auto record = VELMORAN_TRY(
      json::RecordReader::open(value, "ModelsInfo", {"default_provider", "providers"}));
  client::ModelsInfo info;
  info.default_provider = VELMORAN_TRY(record.required<std::string>("default_provider"));
  // "providers" is a JSON object mapping each provider name to its `ProviderModels`.
  info.providers = VELMORAN_TRY(record.required("providers", [](const json::Json& providers) {
    return json::read_map(providers, &read_provider_models);
  }));
  return info;
}

Result<store::ConversationMeta> read_conversation_meta(const json::Json& value) {
  // Only the array form is checked here; objects go straight to the store reader. For example, a
  // five-value array fails here and reports length 5.
  if (value.is_array() && value.size() < kMetaArrayMinimum) {
    return json::invalid_length(value.size(), kMetaArrayExpected);
  }
  return store::conversation_meta_from_value(value);
}

Result<store::Conversation> read_conversation(const json::Json& value) {
  const auto record =
      VELMORAN_TRY(json::RecordReader::open(value, "Conversation", {"meta", "messages"}));
  store::Conversation conversation;
  conversation.meta = VELMORAN_TRY(record.required("meta", &read_conversation_meta));
  // Messages are decoded by the `llm::Message` reader brought in by `message_json.h`.
  conversation.messages = VELMORAN_TRY(record.required<std::vector<llm::Message>>("messages"));
  return conversation;
}

}  // namespace velmoran::app::remote
