// Strict readers of a remote server's REST answers: the catalogues and the
// stored sessions, decoded into the engine's own records or the page's.
//
// Every record is read from an object (keys that are no field skipped, a
// field given twice refused) or from an array of its values in field order,
// which may leave off only the trailing values that have a default. Values
// must come from `json::parse_keeping_duplicates` (`decode_rest_body` does
// that). Failures are `JsonError`s naming what was wrong; the REST read turns
// any of them into one generic text, so these messages never reach the page.
//
// Threading: pure functions; any thread. Nothing here blocks.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "velmoran/app/dto/connection_records.h"
#include "velmoran/base/json.h"
#include "velmoran/base/json_record.h"
#include "velmoran/base/result.h"
#include "velmoran/client/models_info.h"
#include "velmoran/config/config.h"
#include "velmoran/store/conversation.h"

namespace velmoran::app::remote {

// One provider of GET /api/config; only its effort is read.
struct RestProviderConfig {
  config::Effort effort = config::Effort::Default;
};

// GET /api/config: the agent's work folder and its providers by name.
struct RestConfig {
  std::string work_dir;
  std::map<std::string, RestProviderConfig> providers;
};

// {"work_dir" (required), "providers" (absent: none)}; a provider's "effort"
// is one of the four names (also {"name": null}), "default" when absent,
// never null.
Result<RestConfig> read_rest_config(const json::Json& value);

// One element of GET /api/mcp-servers: "name", "transport", "connected",
// "tool_count" (an unsigned 64-bit integer), "error" (string; null or absent
// is none; the array form must still hold it).
Result<McpStatusDto> read_mcp_status(const json::Json& value);

// One element of GET /api/tools: the name and description of its required
// "function", both required strings.
Result<ToolSummaryDto> read_tool(const json::Json& value);

// GET /api/models: "default_provider" and "providers" (name to
// "default_model" and "models"), all required.
Result<client::ModelsInfo> read_models_info(const json::Json& value);

// One stored session's metadata as the store reads it, except that the array
// form must hold at least the values up to "title".
Result<store::ConversationMeta> read_conversation_meta(const json::Json& value);

// GET /api/sessions/{id}: "meta" and "messages", both required.
Result<store::Conversation> read_conversation(const json::Json& value);

// A whole answer read with `reader`: one JSON value with nothing but white
// space after it. Errors: the parser's and the reader's (`JsonError`).
template <class Reader>
Result<json::ReadType<Reader>> decode_rest_body(std::string_view body, Reader&& reader) {
  return json::read_text(body, std::forward<Reader>(reader));
}

}  // namespace velmoran::app::remote
