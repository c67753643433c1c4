/*
 * Turns the text arguments of the memory tools' calls into typed records, and holds the small
 * helpers those tools share. Each read_*_args function passes the raw text and a record-reading
 * lambda to read_arguments, which parses once and rewrites any failure as a single Parse error.
 * Text fields go through read_non_empty_text. The remaining functions bound note length and result
 * counts, format ids and dates for the tools' output, and build the JSON Schema fragments that
 * describe the arguments. schema_result_count advertises the same range that search_result_count
 * clamps to.
 */
#include "velmoran/rag/tool_arguments.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "velmoran/base/json_record.h"
#include "velmoran/base/utf8.h"
#include "velmoran/rag/memory_tools.h"
#include "velmoran/tools/fixed_text.h"

namespace velmoran::rag {

namespace {

using json::Json;
using json::RecordReader;
using tools::fill_placeholders;

// Parses the whole argument text and reads it with `read_record`; any
// failure, of the syntax or of the record, becomes the one Parse error.
template <class T, class Reader>
Result<T> read_arguments(std::string_view arguments, Reader&& read_record) {
  // The lambda is called at once so that VELMORAN_TRY's early return leaves only the lambda. A
  // syntax failure and a record failure then both land in `record` and are rewritten below,
  // instead of escaping unchanged.
  auto record = [&]() -> Result<T> {
    const Json value = VELMORAN_TRY(json::parse_keeping_duplicates(arguments));
    return read_record(value);
  }();
  if (record.has_value()) return record;
  const EngineError& error = record.error();
  // A failure that carries a JSON error contributes only that error's message; any other kind of
  // failure contributes its whole to_string form.
  const std::string message = error.json() != nullptr ? error.json()->message : error.to_string();
  return EngineError::parse(fill_placeholders(kFailedToParseArguments, {message}));
}

}  // namespace

Result<std::string> read_non_empty_text(const Json& value) {
  // The value is read as a string first, so a number, array or null fails with the JSON reader's
  // own error before any trimming is done.
  const std::string text = VELMORAN_TRY(json::read<std::string>(value));
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return JsonError{std::string(kExpectedNonEmptyText)};
  return std::string(trimmed);
}

Result<RememberArgs> read_remember_args(std::string_view arguments) {
  return read_arguments<RememberArgs>(arguments, [](const Json& value) -> Result<RememberArgs> {
    const auto record = VELMORAN_TRY(RecordReader::open(value, "RememberArgs", {"content"}));
    return RememberArgs{VELMORAN_TRY(record.required("content", &read_non_empty_text))};
  });
}

Result<EditMemoryArgs> read_edit_memory_args(std::string_view arguments) {
  return read_arguments<EditMemoryArgs>(arguments, [](const Json& value) -> Result<EditMemoryArgs> {
    const auto record =
        VELMORAN_TRY(RecordReader::open(value, "EditMemoryArgs", {"id", "content"}));
    EditMemoryArgs args;
    // The id is read before the content, so a call that is wrong in both reports the id's failure.
    args.id = VELMORAN_TRY(record.required<std::int64_t>("id"));
    args.content = VELMORAN_TRY(record.required("content", &read_non_empty_text));
    return args;
  });
}

Result<ForgetArgs> read_forget_args(std::string_view arguments) {
  return read_arguments<ForgetArgs>(arguments, [](const Json& value) -> Result<ForgetArgs> {
    const auto record = VELMORAN_TRY(RecordReader::open(value, "ForgetArgs", {"id"}));
    return ForgetArgs{VELMORAN_TRY(record.required<std::int64_t>("id"))};
  });
}

Result<SearchMemoryArgs> read_search_memory_args(std::string_view arguments) {
  return read_arguments<SearchMemoryArgs>(
      arguments, [](const Json& value) -> Result<SearchMemoryArgs> {
        const auto record =
            VELMORAN_TRY(RecordReader::open(value, "SearchMemoryArgs", {"query", "top_k"}));
        SearchMemoryArgs args;
        args.query = VELMORAN_TRY(record.required("query", &read_non_empty_text));
        // An absent top_k stays empty here; the actual count is settled later by
        // search_result_count.
        args.top_k = VELMORAN_TRY(record.optional<std::uint64_t>("top_k"));
        return args;
      });
}

Result<void> check_note_length(std::string_view content) {
  // Counts with count_scalar_values rather than the byte size, so a note of exactly kMaxNoteChars
  // characters passes however many bytes each character takes.
  if (count_scalar_values(content) <= kMaxNoteChars) return ok();
  return EngineError::tool_execution(
      fill_placeholders(kNoteTooLong, {std::to_string(kMaxNoteChars)}));
}

std::uint64_t search_result_count(std::optional<std::uint64_t> top_k,
                                  std::uint64_t memory_default) {
  // A missing top_k takes the memory's default as given, without the clamp. A given one is clamped
  // to 1..kMaxSearchResults, so 0 becomes 1 and anything above the maximum becomes
  // kMaxSearchResults.
  if (!top_k) return memory_default;
  return std::clamp<std::uint64_t>(*top_k, 1, kMaxSearchResults);
}

std::string id_text(std::int64_t id) {
  return std::to_string(id);
}

std::string date_text(Timestamp instant) {
  // Flooring to whole days keeps an instant late in a day on that day's date. The format pads
  // month and day to two digits, so month 3 prints as 03.
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(instant)};
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

json::Json schema_property(std::string_view type, std::string description) {
  json::Json value = json::Json::object();
  value["type"] = type;
  value["description"] = std::move(description);
  return value;
}

json::Json schema_object(json::Json properties, std::initializer_list<std::string_view> required) {
  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Starts as an empty array, so a schema with no required names still carries [] for the member.
  schema["required"] = json::Json::array();
  for (std::string_view name : required)
    schema["required"].push_back(name);
  return schema;
}

json::Json schema_result_count(std::string description) {
  json::Json count = schema_property("integer", std::move(description));
  // These bounds are the same range search_result_count clamps to, so the advertised schema and
  // the applied clamp agree.
  count["minimum"] = 1;
  count["maximum"] = kMaxSearchResults;
  return count;
}

}  // namespace velmoran::rag
