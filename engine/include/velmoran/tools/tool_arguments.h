// Reading a built-in tool's argument text into its own record.
//
// Every built-in tool reads its arguments with the strict JSON reader's
// record rules (unknown keys skipped, a repeated or missing required key an
// error, null as absent for an optional key, the array form read by position)
// and reports any failure the same way, so the model sees one shape of
// complaint whichever tool it called wrong:
//
//   auto args = VELMORAN_TRY(read_tool_arguments(arguments, [](const json::Json& value)
//                                                    -> Result<MyArgs> { ... }));
//
// Threading: pure functions; any thread. Nothing blocks.
#pragma once

#include <string_view>
#include <utility>

#include "velmoran/base/json_record.h"
#include "velmoran/base/result.h"

namespace velmoran::tools {

// `EngineError::Parse` text for arguments that can't be read; the placeholder
// is the JSON reader's message.
inline constexpr std::string_view kArgumentsParseFailedText = "failed to parse arguments: {}";

// The `Parse` error for a reader's failure (its JSON message, or for any other
// error its display text).
EngineError arguments_error(const EngineError& reader_error);

// Reads the whole argument text as one value with `reader`. Errors: `Parse`
// "failed to parse arguments: " followed by the reader's message.
template <class Reader>
Result<json::ReadType<Reader>> read_tool_arguments(std::string_view text, Reader&& reader) {
  auto read = json::read_text(text, std::forward<Reader>(reader));
  if (!read.has_value()) return arguments_error(read.error());
  return read;
}

}  // namespace velmoran::tools
