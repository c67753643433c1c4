/*
 * Implements a tool that edits a file by exact text replacement. execute confines the path, reads
 * the whole file under a size limit and counts non-overlapping occurrences of old_string. Unless
 * replace_all is set it insists on exactly one, then writes the result back through the same
 * confined path. read_whole_file takes the text from the client when the client supplies some;
 * otherwise it reads the local file with a bounded read and a UTF-8 check.
 */
#include "velmoran/tools/edit_file_tool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tools/file_access.h"
#include "velmoran/base/utf8.h"
#include "velmoran/tools/fixed_text.h"
#include "velmoran/tools/read_file_tool.h"
#include "velmoran/tools/tool_arguments.h"
#include "velmoran/tools/write_file_tool.h"

namespace velmoran::tools {

namespace {

struct EditFileArgs {
  std::string path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

Result<EditFileArgs> read_args(const json::Json& value) {
  const auto record = VELMORAN_TRY(json::RecordReader::open(
      value, "EditFileArgs",
      {"path", "old_string", "new_string", json::with_default("replace_all")}));
  EditFileArgs args;
  args.path = VELMORAN_TRY(record.required<std::string>("path"));
  args.old_string = VELMORAN_TRY(record.required<std::string>("old_string"));
  args.new_string = VELMORAN_TRY(record.required<std::string>("new_string"));
  args.replace_all = VELMORAN_TRY(record.optional<bool>("replace_all")).value_or(false);
  return args;
}

json::Json typed_property(std::string_view type, std::string_view description) {
  json::Json property = json::Json::object();
  property["type"] = type;
  property["description"] = description;
  return property;
}

EngineError too_large(std::uint64_t size, std::size_t limit) {
  return EngineError::tool_execution(
      fill_placeholders(kFileTooLargeText, {std::to_string(size), std::to_string(limit)}));
}

// Reads at most `limit` + 1 bytes: enough to tell that a file grew past the
// limit after its size was checked, without loading whatever it grew to.
// `expected` (the size the file reported) only sizes the first buffer.
Result<std::string> read_bounded(int fd, std::size_t expected, std::size_t limit) {
  const std::size_t most = limit + 1;
  std::string bytes;
  // The extra slot lets a file at its reported size end with a read of 0. With expected 100 and
  // limit 1000 the buffer starts at 101; if the file grew, it doubles to 202, 404 and 808 and
  // stops at 1001.
  bytes.resize(std::min(expected, limit) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() == most) break;
      bytes.resize(std::min(bytes.size() * 2, most));
    }
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      // An interrupted read is retried.
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

// Matches do not overlap, so "aaaa" holds "aa" twice. The needle must be non-empty, which execute
// checks before calling.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Uses the same scan as count_occurrences, so the number of replacements made equals the count
// reported.
std::string replace_occurrences(std::string_view text, std::string_view needle,
                                std::string_view replacement) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    out.append(text.substr(copied, at - copied));
    out.append(replacement);
    copied = at + needle.size();
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

Result<std::string> read_whole_file(const ConfinedPath& confined, std::size_t limit,
                                    const ToolContext& ctx) {
  // When the client supplies the text it takes the place of the local file, and only its length is
  // checked here.
  std::optional<std::string> client_text =
      VELMORAN_TRY(read_through_client(ctx, confined.path, std::nullopt, std::nullopt));
  if (client_text) {
    if (client_text->size() > limit) return too_large(client_text->size(), limit);
    return std::move(*client_text);
  }

  struct stat status {};
  const UniqueFd file = VELMORAN_TRY(open_regular_file(confined, status));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // The size from the open is checked before any read, so a file already too large is refused
  // without being read.
  if (size > limit) return too_large(size, limit);
  std::string bytes = VELMORAN_TRY(read_bounded(file.get(), size, limit));
  if (bytes.size() > limit) {
    // Report what the file has grown to, not where the bounded read stopped.
    const std::uint64_t grown =
        ::fstat(file.get(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    // grown is 0 when fstat fails; bytes.size() is then limit + 1, so the size reported is always
    // above the limit.
    return too_large(std::max<std::uint64_t>(grown, bytes.size()), limit);
  }
  if (!is_valid_utf8(bytes)) return EngineError::tool_execution(std::string(kFileNotUtf8Text));
  return bytes;
}

// Only replace_all may be left out.
ToolDefinition EditFileTool::definition() const {
  json::Json properties = json::Json::object();
  properties["path"] = typed_property("string", kEditFilePathDescription);
  properties["old_string"] = typed_property("string", kEditFileOldStringDescription);
  properties["new_string"] = typed_property("string", kEditFileNewStringDescription);
  properties["replace_all"] = typed_property("boolean", kEditFileReplaceAllDescription);
  json::Json parameters = json::Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = json::Json::array({"path", "old_string", "new_string"});
  return make_tool_definition(std::string(kEditFileToolName), std::string(kEditFileDescription),
                              std::move(parameters));
}

ToolTraits EditFileTool::traits() const {
  return ToolTraits{false, false, ToolKind::Edit};
}

Result<std::string> EditFileTool::execute(std::string_view arguments,
                                          const ToolContext& ctx) const {
  const EditFileArgs args = VELMORAN_TRY(read_tool_arguments(arguments, read_args));
  const ConfinedPath confined = VELMORAN_TRY(confine_tool_path(ctx, args.path));
  // The file is read before the strings are checked, so a missing or oversized file is reported
  // first.
  const std::string text = VELMORAN_TRY(read_whole_file(confined, kWholeFileReadLimit, ctx));

  if (args.old_string.empty()) {
    return EngineError::tool_execution(std::string(kOldStringEmptyText));
  }
  if (args.old_string == args.new_string) {
    return EngineError::tool_execution(std::string(kOldStringUnchangedText));
  }
  const std::size_t count = count_occurrences(text, args.old_string);
  if (count == 0) return EngineError::tool_execution(std::string(kOldStringNotFoundText));
  // Several matches need replace_all, and the error gives their count.
  if (count > 1 && !args.replace_all) {
    return EngineError::tool_execution(
        fill_placeholders(kOldStringNotUniqueText, {std::to_string(count)}));
  }
  const std::string edited = replace_occurrences(text, args.old_string, args.new_string);
  VELMORAN_TRY(write_whole_file(confined, edited, ctx));
  // The last placeholder adds "s" for any count other than 1.
  return fill_placeholders(
      kEditedFileText, {shown_path(confined.path), std::to_string(count), count == 1 ? "" : "s"});
}

}  // namespace velmoran::tools
