// What the executable does about the processes it started when it ends.
//
// MCP servers and shell commands run in process groups of their own. Each
// direct child is killed by the kernel when this process dies, but the
// children *they* started (an `npx` launcher's node, a shell's background
// job) would be orphaned and live on. So before the process goes, every
// registered group is killed, whether it ends normally or by a signal.
#pragma once

namespace velmoran::cli {

// Sends SIGKILL to every process group an MCP server or a shell command of
// this process runs in. Never blocks.
void kill_started_process_groups();

// Makes SIGTERM, SIGINT and SIGHUP kill the started process groups and then
// end the process as the signal would have. Call it first thing in `main`,
// before any thread starts: the signals are blocked in every thread and
// taken by one thread of its own, where killing is safe to do.
void end_started_processes_on_termination_signals();

}  // namespace velmoran::cli
