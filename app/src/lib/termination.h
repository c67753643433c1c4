// The application's end by SIGTERM, SIGINT or SIGHUP.
//
// The signals are blocked in every thread and taken by one thread of its own
// (so this must be installed before any other thread starts). On a signal it
// kills the process groups the engine started at once, then asks the main
// loop to end through `on_signal`, so the normal exit path runs (usage
// flush). `finish_if_signalled` ends the process by that signal once the exit
// path is done. A loop that does not end within the grace period, or a
// second signal, ends the process at once.
#pragma once

#include <chrono>
#include <functional>

namespace velmoran::app {

void install_termination_handler(std::chrono::seconds grace);

// Sets what a signal asks of the running application (any thread may call
// it back). Until it is set, a signal ends the process right away.
void set_termination_request(std::function<void()> on_signal);

// Ends the process by the signal that asked it to end, if one did.
void finish_if_signalled();

}  // namespace velmoran::app
