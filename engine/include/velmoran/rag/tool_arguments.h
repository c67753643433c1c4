// Reading the memory tools' arguments into their records, and the few rules
// every set of memory tools follows alike (the note length, the result
// count, how a note's id and date are written). The agent's own memory tools
// and the application's shared-memory tools both read their calls here, so a
// call the one set accepts the other accepts too.
//
// Every reading failure becomes `Parse` "failed to parse arguments: " and the
// JSON reader's message, so the model sees what was wrong with its call:
// malformed JSON or trailing text, a value of the wrong type, "missing field
// `{}`", "duplicate field `{}`", or kExpectedNonEmptyText for a blank text.
// Keys that are not fields are skipped; an array of the fields' values in
// order is read as well.
//
// Threading: pure functions, any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/base/json.h"
#include "velmoran/base/result.h"
#include "velmoran/base/time.h"

namespace velmoran::rag {

struct RememberArgs {
  std::string content;
};

struct EditMemoryArgs {
  std::int64_t id = 0;
  std::string content;
};

struct ForgetArgs {
  std::int64_t id = 0;
};

struct SearchMemoryArgs {
  std::string query;
  std::optional<std::uint64_t> top_k;
};

// A JSON string trimmed of Unicode white space at both ends; nothing left
// fails with kExpectedNonEmptyText.
Result<std::string> read_non_empty_text(const json::Json& value);

Result<RememberArgs> read_remember_args(std::string_view arguments);
Result<EditMemoryArgs> read_edit_memory_args(std::string_view arguments);
Result<ForgetArgs> read_forget_args(std::string_view arguments);
Result<SearchMemoryArgs> read_search_memory_args(std::string_view arguments);

// The note is longer than kMaxNoteChars characters: `ToolExecution`
// kNoteTooLong; otherwise success.
Result<void> check_note_length(std::string_view content);

// The number of results of a search: a given `top_k` bounded to 1 ..
// kMaxSearchResults (0 counts as 1), else `memory_default` as it is (the
// user's own setting is not bounded).
std::uint64_t search_result_count(std::optional<std::uint64_t> top_k, std::uint64_t memory_default);

// The id as the tools show it ("#" is part of the fixed texts).
std::string id_text(std::int64_t id);

// A note's creation date as the tools show it: "%Y-%m-%d" in UTC.
std::string date_text(Timestamp instant);

// The JSON Schema pieces the memory tools describe their arguments with: one
// property of `type`, and an object of `properties` with the `required`
// names in order.
json::Json schema_property(std::string_view type, std::string description);
json::Json schema_object(json::Json properties, std::initializer_list<std::string_view> required);
// The "top_k" property of a search: an integer from 1 to kMaxSearchResults.
json::Json schema_result_count(std::string description);

}  // namespace velmoran::rag
