// What the engine and velmoran-supervisor say to each other. The engine
// starts the supervisor with the child's standard streams on 0, 1 and 2 and
// one end of a SOCK_SEQPACKET socket pair on `kControlFd`; every message is one
// record of fixed layout, and both sides are built from this header.
//
// The supervisor's command line: its own name, the number of program paths to
// try, those paths in order (a PATH search done by the engine), then the
// child's argv. Its environment is the child's.
//
// Supervisor to engine: `Started` with the child's pid once the child runs
// its program, or `StartFailed` with the errno of the failed step (the
// supervisor then exits); later one `Exited` once the child has died and,
// after a `KillAll`, once nothing else it started runs either.
// Engine to supervisor: `KillAll` to kill the child's group and every other
// descendant now; `Done` once the engine has forgotten the child's id (the
// supervisor keeps the child a zombie until then, so the id cannot name a
// stranger's group while the engine may still signal it). The end of the
// socket means the engine is gone: everything is killed.
// After `Done` the supervisor reaps the child and ends at once when nothing
// else the child started runs; otherwise it says `Staying` and ends when the
// last of those has.
#pragma once

#include <cstdint>

namespace velmoran::supervisor {

// The descriptor the supervisor finds its control socket on.
inline constexpr int kControlFd = 3;

enum class ReportKind : std::uint8_t {
  Started = 1,
  StartFailed = 2,
  Exited = 3,
  Staying = 4,
};

struct Report {
  ReportKind kind = ReportKind::Started;
  // Started: the child's pid. StartFailed: the errno. Exited: the child's
  // si_code (CLD_EXITED, CLD_KILLED or CLD_DUMPED).
  std::int32_t value = 0;
  // Exited: the exit code or the signal number.
  std::int32_t status = 0;
};

enum class Order : std::uint8_t {
  KillAll = 1,
  Done = 2,
};

}  // namespace velmoran::supervisor
