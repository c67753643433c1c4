/*
 * Drives ExecuteCommandTool::execute with JSON arguments and checks two things: the returned text
 * or error, and what the call leaves behind. The leftovers are the groups still in
 * child_process_groups, children of the test process from child_pids, open descriptors, and
 * members of a killed group still running. Expected texts are built from the tool's own templates
 * (kCommandFailedText, kOutputTruncatedNote), so the cases only supply the stream contents. The
 * cases cover argument reading, exit status and streams, the 65536-byte cap, the working folder,
 * the time limit, cancellation, killing at exit, and a thousand mixed calls on eight threads.
 */
#include "velmoran/tools/execute_command_tool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process_inspection.h"
#include "support/temp_dir.h"
#include "velmoran/base/json.h"
#include "velmoran/tools/fixed_text.h"

namespace velmoran::tools {
namespace {

using velmoran::testing::child_pids;
using velmoran::testing::count_open_fds;
using velmoran::testing::eventually;
using velmoran::testing::group_has_running_member;

// The UTF-8 bytes of U+FFFD. The "invalid UTF-8" case expects one of these in place of each byte
// that is not valid UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

// Sets cwd and work_dir to the same folder; an empty path is the default.
// RunsInTheSessionsWorkingFolder then separates the two to show which one the command runs in.
ToolContext context_in(std::filesystem::path cwd = {}) {
  ToolContext ctx;
  ctx.work_dir = cwd;
  ctx.cwd = std::move(cwd);
  ctx.client_fs = std::make_shared<NoClientFs>();
  return ctx;
}

// Builds {"command": ...} through the JSON writer, so the quotes, backslashes and `$` in the shell
// commands below arrive unchanged.
std::string command_json(std::string_view command) {
  json::Json arguments = json::Json::object();
  arguments["command"] = command;
  return json::to_compact(arguments);
}

// The tool's failure text, with stdout filling the first placeholder and stderr the second.
std::string failed(std::string_view out, std::string_view err) {
  return fill_placeholders(kCommandFailedText, {out, err});
}

// A stream as kept at the cap: the bytes, followed by the truncation note filled with the cap,
// 65536.
std::string truncated(std::string bytes) {
  return bytes + fill_placeholders(kOutputTruncatedNote, {"65536"});
}

using velmoran::testing::TempDir;

// Pins the definition text, the compact schema (key order included) and the traits: not read-only,
// approved per call, of the Execute kind.
TEST(ExecuteCommandToolTest, DefinitionAndTraitsAreFixed) {
  const ExecuteCommandTool tool;
  const ToolDefinition definition = tool.definition();
  EXPECT_EQ(definition.type, "function");
  EXPECT_EQ(definition.name, "execute_command");
  EXPECT_EQ(definition.description,
            "Execute a shell command (e.g., ls, pwd, echo). Use this for listing directories and "
            "running system commands. Commands are killed after 120 seconds and output is "
            "truncated at 64 KiB per stream.");
  EXPECT_EQ(json::to_compact(definition.parameters),
            R"({"type":"object","properties":{"command":{"type":"string",)"
            R"("description":"The shell command to execute"}},"required":["command"]})");
  const ToolTraits expected{
      .read_only = false, .per_call_approval = true, .kind = ToolKind::Execute};
  EXPECT_EQ(tool.traits(), expected);
}

// Each malformed argument text must give a Parse error carrying the reader's message.
TEST(ExecuteCommandToolTest, UnreadableArgumentsFailWithTheReadersMessage) {
  struct Case {
    const char* name;
    std::string arguments;
    std::string text;
  };
  const Case cases[] = {
      {"missing command", "{}", "failed to parse arguments: missing field `command`"},
      {"not a string", R"({"command": 5})",
       "failed to parse arguments: invalid type: integer `5`, expected a string"},
      {"given twice", R"({"command": "true", "command": "false"})",
       "failed to parse arguments: duplicate field `command`"},
      {"neither object nor array", R"("ls")",
       R"(failed to parse arguments: invalid type: string "ls", expected struct ExecuteCommandArgs)"},
      {"not JSON", "ls -l", "failed to parse arguments: expected value at line 1 column 1"},
  };
  const ExecuteCommandTool tool;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto result = tool.execute(row.arguments, context_in());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EngineError::Kind::Parse);
    EXPECT_EQ(result.error().message(), row.text);
  }
  // Unreadable arguments start no process at all.
  EXPECT_TRUE(child_pids().empty());
}

// With `success` set, the call must return exactly that stdout. Otherwise it must fail with a
// ToolExecution error whose text is `failure`.
struct RunCase {
  const char* name;
  std::string command;
  std::optional<std::string> success;  // else the ToolExecution text
  std::string failure;
};

TEST(ExecuteCommandToolTest, OutcomesFollowTheExitStatusAndTheStreams) {
  const std::string full(65536, 'a');
  // On success only stdout is returned, so stderr is dropped. Death by a signal counts as failure
  // and keeps the partial output. A stream of exactly 65536 bytes already carries the note. A
  // background writer that holds stdout is waited for until the pipe closes. `cat` reads the null
  // device and ends at once.
  const RunCase cases[] = {
      {"stdout line", "echo hi", "hi\n", ""},
      {"stderr dropped on success", "echo hi >&2", "", ""},
      {"exit 3 with no output", "exit 3", std::nullopt, failed("", "")},
      {"both streams on failure", "printf out; printf err >&2; exit 1", std::nullopt,
       failed("out", "err")},
      {"death by a signal", "printf partial; kill -KILL $$", std::nullopt, failed("partial", "")},
      {"exactly the cap is marked", "head -c 65536 /dev/zero | tr '\\000' a", truncated(full), ""},
      // The shell's builtin printf keeps writing after the cap and dies of
      // the broken pipe: 300000 bytes are more than the kept 65536, a last
      // partly kept read and a full pipe together.
      {"over the cap breaks the pipe",
       "i=0; while [ $i -lt 300 ]; do printf '%01000d' 0; i=$((i+1)); done; echo never >&2",
       std::nullopt, failed(truncated(std::string(65536, '0')), "")},
      {"stderr over the cap", "head -c 70000 /dev/zero | tr '\\000' e >&2; exit 2", std::nullopt,
       failed("", truncated(std::string(65536, 'e')))},
      {"invalid UTF-8", "printf 'a\\377b\\300'", "a" + kFffd + "b" + kFffd, ""},
      {"a background writer is waited for", "(sleep 0.2; echo late) & echo early", "early\nlate\n",
       ""},
      {"stdin is the null device", "cat; echo done", "done\n", ""},
  };
  const ExecuteCommandTool tool;
  for (const RunCase& row : cases) {
    SCOPED_TRACE(row.name);
    auto result = tool.execute(command_json(row.command), context_in());
    if (row.success) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(*result, *row.success);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), EngineError::Kind::ToolExecution);
      EXPECT_EQ(result.error().message(), row.failure);
    }
    // Every call, whatever its outcome, takes its group out of the registry before returning.
    EXPECT_TRUE(child_process_groups().groups().empty());
  }
  EXPECT_TRUE(child_pids().empty());
}

// An array is read by position: its first element is the command. The unknown "timeout" key is
// skipped and does not act as a time limit.
TEST(ExecuteCommandToolTest, ArgumentsMayComeAsAnArrayAndUnknownKeysAreIgnored) {
  const ExecuteCommandTool tool;
  auto from_array = tool.execute(R"(["echo via array"])", context_in());
  ASSERT_TRUE(from_array.has_value()) << from_array.error().to_string();
  EXPECT_EQ(*from_array, "via array\n");
  auto with_extra = tool.execute(R"({"timeout": 1, "command": "echo extra"})", context_in());
  ASSERT_TRUE(with_extra.has_value()) << with_extra.error().to_string();
  EXPECT_EQ(*with_extra, "extra\n");
}

// The command runs in ctx.cwd (the session folder), not in work_dir. A missing cwd stops the spawn
// and yields the operating system's error text, and no group stays registered.
TEST(ExecuteCommandToolTest, RunsInTheSessionsWorkingFolder) {
  const TempDir session_folder;
  const TempDir work_folder;
  ToolContext ctx = context_in(session_folder.path());
  ctx.work_dir = work_folder.path();
  auto result = ExecuteCommandTool().execute(command_json("pwd"), ctx);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, session_folder.path().string() + "\n");

  const std::filesystem::path missing = session_folder.path() / "gone";
  auto not_started = ExecuteCommandTool().execute(command_json("pwd"), context_in(missing));
  ASSERT_FALSE(not_started.has_value());
  EXPECT_EQ(not_started.error().kind(), EngineError::Kind::ToolExecution);
  EXPECT_EQ(not_started.error().message(),
            "Failed to execute command: No such file or directory (os error 2)");
  EXPECT_TRUE(child_process_groups().groups().empty());
}

// With a 2s limit the error reads "...\nStdout: <out>\nStderr: <err>". Here <out> is the shell's
// `$$` followed by echo's line feed. The test reads that id and later waits on it as the group's
// id.
TEST(ExecuteCommandToolTest, TimeOutKillsTheWholeGroupAndReportsWhatWasRead) {
  const ExecuteCommandTool tool(ExecuteCommandLimits{.time_limit = std::chrono::seconds(2)});
  // The background sleeper holds stdout open, so the streams never end; the
  // group's id is printed first so the test can check it afterwards.
  auto result = tool.execute(
      command_json("echo $$; printf 'to stderr' >&2; sleep 200 & exec sleep 200"), context_in());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), EngineError::Kind::ToolExecution);
  const std::string& text = result.error().message();
  const std::string head = "Command timed out after 2s and was killed.\nStdout: ";
  ASSERT_EQ(text.substr(0, head.size()), head);
  const std::size_t line_end = text.find('\n', head.size());
  ASSERT_NE(line_end, std::string::npos);
  const pid_t group =
      static_cast<pid_t>(std::stol(text.substr(head.size(), line_end - head.size())));
  // What follows the printed id is echo's line feed, then "\nStderr: " and the stderr text.
  EXPECT_EQ(text.substr(line_end), "\n\nStderr: to stderr");
  EXPECT_TRUE(child_process_groups().groups().empty());
  // Killed members may linger briefly, so this polls until no process of the group still runs.
  EXPECT_TRUE(eventually([&] { return !group_has_running_member(group); }));
  EXPECT_TRUE(child_pids().empty());
}

// A limit in whole seconds is written as seconds; any other limit is written in milliseconds, so
// 1500 ms gives "1500ms", not "1.5s".
TEST(ExecuteCommandToolTest, TimeLimitTextIsSecondsWhenWhole) {
  struct Case {
    std::chrono::milliseconds limit;
    std::string text;
  };
  const Case cases[] = {{std::chrono::seconds(120), "120s"},
                        {std::chrono::seconds(1), "1s"},
                        {std::chrono::milliseconds(1500), "1500ms"},
                        {std::chrono::milliseconds(50), "50ms"}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(format_time_limit(row.limit), row.text);
  }
}

// Runs twice. In the first round the token is cancelled before execute starts. In the second, a
// helper thread cancels it once the command's group shows up in the registry. Both rounds must
// return "Command cancelled." and leave neither a group nor a child behind.
TEST(ExecuteCommandToolTest, CancellationEndsTheCallAtOnceAndKillsTheGroup) {
  const ExecuteCommandTool tool;  // the real 120-second limit
  for (const bool before_start : {true, false}) {
    SCOPED_TRACE(before_start ? "cancelled before the call" : "cancelled while running");
    ToolContext ctx = context_in();
    if (before_start) ctx.cancel_token.cancel();
    // The thread refers to ctx. Being declared after ctx, the jthread is destroyed and joined
    // first at the end of each round.
    std::jthread canceller([&] {
      // Cancel once the command's group is registered, that is, it runs.
      if (!before_start && eventually([] { return !child_process_groups().groups().empty(); })) {
        ctx.cancel_token.cancel();
      }
    });
    auto result = tool.execute(command_json("sleep 200 & exec sleep 200"), ctx);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EngineError::Kind::ToolExecution);
    EXPECT_EQ(result.error().message(), "Command cancelled.");
    EXPECT_TRUE(child_process_groups().groups().empty());
    EXPECT_TRUE(child_pids().empty());
  }
}

// Three calls run at once. After all three groups are registered, kill_registered_process_groups
// ends them. Each call then reports the plain failure with empty streams, not a timeout or a
// cancellation.
TEST(ExecuteCommandToolTest, KillingTheRegisteredGroupsAtExitEndsRunningCommands) {
  const ExecuteCommandTool tool;
  // Each slot stays empty until its thread has finished, so a call that never returned fails the
  // has_value check.
  std::vector<std::optional<Result<std::string>>> results(3);
  std::vector<std::jthread> calls;
  for (auto& slot : results) {
    calls.emplace_back([&tool, &slot] {
      slot.emplace(tool.execute(command_json("sleep 200 & exec sleep 200"), context_in()));
    });
  }
  ASSERT_TRUE(eventually([] { return child_process_groups().groups().size() == 3; }));
  const std::vector<pid_t> groups = child_process_groups().groups();
  kill_registered_process_groups();
  // Destroying the jthreads joins every call before the results are read.
  calls.clear();
  for (auto& slot : results) {
    ASSERT_TRUE(slot.has_value());
    ASSERT_FALSE(slot->has_value());
    EXPECT_EQ(slot->error().message(), failed("", ""));
  }
  for (const pid_t group : groups) {
    EXPECT_TRUE(eventually([&] { return !group_has_running_member(group); })) << group;
  }
  EXPECT_TRUE(child_process_groups().groups().empty());
}

// A thousand calls of every kind (finished, failed, truncated, timed out,
// cancelled, not started) from several threads leave no zombie, no
// descriptor and no registered group behind.
TEST(ExecuteCommandToolTest, ThousandCommandsLeaveNoZombieAndNoDescriptor) {
  // Eight threads share a thousand call numbers.
  constexpr int kThreads = 8;
  constexpr int kCalls = 1000;
  // Only the commands meant to time out get the tiny limit: the others may
  // wait a while for their turn at the spawner when the machine is busy.
  const ExecuteCommandTool tool;
  // The 50ms limit is given only to the calls meant to time out (call % 10 == 0).
  const ExecuteCommandTool impatient(
      ExecuteCommandLimits{.time_limit = std::chrono::milliseconds(50)});
  const TempDir folder;
  { auto warm_up = tool.execute(command_json("true"), context_in()); }
  // The baseline is counted after one warm-up call, so descriptors that a first call may open and
  // keep are already included in it.
  const std::size_t descriptors_before = count_open_fds();

  // Each thread takes the next free number with fetch_add, so every call number from 0 to 999 runs
  // exactly once.
  std::atomic<int> next{0};
  // Counts every mismatch; only the first five are reported by ADD_FAILURE, each cut to 200
  // characters.
  std::atomic<int> unexpected{0};
  std::vector<std::jthread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&] {
      for (int call = next.fetch_add(1); call < kCalls; call = next.fetch_add(1)) {
        ToolContext ctx = context_in(folder.path());
        std::string command = "echo " + std::to_string(call);
        std::string expected = "ok";
        // call % 10 picks the kind. 0 times out under the 50ms tool, 1 is cancelled before the
        // start, and 2 fails with "out\n". 3 prints exactly 65536 zero bytes and succeeds
        // truncated, and 4 cannot start in a missing folder. 5 to 9 echo their number: call 37
        // must return "37\n".
        switch (call % 10) {
          case 0:
            command = "sleep 20";
            expected = "Command timed out after 50ms and was killed.\nStdout: \nStderr: ";
            break;
          case 1:
            ctx.cancel_token.cancel();
            command = "sleep 20";
            expected = std::string(kCommandCancelledText);
            break;
          case 2:
            command = "echo out; exit 4";
            expected = failed("out\n", "");
            break;
          case 3:
            command = "head -c 65536 /dev/zero";
            break;
          case 4:
            ctx.cwd = folder.path() / "missing";
            expected = "Failed to execute command: No such file or directory (os error 2)";
            break;
          default:
            break;
        }
        auto result = (call % 10 == 0 ? impatient : tool).execute(command_json(command), ctx);
        // A success is reduced to "ok" here; its text is checked by the two conditions below.
        const std::string got = result ? std::string("ok") : result.error().message();
        if (got != expected && unexpected.fetch_add(1) < 5) {
          ADD_FAILURE() << "call " << call << ": " << got.substr(0, 200);
        }
        if (result && call % 10 != 3 && *result != std::to_string(call) + "\n") {
          unexpected.fetch_add(1);
        }
        if (result && call % 10 == 3 && *result != truncated(std::string(65536, '\0'))) {
          unexpected.fetch_add(1);
        }
      }
    });
  }
  // Destroying the jthreads joins all workers before the final counts are read.
  threads.clear();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_TRUE(child_process_groups().groups().empty());
  EXPECT_TRUE(child_pids().empty());
  // Equal to the baseline: no pipe or other descriptor opened by the thousand calls is still open.
  EXPECT_EQ(count_open_fds(), descriptors_before);
}

}  // namespace
}  // namespace velmoran::tools
