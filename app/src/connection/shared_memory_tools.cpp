/*
 * Exposes a shared long-term memory as four agent tools: save a note, keyword search, edit a note
 * by id and delete a note by id. Each execute parses its JSON arguments and checks note length
 * where content is written. It then runs the store call on the blocking pool, joins it and turns
 * the outcome into a short text answer. Any failure in parsing, checking or the store returns
 * early through VELMORAN_TRY. shared_memory_tools builds the source that hands out the tool list,
 * built anew on each call.
 */
#include "velmoran/app/connection/shared_memory_tools.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmoran/base/blocking_pool.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/utf8.h"
#include "velmoran/rag/memory_tools.h"
#include "velmoran/rag/tool_arguments.h"

namespace velmoran::app {

namespace {

using json::Json;
using tools::ToolKind;
using tools::ToolTraits;

// The note size limit as text, for the schema descriptions.
std::string max_note_chars_text() {
  return std::to_string(rag::kMaxNoteChars);
}

// An unknown id is reported as an invalid argument rather than an internal failure.
EngineError no_shared_note(std::int64_t id) {
  return EngineError::invalid_argument(fill_placeholders(kNoSharedNote, {rag::id_text(id)}));
}

std::string hits_text(const std::vector<rag::MemoryHit>& hits) {
  // The header carries the hit count. Each hit then adds a block of an id line with its date,
  // followed by the trimmed content and a newline, so two hits give the header plus two such
  // blocks.
  std::string text = fill_placeholders(kFoundSharedHeader, {std::to_string(hits.size())});
  for (const rag::MemoryHit& hit : hits) {
    text += "\n[shared #";
    text += rag::id_text(hit.id);
    text += "] ";
    text += rag::date_text(hit.created_at);
    text += '\n';
    text += trim_white_space(hit.content);
    text += '\n';
  }
  return text;
}

}  // namespace

// --- remember_shared ----------------------------------------------------------

tools::ToolDefinition RememberSharedTool::definition() const {
  Json properties = Json::object();
  properties["content"] = rag::schema_property(
      "string", fill_placeholders(kSharedContentDescription, {max_note_chars_text()}));
  return tools::make_tool_definition(std::string(kRememberSharedToolName),
                                     std::string(kRememberSharedDescription),
                                     rag::schema_object(std::move(properties), {"content"}));
}

Result<std::string> RememberSharedTool::execute(std::string_view arguments,
                                                const tools::ToolContext&) const {
  // Argument parsing and the length check both happen before any work goes to the blocking pool.
  rag::RememberArgs args = VELMORAN_TRY(rag::read_remember_args(arguments));
  VELMORAN_TRY(rag::check_note_length(args.content));
  // The shared memory has no embedder: its notes never get a vector.
  const auto record =
      VELMORAN_TRY(spawn_blocking([store = memory_->store(), content = std::move(args.content)] {
                     return store->insert_memory(content, std::nullopt);
                   }).join());
  // The answer names the id the store gave the new note.
  return fill_placeholders(kSavedShared, {rag::id_text(record.id)});
}

ToolTraits RememberSharedTool::traits() const {
  return ToolTraits{false, false, ToolKind::Think};
}

// --- search_shared_memory -----------------------------------------------------

tools::ToolDefinition SearchSharedMemoryTool::definition() const {
  Json properties = Json::object();
  properties["query"] = rag::schema_property("string", std::string(kSharedQueryDescription));
  // The description states both the memory's configured default count and the upper bound
  // rag::kMaxSearchResults.
  properties["top_k"] = rag::schema_result_count(fill_placeholders(
      kSharedTopKDescription,
      {std::to_string(memory_->top_k()), std::to_string(rag::kMaxSearchResults)}));
  return tools::make_tool_definition(std::string(kSearchSharedMemoryToolName),
                                     std::string(kSearchSharedMemoryDescription),
                                     rag::schema_object(std::move(properties), {"query"}));
}

Result<std::string> SearchSharedMemoryTool::execute(std::string_view arguments,
                                                    const tools::ToolContext&) const {
  rag::SearchMemoryArgs args = VELMORAN_TRY(rag::read_search_memory_args(arguments));
  // The requested top_k is resolved against the memory's configured default.
  const std::uint64_t count = rag::search_result_count(args.top_k, memory_->top_k());
  // Keywords over every note: the store itself answers a query without any
  // word with no hits, before touching the database.
  const auto hits =
      VELMORAN_TRY(spawn_blocking([store = memory_->store(), query = std::move(args.query), count] {
                     return store->keyword_search(query, count, false);
                   }).join());
  // No hits gives a fixed message instead of an empty header.
  if (hits.empty()) return std::string(kNoSharedMemories);
  return hits_text(hits);
}

ToolTraits SearchSharedMemoryTool::traits() const {
  // Search is the only one of the four tools whose first trait flag is true.
  return ToolTraits{true, false, ToolKind::Search};
}

// --- edit_shared_memory -------------------------------------------------------

tools::ToolDefinition EditSharedMemoryTool::definition() const {
  Json properties = Json::object();
  properties["id"] = rag::schema_property("integer", std::string(kSharedIdDescription));
  properties["content"] = rag::schema_property(
      "string", fill_placeholders(kSharedNewContentDescription, {max_note_chars_text()}));
  return tools::make_tool_definition(std::string(kEditSharedMemoryToolName),
                                     std::string(kEditSharedMemoryDescription),
                                     rag::schema_object(std::move(properties), {"id", "content"}));
}

Result<std::string> EditSharedMemoryTool::execute(std::string_view arguments,
                                                  const tools::ToolContext&) const {
  rag::EditMemoryArgs args = VELMORAN_TRY(rag::read_edit_memory_args(arguments));
  VELMORAN_TRY(rag::check_note_length(args.content));
  const auto record = VELMORAN_TRY(
      spawn_blocking([store = memory_->store(), id = args.id, content = std::move(args.content)] {
        // std::nullopt again leaves the edited note without a vector.
        return store->update_memory(id, content, std::nullopt);
      }).join());
  // An empty result means no note had this id.
  if (!record) return no_shared_note(args.id);
  return fill_placeholders(kUpdatedShared, {rag::id_text(args.id)});
}

ToolTraits EditSharedMemoryTool::traits() const {
  return ToolTraits{false, false, ToolKind::Edit};
}

// --- forget_shared ------------------------------------------------------------

tools::ToolDefinition ForgetSharedTool::definition() const {
  Json properties = Json::object();
  properties["id"] = rag::schema_property("integer", std::string(kSharedIdDescription));
  return tools::make_tool_definition(std::string(kForgetSharedToolName),
                                     std::string(kForgetSharedDescription),
                                     rag::schema_object(std::move(properties), {"id"}));
}

Result<std::string> ForgetSharedTool::execute(std::string_view arguments,
                                              const tools::ToolContext&) const {
  const rag::ForgetArgs args = VELMORAN_TRY(rag::read_forget_args(arguments));
  const bool deleted = VELMORAN_TRY(spawn_blocking([store = memory_->store(), id = args.id] {
                                      return store->delete_memory(id);
                                    }).join());
  // delete_memory returns false when no note had this id.
  if (!deleted) return no_shared_note(args.id);
  return fill_placeholders(kDeletedShared, {rag::id_text(args.id)});
}

ToolTraits ForgetSharedTool::traits() const {
  return ToolTraits{false, false, ToolKind::Delete};
}

// --- the source ---------------------------------------------------------------

SharedMemoryToolSource shared_memory_tools(std::shared_ptr<const std::atomic<bool>> enabled,
                                           std::shared_ptr<rag::LongTermMemory> memory) {
  return [enabled = std::move(enabled),
          memory = std::move(memory)]() -> std::vector<std::shared_ptr<const tools::Tool>> {
    // The flag is read on every call, so turning shared memory on or off changes the tool list the
    // next time the source is asked, with no rebuild. A null memory always yields no tools.
    if (memory == nullptr || !enabled->load()) return {};
    // All four tools share the one memory object.
    return {std::make_shared<RememberSharedTool>(memory),
            std::make_shared<SearchSharedMemoryTool>(memory),
            std::make_shared<EditSharedMemoryTool>(memory),
            std::make_shared<ForgetSharedTool>(memory)};
  };
}

SharedMemoryToolSource shared_memory_tools(const ProfileRuntime& profile) {
  // Takes the profile's flag and memory pointers, so the source follows later changes to that same
  // flag.
  return shared_memory_tools(profile.shared_memory_enabled, profile.shared_memory);
}

}  // namespace velmoran::app
