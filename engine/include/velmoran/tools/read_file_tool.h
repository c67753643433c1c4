// read_file: the model reads a window of whole lines of a text file.
//
// A call returns the lines from `offset` (1-based, default 1), at most `limit`
// of them and at most 102400 bytes, exactly as stored (carriage returns kept,
// no line numbers). Whenever more of the file remains, a note in square
// brackets names the offset to call again with; a first line longer than the
// budget is shown cut, with its own note; an offset past the end yields only a
// note. For a local file the note also gives the total number of lines when
// counting them takes at most 64 MiB of further reading.
//
// The path passes the work-directory confinement (confinement.h). When the
// turn's client reads files (`ClientFs`), the client is asked for the window
// and its answer paged in memory; otherwise the file is read from disk, line
// by line through an 8192-byte buffer, never loaded whole. Only regular files
// are read: a folder fails with the system's "Is a directory" error, a FIFO,
// device or socket with `kNotRegularFileText` (so none of them can stall the
// turn).
//
// Threading: no state; one instance serves every call from any thread.
// `execute` blocks on the client or the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmoran/tools/tool.h"

namespace velmoran::tools {

inline constexpr std::string_view kReadFileToolName = "read_file";
inline constexpr std::string_view kReadFileDescription =
    "Read a text file. Returns up to 100 KB; a longer file ends with a note giving the offset to "
    "call again with. Use offset and limit to read a specific range of lines.";
inline constexpr std::string_view kReadFilePathDescription = "The path to the file to read";
inline constexpr std::string_view kReadFileOffsetDescription =
    "Line number to start reading from (1-based). Defaults to 1.";
inline constexpr std::string_view kReadFileLimitDescription =
    "Maximum number of lines to read. Defaults to as many as fit in 100 KB.";

// The most line bytes one call returns ("100 KB" in the texts).
inline constexpr std::size_t kReadByteBudget = 102400;
// How much of a local file is read from the disk at a time.
inline constexpr std::size_t kReadBufferSize = 8192;
// The most bytes read after the window to count the file's lines.
inline constexpr std::size_t kLineCountBudget = 67108864;

// `InvalidArgument`: an offset or limit of 0.
inline constexpr std::string_view kOffsetAndLimitAtLeastOneText =
    "offset and limit must be at least 1";
// `ToolExecution`: the turn was cancelled while the client's read was pending.
inline constexpr std::string_view kFileReadCancelledText = "file read cancelled";
// `ToolExecution`: the bytes to show are not UTF-8 (also edit_file's refusal).
inline constexpr std::string_view kFileNotUtf8Text = "the file is not valid UTF-8 text";

// The notes. Placeholders of the cut-line note: the offset, the total suffix,
// the byte budget, then the call-again part (empty when the cut line is known
// to be the last).
inline constexpr std::string_view kCutLineNote =
    "[line {}{} is longer than {} bytes; only its start is shown{}]";
inline constexpr std::string_view kCutLineCallAgainText =
    "; call again with offset={} for the lines after it";
// First line, last line, total suffix, next offset. The dash is U+2013.
inline constexpr std::string_view kLinesShownNote =
    "[lines {}\u2013{}{} shown; call again with offset={} to read on]";
// The total line count, when known, after a line number.
inline constexpr std::string_view kTotalLinesSuffix = " of {}";
// The whole result for an offset past the end: the offset, the total.
inline constexpr std::string_view kOffsetPastEndNote =
    "[offset {} is past the end of the file, which has {} lines]";
// The same when the total is unknown (client text): the offset.
inline constexpr std::string_view kNothingAtOffsetNote =
    "[nothing at offset {}: the file ends before it]";

class ReadFileTool final : public Tool {
 public:
  ToolDefinition definition() const override;

  // Errors: `Parse` (arguments), `InvalidArgument` (zero offset or limit), the
  // confinement's refusals, `ToolExecution` kFileReadCancelledText or
  // kFileNotUtf8Text, the client's own error, `Io` for the local file.
  Result<std::string> execute(std::string_view arguments, const ToolContext& ctx) const override;

  // Read-only, no per-call approval, kind read.
  ToolTraits traits() const override;
};

}  // namespace velmoran::tools
