/*
 * Implements the remember, edit_memory and forget tools over a shared LongTermMemory, and
 * registers them together with the search tool. Each execute parses its JSON arguments, embeds any
 * new text, and stops if the turn has been cancelled. It then runs the store call on the blocking
 * pool, joins it, and turns the result into a short reply for the model. When no embedding is
 * available, the note is stored without a vector and can be found only by keyword until one is
 * added.
 */
#include "velmoran/rag/memory_tools.h"

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "velmoran/base/blocking_pool.h"
#include "velmoran/rag/tool_arguments.h"
#include "velmoran/tools/fixed_text.h"

namespace velmoran::rag {

namespace {

using json::Json;
using tools::fill_placeholders;
using tools::ToolKind;
using tools::ToolTraits;

// A cancelled turn drops the call; its result would be discarded anyway, so
// nothing is stored for an answer the model will never read.
EngineError call_cancelled() {
  // This is the same cancellation error that the search tool returns, converted to EngineError on
  // return.
  return TaskJoinError{TaskJoinError::Kind::Cancelled};
}

std::string max_note_chars_text() {
  return std::to_string(kMaxNoteChars);
}

// The span borrows the optional's storage; each lambda builds it from its own moved copy, so the
// span stays valid for the whole store call.
std::optional<std::span<const float>> as_span(const std::optional<Embedding>& vector) {
  if (!vector) return std::nullopt;
  return std::span<const float>(*vector);
}

}  // namespace

// --- remember ---------------------------------------------------------------

tools::ToolDefinition RememberTool::definition() const {
  Json properties = Json::object();
  properties["content"] = schema_property(
      "string", fill_placeholders(kRememberContentDescription, {max_note_chars_text()}));
  return tools::make_tool_definition(std::string(kRememberToolName),
                                     std::string(kRememberDescription),
                                     schema_object(std::move(properties), {"content"}));
}

Result<std::string> RememberTool::execute(std::string_view arguments,
                                          const tools::ToolContext& ctx) const {
  RememberArgs args = VELMORAN_TRY(read_remember_args(arguments));
  // Length is checked before embedding, so an over-long note costs no embedding call.
  VELMORAN_TRY(check_note_length(args.content));
  std::optional<Embedding> vector = embed_one(*memory_, args.content, ctx.cancel_token);
  // Checked after embedding and before the write, so a cancelled turn stores nothing.
  if (ctx.cancel_token.is_cancelled()) return call_cancelled();
  const auto record =
      VELMORAN_TRY(spawn_blocking([store = memory_->store(), content = std::move(args.content),
                                   vector = std::move(vector)] {
                     return store->insert_memory(content, as_span(vector));
                   }).join());
  return fill_placeholders(kRemembered, {id_text(record.id)});
}

ToolTraits RememberTool::traits() const {
  return ToolTraits{false, false, ToolKind::Think};
}

// --- edit_memory ------------------------------------------------------------

tools::ToolDefinition EditMemoryTool::definition() const {
  Json properties = Json::object();
  properties["id"] = schema_property("integer", std::string(kEditIdDescription));
  properties["content"] = schema_property(
      "string", fill_placeholders(kEditContentDescription, {max_note_chars_text()}));
  return tools::make_tool_definition(std::string(kEditMemoryToolName),
                                     std::string(kEditMemoryDescription),
                                     schema_object(std::move(properties), {"id", "content"}));
}

Result<std::string> EditMemoryTool::execute(std::string_view arguments,
                                            const tools::ToolContext& ctx) const {
  EditMemoryArgs args = VELMORAN_TRY(read_edit_memory_args(arguments));
  VELMORAN_TRY(check_note_length(args.content));
  // Before the new text is embedded: a note the back-fill gave up on becomes
  // eligible again, whether or not the id exists.
  memory_->unskip(args.id);
  std::optional<Embedding> vector = embed_one(*memory_, args.content, ctx.cancel_token);
  if (ctx.cancel_token.is_cancelled()) return call_cancelled();
  const auto record =
      VELMORAN_TRY(spawn_blocking([store = memory_->store(), id = args.id,
                                   content = std::move(args.content), vector = std::move(vector)] {
                     return store->update_memory(id, content, as_span(vector));
                   }).join());
  // An empty optional from the store means no note had the id, and the reply says nothing was
  // edited.
  return fill_placeholders(record ? kUpdated : kNothingToEdit, {id_text(args.id)});
}

ToolTraits EditMemoryTool::traits() const {
  return ToolTraits{false, false, ToolKind::Edit};
}

// --- forget -----------------------------------------------------------------

tools::ToolDefinition ForgetTool::definition() const {
  Json properties = Json::object();
  properties["id"] = schema_property("integer", std::string(kForgetIdDescription));
  return tools::make_tool_definition(std::string(kForgetToolName), std::string(kForgetDescription),
                                     schema_object(std::move(properties), {"id"}));
}

Result<std::string> ForgetTool::execute(std::string_view arguments,
                                        const tools::ToolContext& ctx) const {
  const ForgetArgs args = VELMORAN_TRY(read_forget_args(arguments));
  // No embedding is needed here, so cancellation is checked once, just before the delete.
  if (ctx.cancel_token.is_cancelled()) return call_cancelled();
  const bool deleted = VELMORAN_TRY(spawn_blocking([store = memory_->store(), id = args.id] {
                                      return store->delete_memory(id);
                                    }).join());
  return fill_placeholders(deleted ? kForgot : kNothingToForget, {id_text(args.id)});
}

ToolTraits ForgetTool::traits() const {
  return ToolTraits{false, false, ToolKind::Delete};
}

// --- registration -----------------------------------------------------------

void register_memory_tools(tools::ToolRegistry& registry,
                           const std::shared_ptr<LongTermMemory>& memory) {
  registry.register_tool(std::make_shared<RememberTool>(memory));
  registry.register_tool(std::make_shared<SearchMemoryTool>(memory));
  registry.register_tool(std::make_shared<EditMemoryTool>(memory));
  registry.register_tool(std::make_shared<ForgetTool>(memory));
}

}  // namespace velmoran::rag
