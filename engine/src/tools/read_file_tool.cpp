#include "velmoran/tools/read_file_tool.h"

#include <string>

#include "tools/file_access.h"
#include "tools/line_window.h"
#include "velmoran/tools/confinement.h"
#include "velmoran/tools/fixed_text.h"
#include "velmoran/tools/tool_arguments.h"

namespace velmoran::tools {

namespace {

struct ReadFileArgs {
  std::string path;
  std::optional<std::uint32_t> offset;
  std::optional<std::uint32_t> limit;
};

// Only "path" lacks a default, so a call without it fails here with the reader's error.
Result<ReadFileArgs> read_args(const json::Json& value) {
  const auto record = VELMORAN_TRY(json::RecordReader::open(
      value, "ReadFileArgs", {"path", json::with_default("offset"), json::with_default("limit")}));
  ReadFileArgs args;
  args.path = VELMORAN_TRY(record.required<std::string>("path"));
  args.offset = VELMORAN_TRY(record.optional<std::uint32_t>("offset"));
  args.limit = VELMORAN_TRY(record.optional<std::uint32_t>("limit"));
  return args;
}

// The schema minimum of 1 matches the check in execute that rejects an offset or limit of zero.
json::Json integer_property(std::string_view description) {
  json::Json property = json::Json::object();
  property["type"] = "integer";
  property["minimum"] = 1;
  property["description"] = description;
  return property;
}

// A newline goes in only when the text is non-empty and lacks one, so the note starts its own line
// with no blank line before it, and an empty text gets the bare note.
void append_note(std::string& text, std::string_view note) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += note;
}

// The window's text with the note that tells the model where to go on.
std::string build_result(LineWindow window, std::uint64_t offset, bool truncated) {
  // Empty when the total line count is unknown; with a total of 120 the suffix template is filled
  // with "120".
  const std::string total_suffix =
      window.total_lines
          ? fill_placeholders(kTotalLinesSuffix, {std::to_string(*window.total_lines)})
          : std::string();
  // The first requested line alone was over the byte budget. When the total is known and at most
  // the offset, that line is the last one, so no "call again" text is added: offset 10 with 10
  // lines gets none, offset 10 with 50 lines points to 11.
  if (window.first_line_cut) {
    const bool cut_line_is_last = window.total_lines && *window.total_lines <= offset;
    const std::string call_again =
        cut_line_is_last ? std::string()
                         : fill_placeholders(kCutLineCallAgainText, {std::to_string(offset + 1)});
    append_note(window.text,
                fill_placeholders(kCutLineNote, {std::to_string(offset), total_suffix,
                                                 std::to_string(kReadByteBudget), call_again}));
    return std::move(window.text);
  }
  // Lines offset to offset + lines - 1 were shown and the next call starts at offset + lines:
  // offset 5 with 20 lines gives 5, 24 and 25.
  if (truncated) {
    const std::uint64_t lines = window.lines_returned;
    append_note(window.text,
                fill_placeholders(kLinesShownNote,
                                  {std::to_string(offset), std::to_string(offset + lines - 1),
                                   total_suffix, std::to_string(offset + lines)}));
    return std::move(window.text);
  }
  if (window.text.empty() && offset > 1) {
    if (window.total_lines) {
      return fill_placeholders(kOffsetPastEndNote,
                               {std::to_string(offset), std::to_string(*window.total_lines)});
    }
    return fill_placeholders(kNothingAtOffsetNote, {std::to_string(offset)});
  }
  return std::move(window.text);
}

}  // namespace

ToolDefinition ReadFileTool::definition() const {
  json::Json path = json::Json::object();
  path["type"] = "string";
  path["description"] = kReadFilePathDescription;
  json::Json properties = json::Json::object();
  properties["path"] = std::move(path);
  properties["offset"] = integer_property(kReadFileOffsetDescription);
  properties["limit"] = integer_property(kReadFileLimitDescription);
  json::Json parameters = json::Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = json::Json::array({"path"});
  return make_tool_definition(std::string(kReadFileToolName), std::string(kReadFileDescription),
                              std::move(parameters));
}

ToolTraits ReadFileTool::traits() const {
  return ToolTraits{true, false, ToolKind::Read};
}

Result<std::string> ReadFileTool::execute(std::string_view arguments,
                                          const ToolContext& ctx) const {
  const ReadFileArgs args = VELMORAN_TRY(read_tool_arguments(arguments, read_args));
  // Comparing the optionals to 0u is true only when a value is present and zero; absent values
  // pass.
  if (args.offset == 0u || args.limit == 0u) {
    return EngineError::invalid_argument(std::string(kOffsetAndLimitAtLeastOneText));
  }
  const ConfinedPath confined = VELMORAN_TRY(confine_tool_path(ctx, args.path));
  // Lines are counted from 1, so a missing offset means the first line.
  const std::uint64_t offset = args.offset.value_or(1);

  const std::optional<std::string> client_text =
      VELMORAN_TRY(read_through_client(ctx, confined.path, args.offset, args.limit));
  // An empty optional means the client did not read the file, and the disk path below is used.
  if (client_text) {
    // The client has already skipped to the offset and applied the limit.
    LineSource source(*client_text);
    LineWindow window = VELMORAN_TRY(
        read_line_window(source, 1, std::nullopt, kReadByteBudget, false, kLineCountBudget));
    // The client gives no sign of more lines, so a window exactly as long as the limit is taken as
    // possibly continued: limit 50 with 50 lines back adds a note pointing at offset + 50.
    const bool truncated =
        window.more_follows || (args.limit && window.lines_returned == *args.limit);
    return build_result(std::move(window), offset, truncated);
  }

  struct stat status {};
  const UniqueFd file = VELMORAN_TRY(open_regular_file(confined, status));
  LineSource source(file.get(), kReadBufferSize, ctx.cancel_token);
  // Widens the 32-bit limit to the 64-bit type read_line_window takes.
  const std::optional<std::uint64_t> limit =
      args.limit ? std::optional<std::uint64_t>(*args.limit) : std::nullopt;
  LineWindow window = VELMORAN_TRY(
      read_line_window(source, offset, limit, kReadByteBudget, true, kLineCountBudget));
  // Read from disk, the window itself knows whether lines follow it.
  const bool truncated = window.more_follows;
  return build_result(std::move(window), offset, truncated);
}

}  // namespace velmoran::tools
