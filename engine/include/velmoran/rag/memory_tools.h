// The four memory tools through which the model keeps notes across sessions:
// remember (store a note), search_memory (find notes), edit_memory (replace a
// note's text) and forget (delete a note). Each holds a shared handle of the
// agent's `LongTermMemory`; a memory without an embedder still stores notes
// and finds them by keyword.
//
//   register_memory_tools(registry, memory);   // remember, search_memory, edit_memory, forget
//
// Results are the fixed texts below; a note id is shown as "#" and its
// decimal number and passed back as `id`. Failures reach the model as
// "Error: " and the error's display text:
//   Parse          kFailedToParseArguments with the JSON reader's message
//                  (bad JSON, a missing, repeated or mistyped field, a blank
//                  text: kExpectedNonEmptyText); nothing else happens
//   ToolExecution  kNoteTooLong for a note of more than kMaxNoteChars
//                  characters after trimming; nothing changes
//   Database       the store's failure, rolled back (memory_store.h)
//   TaskJoin       a store job ended without a result
// A failed embedding is no failure: the note is stored without a vector, and
// a search falls back to keywords.
//
// Threading: the tools are immutable and shared; any number of calls may run
// at once on one memory. `execute` blocks: it waits for the embedder and
// runs each store operation as a job on the blocking pool. The memory tools
// use nothing of the `ToolContext` but its cancellation token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "velmoran/rag/long_term_memory.h"
#include "velmoran/tools/registry.h"
#include "velmoran/tools/tool.h"

namespace velmoran::rag {

// The most characters (Unicode scalar values) a note may have.
inline constexpr std::size_t kMaxNoteChars = 4000;
// The most results a search_memory call may ask for.
inline constexpr std::uint64_t kMaxSearchResults = 20;

inline constexpr std::string_view kRememberToolName = "remember";
inline constexpr std::string_view kSearchMemoryToolName = "search_memory";
inline constexpr std::string_view kEditMemoryToolName = "edit_memory";
inline constexpr std::string_view kForgetToolName = "forget";

inline constexpr std::string_view kRememberDescription =
    "Save a fact, preference, decision, or piece of context to long-term memory so it can be "
    "recalled in future sessions with `search_memory`. Use it when the user asks you to remember "
    "something, or states something clearly worth keeping. Write one self-contained note per "
    "call, in plain prose, including enough context to make sense on its own.";
inline constexpr std::string_view kEditMemoryDescription =
    "Replace the content of an existing note in long-term memory by its id (the `#N` shown by "
    "`search_memory` or returned by `remember`). Use it when a stored fact or preference has "
    "changed rather than `forget`-ing it and `remember`-ing a new one. Search first if you don't "
    "know the id.";
inline constexpr std::string_view kForgetDescription =
    "Permanently delete a note from long-term memory by its id (the `#N` shown by "
    "`search_memory` or returned by `remember`). Use it when the user asks you to forget "
    "something or when a note is outdated and being replaced. Search first if you don't know the "
    "id.";
// Followed by kSemanticSearchSentence or kKeywordSearchSentence.
inline constexpr std::string_view kSearchMemoryDescription =
    "Search notes previously saved with `remember`. Use it when the user refers to something "
    "from an earlier session, asks what you remember, or when a stored preference or decision "
    "would change your answer. Returns the most relevant notes with their id and date. ";
inline constexpr std::string_view kSemanticSearchSentence =
    "Search is semantic: describe what you're looking for in natural language.";
inline constexpr std::string_view kKeywordSearchSentence =
    "Search is keyword-based: use the distinctive words the note is likely to contain.";

// Parameter descriptions; "{}" is kMaxNoteChars or kMaxSearchResults.
inline constexpr std::string_view kRememberContentDescription =
    "The note to remember (max {} characters)";
inline constexpr std::string_view kEditContentDescription =
    "The note's new content (max {} characters)";
inline constexpr std::string_view kEditIdDescription = "Id of the memory to edit";
inline constexpr std::string_view kForgetIdDescription = "Id of the memory to delete";
inline constexpr std::string_view kQueryDescription = "What to recall";
inline constexpr std::string_view kTopKDescription =
    "Number of notes to return (default from config, max {})";

// Failures.
inline constexpr std::string_view kFailedToParseArguments = "failed to parse arguments: {}";
inline constexpr std::string_view kExpectedNonEmptyText =
    "expected non-empty text, got an empty string";
inline constexpr std::string_view kNoteTooLong =
    "note is longer than {} characters; split it into smaller notes";

// Results; "{}" is the note id.
inline constexpr std::string_view kRemembered = "Remembered as memory #{}.";
inline constexpr std::string_view kUpdated = "Updated memory #{}.";
inline constexpr std::string_view kNothingToEdit = "No memory #{} exists; nothing to edit.";
inline constexpr std::string_view kForgot = "Forgot memory #{}.";
inline constexpr std::string_view kNothingToForget = "No memory #{} exists; nothing to forget.";

// search_memory's texts.
inline constexpr std::string_view kFoundHeader = "Found {} memory/memories:";
inline constexpr std::string_view kSemanticUnavailable =
    "Semantic search is unavailable right now, so this was a keyword search; a note worded "
    "differently may not show up.";
inline constexpr std::string_view kNotesNotIndexed =
    "{} note(s) aren't in the semantic index yet and were searched by keyword only.";
inline constexpr std::string_view kMemoryEmpty =
    "Long-term memory is empty; nothing has been remembered yet.";
inline constexpr std::string_view kNoRelevantMemories = "No relevant memories found.";
inline constexpr std::string_view kNoRelevantMemoriesWithNotice =
    "No relevant memories found. ({})";

// What the four memory tools share: the agent's memory, shared with the
// other memory tools and with running calls.
class MemoryTool : public tools::Tool {
 public:
  explicit MemoryTool(std::shared_ptr<LongTermMemory> memory) : memory_(std::move(memory)) {}

 protected:
  std::shared_ptr<LongTermMemory> memory_;
};

// Stores a note: answers kRemembered with the new id.
class RememberTool final : public MemoryTool {
 public:
  using MemoryTool::MemoryTool;
  tools::ToolDefinition definition() const override;
  Result<std::string> execute(std::string_view arguments,
                              const tools::ToolContext& ctx) const override;
  // Not read-only, no per-call approval, kind think.
  tools::ToolTraits traits() const override;
};

// Finds notes: a hybrid search (keywords over notes without a vector, vector
// similarity over the others, keyword hits first) when the memory has an
// embedder that embeds the query, else a keyword search over every note.
class SearchMemoryTool final : public MemoryTool {
 public:
  using MemoryTool::MemoryTool;
  // The description ends with the semantic or the keyword sentence,
  // depending only on whether the memory has an embedder.
  tools::ToolDefinition definition() const override;
  Result<std::string> execute(std::string_view arguments,
                              const tools::ToolContext& ctx) const override;
  // Read-only, no per-call approval, kind search.
  tools::ToolTraits traits() const override;
};

// Replaces a note's text (id and creation time stay), dropping the note from
// the skip set first: kUpdated, or kNothingToEdit for an unknown id.
class EditMemoryTool final : public MemoryTool {
 public:
  using MemoryTool::MemoryTool;
  tools::ToolDefinition definition() const override;
  Result<std::string> execute(std::string_view arguments,
                              const tools::ToolContext& ctx) const override;
  // Not read-only, no per-call approval, kind edit.
  tools::ToolTraits traits() const override;
};

// Deletes a note with its index entry and vector: kForgot, or
// kNothingToForget for an unknown id. Embeds nothing.
class ForgetTool final : public MemoryTool {
 public:
  using MemoryTool::MemoryTool;
  tools::ToolDefinition definition() const override;
  Result<std::string> execute(std::string_view arguments,
                              const tools::ToolContext& ctx) const override;
  // Not read-only, no per-call approval, kind delete.
  tools::ToolTraits traits() const override;
};

// Registers the four tools, each with a share of `memory`, in the order
// remember, search_memory, edit_memory, forget. Belongs to the engine
// builder, before the registry is shared.
void register_memory_tools(tools::ToolRegistry& registry,
                           const std::shared_ptr<LongTermMemory>& memory);

}  // namespace velmoran::rag
