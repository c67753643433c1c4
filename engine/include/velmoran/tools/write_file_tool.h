// write_file: the model creates a file or replaces a file's whole content.
//
// The path passes the work-directory confinement (confinement.h). When the
// turn's client writes files (`ClientFs`), the text goes to the client and
// the disk is not touched; otherwise missing parent folders are created and
// the file is written locally through a temporary sibling renamed over it
// (atomic_file.h), keeping its owner and mode, so a full disk or a crash
// never leaves a half-written file (a file with several hard links is written
// in place). The bytes are the text exactly: no line-ending conversion, no
// final line feed added, no size limit.
//
// Threading: no state; one instance serves every call from any thread.
// `execute` blocks on the client or the disk.
#pragma once

#include <string_view>

#include "velmoran/tools/confinement.h"
#include "velmoran/tools/tool.h"

namespace velmoran::tools {

inline constexpr std::string_view kWriteFileToolName = "write_file";
inline constexpr std::string_view kWriteFileDescription =
    "Write content to a file at the specified path. Creates the file if it doesn't exist.";
inline constexpr std::string_view kWriteFilePathDescription = "The path to the file to write";
inline constexpr std::string_view kWriteFileContentDescription = "The content to write to the file";

// The success text; the placeholder is the resolved absolute path.
inline constexpr std::string_view kWroteFileText = "Successfully wrote to {}";
// `ToolExecution`: the turn was cancelled while the client's write was pending.
inline constexpr std::string_view kFileWriteCancelledText = "file write cancelled";

// Puts `text` at the confined path: through the client when it writes files,
// else on the local disk (parents created, then the atomic replacement). A
// turn cancelled by the time the client answers wins over the answer; once
// on the disk the write runs to its end. Errors: `ToolExecution`
// kFileWriteCancelledText, the client's own error, `Io` (a folder as target:
// the system's EISDIR error; a FIFO, device or socket: kNotRegularFileText).
Result<void> write_whole_file(const ConfinedPath& confined, std::string_view text,
                              const ToolContext& ctx);

class WriteFileTool final : public Tool {
 public:
  ToolDefinition definition() const override;

  // Errors: `Parse` (arguments), the confinement's refusals, and those of
  // `write_whole_file`.
  Result<std::string> execute(std::string_view arguments, const ToolContext& ctx) const override;

  // Not read-only, no per-call approval, kind edit.
  ToolTraits traits() const override;
};

}  // namespace velmoran::tools
