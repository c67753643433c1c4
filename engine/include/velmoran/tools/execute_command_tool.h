// execute_command: the model runs one shell command line and reads its output.
//
// The command runs as `sh -c <command>` in the call's `cwd`, with our
// environment, stdin on the null device, in a process group of its own that
// stays registered in `child_process_groups()` until the shell has been
// reaped. Both output streams are read at the same time, each kept up to
// 65536 bytes; the call ends when both streams have ended and the shell has
// exited, when the 120-second limit passes or when the turn is cancelled.
// On the last two the whole group, and whatever else the command started, is
// killed and the shell reaped. Success is the stdout text alone (stderr is
// dropped); any other ending is a `ToolExecution` error whose text shows both
// streams. Output that is not UTF-8 shows U+FFFD.
//
// Threading: no mutable state; one instance serves concurrent calls from any
// thread, each with its own child. `execute` blocks for the command's run.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "velmoran/base/process.h"
#include "velmoran/tools/tool.h"

namespace velmoran::tools {

inline constexpr std::string_view kExecuteCommandToolName = "execute_command";
inline constexpr std::string_view kExecuteCommandDescription =
    "Execute a shell command (e.g., ls, pwd, echo). Use this for listing directories and running "
    "system commands. Commands are killed after 120 seconds and output is truncated at 64 KiB per "
    "stream.";
inline constexpr std::string_view kCommandArgumentDescription = "The shell command to execute";

// The failures, all `EngineError::ToolExecution`. Placeholders: the system's
// error text; the stdout and stderr texts; the time limit ("120s") and the
// two stream texts.
inline constexpr std::string_view kFailedToExecuteCommandText = "Failed to execute command: {}";
inline constexpr std::string_view kFailedToWaitForCommandText = "Failed to wait for command: {}";
inline constexpr std::string_view kCommandFailedText = "Command failed:\nStdout: {}\nStderr: {}";
inline constexpr std::string_view kCommandTimedOutText =
    "Command timed out after {} and was killed.\nStdout: {}\nStderr: {}";
inline constexpr std::string_view kCommandCancelledText = "Command cancelled.";
// Follows a stream text that reached the cap; the placeholder is the cap.
inline constexpr std::string_view kOutputTruncatedNote = "\n[output truncated at {} bytes]\n";

// The fixed settings of every call. Only tests change them, to make a time-out
// quick.
struct ExecuteCommandLimits {
  // Counted from just after the shell has started.
  std::chrono::milliseconds time_limit = std::chrono::seconds(120);
  // Kept per stream; a stream that reaches it is no longer read.
  std::size_t max_output_bytes = 65536;
  // The most bytes asked of one read.
  std::size_t read_chunk_bytes = 8192;
  // How long a killed group's shell is waited for before it is left to the
  // background reaper.
  std::chrono::milliseconds kill_grace = std::chrono::seconds(5);
};

class ExecuteCommandTool final : public Tool {
 public:
  ExecuteCommandTool() = default;
  explicit ExecuteCommandTool(ExecuteCommandLimits limits) : limits_(limits) {}

  ToolDefinition definition() const override;

  // Uses `ctx.cwd` (an empty path means our own working folder) and
  // `ctx.cancel_token` only. Errors: `Parse` "failed to parse arguments: "
  // and the reader's message; `ToolExecution` with one of the texts above.
  // Every ending leaves no process of the command's group registered, and
  // none running unless the command finished on its own.
  Result<std::string> execute(std::string_view arguments, const ToolContext& ctx) const override;

  // Not read-only, per-call approval, kind execute.
  ToolTraits traits() const override;

 private:
  ExecuteCommandLimits limits_;
};

// The process groups of every running command of this process, in ascending
// order. Lives (and is never destroyed) for the whole process.
ProcessGroupSet& child_process_groups();

// Sends SIGKILL to every group in `child_process_groups()`, ignoring failures;
// the set is left as it is. (At exit the process kills every child's group,
// these among them: velmoran/base/termination.h.)
void kill_registered_process_groups();

// The time limit as the time-out text shows it: whole seconds as "120s",
// anything else in milliseconds ("250ms").
std::string format_time_limit(std::chrono::milliseconds limit);

}  // namespace velmoran::tools
