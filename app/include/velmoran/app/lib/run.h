// The desktop application's entry: `run` assembles the application on the
// webview shell and runs its loop on the main thread until it exits.
//
// In order: the termination signals are taken over (before any thread
// starts), the shell is built with its plugins (single instance, process,
// dialog, opener, notification), the dispatcher becomes its invoke handler,
// the setup step builds the application state, and the loop runs. When the
// loop ends, the process groups the engine started are killed and the usage
// events still queued are delivered (bounded by the client's deadline); the
// process then exits with the loop's exit status.
//
// SIGTERM, SIGINT and SIGHUP end the application the same way: the process
// groups are killed at once, the loop is asked to end, the usage queue is
// flushed, and the process ends by the signal. If the loop does not end
// within kSignalGrace, the process ends by the signal regardless.
#pragma once

#include <chrono>
#include <string_view>

namespace velmoran::app {

inline constexpr std::string_view kProductName = "Velmoran Studio";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 800;
inline constexpr std::chrono::seconds kSignalGrace{10};

// Never returns: the process exits with the loop's exit status, or
// re-executes itself when the page asked for a restart.
[[noreturn]] void run();

}  // namespace velmoran::app
