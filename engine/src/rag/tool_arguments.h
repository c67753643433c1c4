// Reading the memory tools' arguments into their records.
//
// Every failure becomes `Parse` "failed to parse arguments: " and the JSON
// reader's message, so the model sees what was wrong with its call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/base/json.h"
#include "velmoran/base/result.h"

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

// The id as the tools show it ("#" is part of the fixed texts).
std::string id_text(std::int64_t id);

}  // namespace velmoran::rag
