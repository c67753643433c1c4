/*
 * Runs a command line from the model through `sh -c` in the turn's work directory, with stdin set
 * to Null and both output streams piped, and turns the outcome into text or a tool error. execute
 * parses the JSON arguments and spawns the shell into the shared process-group set from
 * child_process_groups. It captures output under the configured byte, chunk and time limits, then
 * waits for the exit status against the same deadline. A successful exit returns stdout alone; a
 * failing exit, a timeout or a cancellation becomes a tool_execution error, and the first two
 * carry the captured output.
 */
#include "velmoran/tools/execute_command_tool.h"

#include <optional>
#include <string>
#include <utility>

#include "velmoran/base/utf8.h"
#include "velmoran/tools/fixed_text.h"
#include "velmoran/tools/tool_arguments.h"

namespace velmoran::tools {

namespace {

struct ExecuteCommandArgs {
  std::string command;
};

// Opens the record under the name ExecuteCommandArgs with `command` as its only field; a missing
// or unreadable `command` returns the reader's error through VELMORAN_TRY.
Result<ExecuteCommandArgs> read_args(const json::Json& value) {
  const auto record =
      VELMORAN_TRY(json::RecordReader::open(value, "ExecuteCommandArgs", {"command"}));
  ExecuteCommandArgs args;
  args.command = VELMORAN_TRY(record.required<std::string>("command"));
  return args;
}

// The operating system's text of a spawn or wait failure.
std::string system_text(const EngineError& error) {
  // The wrapped IoError's own text is preferred, so the message shows the system error rather than
  // the engine's wrapping of it; without one the whole engine error is used.
  const IoError* io = error.io();
  return io != nullptr ? io->to_string() : error.to_string();
}

std::string stream_text(const CapturedStream& stream, std::size_t limit) {
  std::string text = decode_lossy(stream.bytes);
  // A capped stream gets the truncation note with the byte limit filled in; for example, a limit
  // of 65536 puts "65536" into kOutputTruncatedNote after the decoded bytes.
  if (stream.truncated) text += fill_placeholders(kOutputTruncatedNote, {std::to_string(limit)});
  return text;
}

}  // namespace

// Builds a JSON Schema object with a single required string property, `command`, described by
// kCommandArgumentDescription.
ToolDefinition ExecuteCommandTool::definition() const {
  json::Json command = json::Json::object();
  command["type"] = "string";
  command["description"] = kCommandArgumentDescription;
  json::Json properties = json::Json::object();
  properties["command"] = std::move(command);
  json::Json parameters = json::Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = json::Json::array({"command"});
  return make_tool_definition(std::string(kExecuteCommandToolName),
                              std::string(kExecuteCommandDescription), std::move(parameters));
}

ToolTraits ExecuteCommandTool::traits() const {
  // Running arbitrary shell text can change state, so the tool is not read-only and each call is
  // flagged for approval.
  return ToolTraits{.read_only = false, .per_call_approval = true, .kind = ToolKind::Execute};
}

Result<std::string> ExecuteCommandTool::execute(std::string_view arguments,
                                                const ToolContext& ctx) const {
  auto args = VELMORAN_TRY(read_tool_arguments(arguments, read_args));

  SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", std::move(args.command)};
  // An empty context cwd leaves options.cwd at its default instead of passing an empty path.
  if (!ctx.cwd.empty()) options.cwd = ctx.cwd;
  options.stdin_mode = StdioMode::Null;
  options.stdout_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Pipe;
  // Registering the group in the shared set lets kill_registered_process_groups reach this shell
  // and anything it started.
  options.process_groups = &child_process_groups();
  auto spawned = spawn_process(std::move(options));
  if (!spawned) {
    return EngineError::tool_execution(
        fill_placeholders(kFailedToExecuteCommandText, {system_text(spawned.error())}));
  }
  // From here on every way out destroys `child`, which kills the group and
  // takes it out of the set unless the shell was reaped after exiting.
  ChildProcess child = std::move(spawned).value();
  // One deadline covers both the output capture and the later wait, so time spent reading counts
  // against time_limit.
  const SteadyTime deadline = deadline_after(limits_.time_limit);

  CapturedStream out;
  CapturedStream err;
  const CaptureLimits capture{.max_bytes = limits_.max_output_bytes,
                              .chunk_size = limits_.read_chunk_bytes};
  // capture_output returns a WaitStatus. Ready is the only value that goes on to wait for the exit
  // status; every other ending falls straight through to kill_and_wait.
  auto read = capture_output(child, out, err, capture, ctx.cancel_token, deadline);
  if (!read) {
    return EngineError::tool_execution(
        fill_placeholders(kFailedToWaitForCommandText, {system_text(read.error())}));
  }
  WaitStatus ending = *read;
  if (ending == WaitStatus::Ready) {
    // The wait shares the token and deadline. Its result holds either an exit status or the
    // WaitStatus that cut it short.
    auto waited = child.wait(ctx.cancel_token, deadline);
    if (!waited) {
      return EngineError::tool_execution(
          fill_placeholders(kFailedToWaitForCommandText, {system_text(waited.error())}));
    }
    if (waited->has_value()) {
      const std::string stdout_text = stream_text(out, limits_.max_output_bytes);
      // On success only stdout is returned and stderr is dropped. On a failing exit both streams
      // go into kCommandFailedText, stdout first.
      if (waited->value().success()) return stdout_text;
      return EngineError::tool_execution(fill_placeholders(
          kCommandFailedText, {stdout_text, stream_text(err, limits_.max_output_bytes)}));
    }
    // A wait stopped by timeout or cancellation replaces Ready, so the branches below report why
    // it stopped.
    ending = waited->status();
  }

  // A shell that outlives the grace period is left to the child's release,
  // which kills the group again and reaps in the background.
  [[maybe_unused]] auto reaped = child.kill_and_wait(limits_.kill_grace);
  // Only TimedOut reports the time limit and the captured output. Any other ending here returns
  // the fixed cancellation text without output.
  if (ending == WaitStatus::TimedOut) {
    return EngineError::tool_execution(fill_placeholders(
        kCommandTimedOutText,
        {format_time_limit(limits_.time_limit), stream_text(out, limits_.max_output_bytes),
         stream_text(err, limits_.max_output_bytes)}));
  }
  return EngineError::tool_execution(std::string(kCommandCancelledText));
}

ProcessGroupSet& child_process_groups() {
  // Never destroyed: the exit handler may run while static objects are torn
  // down, and calls on other threads may still be finishing.
  static ProcessGroupSet* const groups = new ProcessGroupSet();
  return *groups;
}

void kill_registered_process_groups() {
  child_process_groups().kill_all();
}

std::string format_time_limit(std::chrono::milliseconds limit) {
  // Whole seconds are shown in seconds and anything else in milliseconds: 30000 gives "30s", 1500
  // gives "1500ms" and 0 gives "0s".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

}  // namespace velmoran::tools
