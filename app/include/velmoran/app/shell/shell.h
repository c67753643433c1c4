// The application's webview shell: one GTK 3 window holding a WebKitGTK 4.1
// view that shows the compiled-in front end, the bridge between that page and
// the back end, and the plugins the page may call.
//
//   Shell shell(config, compiled_in_assets());
//   shell.add_plugin(Plugin::SingleInstance);        // in the order given
//   shell.set_invoke_handler(dispatch);              // application commands
//   shell.set_setup([](Shell& s) { ... });           // once, before the page can call
//   int code = shell.run([](Shell& s, RunEvent e) { ... });
//
// What the shell guarantees:
// - The page is served from `velmoran://localhost/` (a scheme registered as
//   secure) with the content security policy of assets.h on every response.
// - The main frame never leaves that origin: a person's click on an http,
//   https, mailto or tel link opens the desktop's program for it, anything
//   else is refused.
// - Every call is checked to come from the application's page. Plugin calls
//   ("plugin:<name>|<command>") outside the capability are refused with
//   kCommandNotAllowedByAcl; other names go to the invoke handler, and a name
//   it does not know is answered with kCommandNotFound.
// - Events reach the page in the order they were emitted, from any thread.
// - The web process runs in WebKit's sandbox. Outside test mode the inspector
//   server variables are removed from the environment before any web context
//   exists, and automation is refused.
//
// Test mode (ShellConfig::test_mode, from `test_mode_from_environment`):
// WebKitWebDriver may automate the window (the main view is the session's
// browsing context and closing it ends the application), and the "test"
// plugin offers an event emitter, an echo and window controls to the tests.
//
// Threading: construct, configure and `run` on the main thread (the thread
// that calls gtk_init). `ShellHandle`, `Responder` and the methods marked
// "any thread" are safe everywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/app/shell/assets.h"
#include "velmoran/app/updater/updater.h"
#include "velmoran/base/json.h"
#include "velmoran/base/result.h"

namespace velmoran {
class ProcessGroupSet;
}

namespace velmoran::app::shell {

class MainQueue;
struct ShellCore;
struct ReplySlot;

// The environment variable that switches test mode on when it is "1". Read
// once, at start.
inline constexpr std::string_view kTestModeVariable = "VELMORAN_STUDIO_TEST_MODE";
bool test_mode_from_environment();

// The program's own command line (argv as it was started), read from
// /proc/self/cmdline: what a second launch hands over and a restart reuses.
// Empty when it cannot be read.
std::vector<std::string> own_arguments();

// The name WebKitWebDriver must ask for as its browserName in test mode.
inline constexpr std::string_view kAutomationBrowserName = "velmoran-studio";

// Answers one command call exactly once, from any thread. The answer is
// carried to the main thread through the shell's queue. A responder dropped
// without an answer answers kCommandDropped, so the page's promise never
// hangs.
class Responder {
 public:
  Responder(Responder&& other) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // The command's result (null for a command without one).
  void resolve(const json::Json& value);
  // The command's error object (an `AppError` as `app_error_to_json` writes it).
  void reject(const json::Json& error_object);
  // A failure the shell or the dispatcher found before the command ran.
  void reject_text(std::string_view message);

  bool is_answered() const { return slot_ == nullptr; }

  // Builds a responder around a reply that `deliver` sends (tests; the shell
  // builds its own around the page's reply).
  static Responder for_test(std::string command, std::function<void(std::string)> deliver);

 private:
  friend struct ShellCore;
  Responder(std::string command, std::shared_ptr<ReplySlot> slot)
      : command_(std::move(command)), slot_(std::move(slot)) {}
  void answer(std::string reply_text);

  std::string command_;
  std::shared_ptr<ReplySlot> slot_;
};

// One call of an application command from the page.
struct CommandCall {
  std::string command;
  // A JSON object, parsed keeping repeated keys (see bridge.h).
  json::Json args;
  Responder responder;
};

// Given a call, returns false when the name is not one of its commands (the
// shell then answers kCommandNotFound) and true once it has taken the call:
// answered it, or moved the responder to whoever answers later. Main thread.
using InvokeHandler = std::function<bool(CommandCall& call)>;

// What `run` reports to its run-event callback.
enum class RunEvent : std::uint8_t {
  Ready,  // the loop is about to run; the setup step has succeeded
  Exit,   // the loop has ended; the process ends after the callback returns
};

// The shell's plugins, registered in the order `add_plugin` is called.
enum class Plugin : std::uint8_t {
  SingleInstance,  // a second launch hands over over D-Bus and ends with 0
  Process,         // exit, restart
  Updater,         // check, download_and_install (the settings' `updater`)
  Dialog,          // message boxes (also alert and confirm), open, save
  Opener,          // open_url (http, https, mailto, tel), reveal_item_in_dir
  Notification,    // desktop notifications; the page's Notification object
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 0;  // logical pixels
  int height = 0;
};

struct ShellConfig {
  // Reverse-domain identifier: names the single-instance bus name and the
  // folders under the user's data and cache folders.
  std::string identifier;
  std::string product_name;
  std::string version;
  WindowConfig window;
  // Where WebKit keeps the page's storage (local storage, cookies).
  std::filesystem::path webview_data_dir;
  std::filesystem::path webview_cache_dir;
  // The updater plugin's settings: the feed's endpoint and the release key
  // (either empty: the check answers that there is no update).
  updater::UpdaterSettings updater;
  bool test_mode = false;
  // Test mode: where the "test" plugin registers the process groups it
  // starts (the set the application kills when it ends). Not owned.
  ProcessGroupSet* test_process_groups = nullptr;
};

// The thread-safe face of a running shell, for work on other threads. Copies
// share the shell's queue; after the loop has ended every call does nothing.
class ShellHandle {
 public:
  // Any thread. `payload` becomes the event's payload; the page's listeners
  // of `event` receive it in emission order.
  void emit(std::string_view event, const json::Json& payload) const;
  // Any thread. Runs `task` on the main thread, after everything queued before.
  void post(std::function<void()> task) const;
  // Any thread. Ends the loop with `code` (the process's exit status).
  void request_exit(int code) const;
  // Any thread. Unminimize, show, then focus the main window; a request
  // that fails is ignored.
  void bring_window_forward() const;

 private:
  friend class Shell;
  explicit ShellHandle(std::shared_ptr<MainQueue> queue, ShellCore* core)
      : queue_(std::move(queue)), core_(core) {}
  std::shared_ptr<MainQueue> queue_;
  ShellCore* core_;  // used only inside tasks run by the queue, while it is open
};

class Shell {
 public:
  Shell(ShellConfig config, const EmbeddedAssets& assets);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void add_plugin(Plugin plugin);
  void set_invoke_handler(InvokeHandler handler);
  // Runs once on the main thread before the page can call anything; an error
  // ends `run` with kFailedToSetupApp and the error on standard error, and
  // exit status 1.
  void set_setup(std::function<Result<void, std::string>(Shell&)> setup);
  // Called (on the main thread) when a second launch handed over. Without
  // one, the window is brought forward.
  void set_second_instance_callback(std::function<void()> callback);

  // Creates the window and runs the loop until the application exits;
  // returns the exit status. A second launch that handed over to the running
  // instance returns 0 at once without a window. Main thread; once.
  int run(std::function<void(Shell&, RunEvent)> on_run_event);

  // True when `run` ended because the page asked the process plugin to
  // restart; the caller re-executes the program after its own shutdown.
  bool restart_requested() const;

  // Releases the single-instance name now, so that a process started next
  // becomes the running instance. Main thread, after `run`.
  void release_single_instance();

  ShellHandle handle() const;
  const ShellConfig& config() const;

 private:
  std::unique_ptr<ShellCore> core_;
};

}  // namespace velmoran::app::shell
