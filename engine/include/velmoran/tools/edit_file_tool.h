// edit_file: the model replaces an exact piece of an existing text file.
//
// The file (at most 10 MiB of UTF-8) is read whole, through the turn's client
// when it reads files and from the local disk otherwise; `old_string` must
// occur exactly once unless `replace_all` is set (matching is byte for byte:
// no normalisation of line endings, white space, Unicode forms or case;
// occurrences are counted left to right without overlap), and the changed
// text is written back with `write_whole_file` (write_file_tool.h), so the
// replacement of the local file is atomic too. Nothing guards the file
// between the read and the write.
//
// Threading: no state; one instance serves every call from any thread.
// `execute` blocks on the client or the disk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "velmoran/tools/confinement.h"
#include "velmoran/tools/tool.h"

namespace velmoran::tools {

inline constexpr std::string_view kEditFileToolName = "edit_file";
inline constexpr std::string_view kEditFileDescription =
    "Edit a file by replacing an exact occurrence of old_string with new_string, without "
    "rewriting the whole file. old_string must match the file's existing content exactly "
    "(including whitespace/indentation) and must be unique in the file unless replace_all is set. "
    "Use write_file instead to create a new file or replace a file's entire contents.";
inline constexpr std::string_view kEditFilePathDescription = "The path to the file to edit";
inline constexpr std::string_view kEditFileOldStringDescription =
    "The exact text to replace. Must be unique in the file unless replace_all is set.";
inline constexpr std::string_view kEditFileNewStringDescription =
    "The text to replace old_string with";
inline constexpr std::string_view kEditFileReplaceAllDescription =
    "Replace every occurrence of old_string instead of requiring exactly one. Defaults to false.";

// The largest file read whole, in bytes.
inline constexpr std::size_t kWholeFileReadLimit = 10485760;

// `ToolExecution` texts.
// Placeholders: the file's size (or the bytes read), the limit.
inline constexpr std::string_view kFileTooLargeText =
    "the file is {} bytes; only files up to {} bytes can be read whole";
inline constexpr std::string_view kOldStringEmptyText =
    "old_string must not be empty; use write_file to create a new file";
inline constexpr std::string_view kOldStringUnchangedText =
    "old_string and new_string are identical; nothing to edit";
inline constexpr std::string_view kOldStringNotFoundText = "old_string not found in file";
// Placeholder: the number of occurrences.
inline constexpr std::string_view kOldStringNotUniqueText =
    "old_string appears {} times in the file; provide more surrounding context to make it "
    "unique, or set replace_all to true";

// The success text: the resolved absolute path, the count, and "s" unless the
// count is 1.
inline constexpr std::string_view kEditedFileText = "Successfully edited {} ({} replacement{})";

// The whole text of the confined file, through the client when it reads
// files, else from the disk (regular files only; the size is checked before
// anything is read and the read stops one byte past `limit`). Errors:
// `ToolExecution` kFileReadCancelledText, kFileTooLargeText or
// kFileNotUtf8Text; the client's own error; `Io` for the local file.
Result<std::string> read_whole_file(const ConfinedPath& confined, std::size_t limit,
                                    const ToolContext& ctx);

class EditFileTool final : public Tool {
 public:
  ToolDefinition definition() const override;

  // Errors: `Parse` (arguments), the confinement's refusals, those of
  // `read_whole_file` and `write_whole_file`, and the `ToolExecution` texts
  // above.
  Result<std::string> execute(std::string_view arguments, const ToolContext& ctx) const override;

  // Not read-only, no per-call approval, kind edit.
  ToolTraits traits() const override;
};

}  // namespace velmoran::tools
