// What a process that links the engine does about the children it started
// when it ends.
//
// Every child runs under a supervisor that kills whatever the child started
// once this process is gone, however it ends, SIGKILL included
// (velmoran/base/process.h). On an orderly end, and on the signals that ask
// a process to stop, the children's process groups are killed here as well,
// so that they are gone by the time the process's own ending is seen rather
// than a moment later.
//
//   int main() {
//     velmoran::end_started_processes_on_termination_signals();
//     ... run ...
//     velmoran::kill_started_process_groups();
//   }
#pragma once

namespace velmoran {

// Sends SIGKILL to the process group of every child this process started and
// has not reaped (`started_process_groups()`), ignoring failures. Never
// blocks beyond the set's mutex; any thread.
void kill_started_process_groups();

// Makes SIGTERM, SIGINT and SIGHUP kill the started process groups and then
// end the process as the signal would have. Call it first thing in `main`,
// before any thread starts: the signals are blocked in every thread and
// taken by one thread of its own, where killing is safe to do. Call it once.
void end_started_processes_on_termination_signals();

}  // namespace velmoran
