// The shared-memory tools: four engine tools through which every agent with
// shared memory switched on keeps notes in the one memory all agents of the
// application share (AppState's `shared_memory`: keyword-only, no embedder).
//
//   remember_shared       saves a note: kSavedShared with its id
//   search_shared_memory  finds notes by their words, best first
//   edit_shared_memory    replaces a note's text (id and date stay)
//   forget_shared         deletes a note for every agent
//
// A shared note is always written "shared #" and its id, so the model never
// takes it for a note of its own memory. The arguments are read exactly as
// the agent's own memory tools read theirs (velmoran/rag/tool_arguments.h),
// and the note length, the result count bounds and the traits are theirs too.
// Failures reach the model as "Error: " and the error's display text:
//   Parse            rag::kFailedToParseArguments with the reader's message
//                    (rag::kExpectedNonEmptyText for a blank text)
//   ToolExecution    rag::kNoteTooLong for more than rag::kMaxNoteChars
//                    characters after trimming
//   InvalidArgument  kNoSharedNote for an id no note has (edit and forget)
//   Database         the store's failure, rolled back
//   TaskJoin         the store job ended without a result
// Checks come before any database work, so a refused call reads nothing.
//
// The embedded start gets the tools from `shared_memory_tools` once per
// engine it builds; the profile's flag is read at that moment, so a switch
// takes effect when the profile's connections restart.
//
// Threading: the tools and the source are immutable and may be used from any
// thread at once. `execute` blocks: each store operation is one job on the
// blocking pool, serialised with every other use of the shared store by the
// store's own mutex. A call abandoned while its job runs leaves the job to
// finish; its change stays.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "velmoran/app/connection/engine_handle.h"
#include "velmoran/app/state/profile_runtime.h"
#include "velmoran/rag/long_term_memory.h"
#include "velmoran/tools/tool.h"

namespace velmoran::app {

inline constexpr std::string_view kRememberSharedToolName = "remember_shared";
inline constexpr std::string_view kSearchSharedMemoryToolName = "search_shared_memory";
inline constexpr std::string_view kEditSharedMemoryToolName = "edit_shared_memory";
inline constexpr std::string_view kForgetSharedToolName = "forget_shared";

inline constexpr std::string_view kRememberSharedDescription =
    "Save a note to the memory shared with the user's other agents, so any of them can find it "
    "later with `search_shared_memory`. Use it for facts that matter beyond your own work: "
    "project decisions, how environments and services are set up, conventions, people and "
    "contacts. Keep things that only concern you, and anything the user wouldn't want other "
    "agents to see, in your own memory with `remember`. Write one self-contained note per call, "
    "in plain prose, with enough context to make sense to an agent that wasn't in this "
    "conversation.";
inline constexpr std::string_view kSearchSharedMemoryDescription =
    "Search the memory shared with the user's other agents (notes saved with `remember_shared`, "
    "by you or another agent). Your own memory is searched separately, with `search_memory`. Use "
    "it when the user refers to something another agent may know, or when a shared fact or "
    "decision would change your answer. Returns the most relevant notes with their id and date. "
    "Search is keyword-based: use the distinctive words the note is likely to contain.";
inline constexpr std::string_view kEditSharedMemoryDescription =
    "Replace the text of a shared note (`shared #id` in `search_shared_memory` results), keeping "
    "its id and date. Use it when a shared fact has changed or was wrong. Other agents see the "
    "new text.";
inline constexpr std::string_view kForgetSharedDescription =
    "Delete a shared note (`shared #id` in `search_shared_memory` results) for every agent. Use "
    "it when the user asks to forget it or it's no longer true and not worth correcting.";

// Parameter descriptions; "{}" is rag::kMaxNoteChars, or the default and the
// largest result count.
inline constexpr std::string_view kSharedContentDescription =
    "The note to share (max {} characters)";
inline constexpr std::string_view kSharedNewContentDescription =
    "The note's new text (max {} characters)";
inline constexpr std::string_view kSharedIdDescription = "The shared note's id";
inline constexpr std::string_view kSharedQueryDescription = "What to recall";
inline constexpr std::string_view kSharedTopKDescription =
    "Number of notes to return (default {}, max {})";

// Answers; "{}" is the note id.
inline constexpr std::string_view kSavedShared = "Saved to shared memory as shared #{}.";
inline constexpr std::string_view kUpdatedShared = "Updated shared #{}.";
inline constexpr std::string_view kDeletedShared = "Deleted shared #{}.";
inline constexpr std::string_view kNoSharedNote =
    "there's no shared #{}; search with search_shared_memory to find the note";
inline constexpr std::string_view kNoSharedMemories = "No relevant shared memories found.";
// Then one "\n[shared #<id>] <date>\n<text>\n" per hit.
inline constexpr std::string_view kFoundSharedHeader = "Found {} shared memory/memories:\n";

// What the four tools share: the one shared memory.
class SharedMemoryTool : public tools::Tool {
 public:
  explicit SharedMemoryTool(std::shared_ptr<rag::LongTermMemory> memory)
      : memory_(std::move(memory)) {}

 protected:
  std::shared_ptr<rag::LongTermMemory> memory_;
};

// Not read-only, no per-call approval, kind think.
class RememberSharedTool final : public SharedMemoryTool {
 public:
  using SharedMemoryTool::SharedMemoryTool;
  tools::ToolDefinition definition() const override;
  Result<std::string> execute(std::string_view arguments,
                              const tools::ToolContext& ctx) const override;
  tools::ToolTraits traits() const override;
};

// A keyword search over every shared note: top_k bounded to 1 .. 20, the
// memory's default (5) when not given. Read-only, kind search.
class SearchSharedMemoryTool final : public SharedMemoryTool {
 public:
  using SharedMemoryTool::SharedMemoryTool;
  tools::ToolDefinition definition() const override;
  Result<std::string> execute(std::string_view arguments,
                              const tools::ToolContext& ctx) const override;
  tools::ToolTraits traits() const override;
};

// Not read-only, no per-call approval, kind edit.
class EditSharedMemoryTool final : public SharedMemoryTool {
 public:
  using SharedMemoryTool::SharedMemoryTool;
  tools::ToolDefinition definition() const override;
  Result<std::string> execute(std::string_view arguments,
                              const tools::ToolContext& ctx) const override;
  tools::ToolTraits traits() const override;
};

// Not read-only, no per-call approval, kind delete.
class ForgetSharedTool final : public SharedMemoryTool {
 public:
  using SharedMemoryTool::SharedMemoryTool;
  tools::ToolDefinition definition() const override;
  Result<std::string> execute(std::string_view arguments,
                              const tools::ToolContext& ctx) const override;
  tools::ToolTraits traits() const override;
};

// The tool source of one profile: each call answers no tools while `memory`
// is null or `enabled` is off, else four new tools over `memory` in the
// order remember_shared, search_shared_memory, edit_shared_memory,
// forget_shared. Does no I/O.
SharedMemoryToolSource shared_memory_tools(std::shared_ptr<const std::atomic<bool>> enabled,
                                           std::shared_ptr<rag::LongTermMemory> memory);

// The source over the profile's own flag and its reference to the shared
// memory.
SharedMemoryToolSource shared_memory_tools(const ProfileRuntime& profile);

}  // namespace velmoran::app
