/*
 * Starts and stops the desktop application. It installs the termination handler, finds the data
 * folder, builds the shell with its plugins, and routes page commands to a dispatcher whose state
 * is published by the shell's setup callback. After the event loop ends, started process groups
 * are killed and usage is flushed. The program then either re-executes itself when a restart was
 * requested or exits with the loop's code.
 */
#include "velmoran/app/lib/run.h"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app_data.h"
#include "termination.h"
#include "velmoran/app/analytics/analytics.h"
#include "velmoran/app/lib/dispatcher.h"
#include "velmoran/app/shell/assets.h"
#include "velmoran/app/shell/shell.h"
#include "velmoran/app/state/event_sink.h"
#include "velmoran/app/updater/updater.h"
#include "velmoran/base/termination.h"
#include "velmoran/tools/execute_command_tool.h"

namespace velmoran::app {

namespace {

#ifdef VELMORAN_UPDATER_TEST_FEED
// Builds with tests only: a window test points the updater at its loopback
// feed and its own release key. Plain http is accepted for 127.0.0.1 alone.
constexpr const char* kTestFeedVariable = "VELMORAN_TEST_UPDATE_FEED";
constexpr const char* kTestKeyVariable = "VELMORAN_TEST_UPDATE_PUBKEY";

void apply_test_feed(updater::UpdaterSettings& settings) {
  const char* feed = std::getenv(kTestFeedVariable);
  const char* key = std::getenv(kTestKeyVariable);
  if (feed == nullptr || key == nullptr) return;
  settings = updater::settings_for_feed(feed, key, settings.current_version);
  settings.allow_http = std::string_view(feed).starts_with("http://127.0.0.1:");
}
#endif

// test_mode only has an effect in builds that define VELMORAN_UPDATER_TEST_FEED. Elsewhere it is
// ignored.
updater::UpdaterSettings updater_settings(bool test_mode) {
  auto settings =
      updater::settings_for_feed(VELMORAN_UPDATE_FEED, VELMORAN_UPDATE_PUBKEY, kAppVersion);
#ifdef VELMORAN_UPDATER_TEST_FEED
  if (test_mode) apply_test_feed(settings);
#else
  (void)test_mode;
#endif
  return settings;
}

// Webview data goes under the app data folder, and the cache goes under the user cache folder
// named by the identifier. test_mode is read before the updater settings because they depend on
// it.
shell::ShellConfig shell_config(const std::filesystem::path& data_dir) {
  shell::ShellConfig config;
  config.identifier = application_identifier();
  config.product_name = std::string(kProductName);
  config.version = std::string(kAppVersion);
  config.window.label = "main";
  config.window.title = std::string(kProductName);
  config.window.width = kWindowWidth;
  config.window.height = kWindowHeight;
  config.webview_data_dir = data_dir / "webview";
  config.webview_cache_dir = std::filesystem::path(g_get_user_cache_dir()) / config.identifier;
  config.test_mode = shell::test_mode_from_environment();
  config.updater = updater_settings(config.test_mode);
  config.test_process_groups = &tools::child_process_groups();
  return config;
}

// Runs `executable` again with the same arguments. The path, read at start,
// not /proc/self/exe: after an update the latter still names the old,
// replaced file, and the restart must start the new one.
[[noreturn]] void restart(const std::filesystem::path& executable,
                          const std::vector<std::string>& args) {
  // The argv entries point into `args`, which outlives the call. execv needs a null-terminated
  // array of char*, so the pointers are const_cast.
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The signals were blocked for the handler thread; the new image starts
  // with the mask it inherits, and installs its own handler the same way.
  ::execv(executable.empty() ? "/proc/self/exe" : executable.c_str(), argv.data());
  // Reached only when execv fails, since a successful exec never returns.
  std::perror("restart failed");
  std::exit(1);
}

// The page as the state's event sink.
class ShellEventSink final : public EventSink {
 public:
  explicit ShellEventSink(shell::ShellHandle handle) : handle_(std::move(handle)) {}
  void emit(std::string_view name, const json::Json& payload) override {
    handle_.emit(name, payload);
  }

 private:
  shell::ShellHandle handle_;
};

// Child process groups are killed first. Usage is flushed only when setup published a state, since
// a failed setup leaves none.
void on_exit(const Dispatcher& dispatcher) {
  kill_started_process_groups();
  if (dispatcher.state() != nullptr) flush_usage_events(*dispatcher.state());
}

}  // namespace

void run() {
  install_termination_handler(kSignalGrace);
  const std::vector<std::string> arguments = shell::own_arguments();
  const std::filesystem::path executable = updater::running_executable();

  // Without a data folder nothing else can start, so the message and reason are printed and the
  // process exits with 1 before any shell exists.
  auto data_dir = application_data_folder();
  if (!data_dir.has_value()) {
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(shell::kFailedToSetupApp.size()),
                 shell::kFailedToSetupApp.data(), data_dir.error().c_str());
    std::exit(1);
  }

  int exit_code = 0;
  bool restart_requested = false;
  {
    shell::Shell shell(shell_config(*data_dir), shell::compiled_in_assets());
    shell.add_plugin(shell::Plugin::SingleInstance);
    shell.add_plugin(shell::Plugin::Process);
    shell.add_plugin(shell::Plugin::Updater);
    shell.add_plugin(shell::Plugin::Dialog);
    shell.add_plugin(shell::Plugin::Opener);
    shell.add_plugin(shell::Plugin::Notification);

    Dispatcher dispatcher;
    register_commands(dispatcher);
    shell.set_invoke_handler(
        [&dispatcher](shell::CommandCall& call) { return dispatcher.dispatch(call); });
    shell.set_second_instance_callback(
        [handle = shell.handle()] { handle.bring_window_forward(); });
    // A setup failure returns its text to the shell. The state is published to the dispatcher
    // before the background tasks start, so commands can already reach it.
    shell.set_setup(
        [&dispatcher, folder = *data_dir](shell::Shell& running) -> Result<void, std::string> {
          auto state = set_up_state(folder, std::make_shared<ShellEventSink>(running.handle()));
          if (!state.has_value()) return std::move(state).error();
          dispatcher.publish_state(state.value());
          start_background_tasks(state.value());
          return Result<void, std::string>::ok();
        });
    // A termination signal asks the shell to leave its loop with code 0. The request is cleared
    // once run returns so no later signal targets a finished shell.
    set_termination_request([handle = shell.handle()] { handle.request_exit(0); });

    exit_code = shell.run([&dispatcher](shell::Shell&, shell::RunEvent event) {
      if (event == shell::RunEvent::Exit) on_exit(dispatcher);
    });
    set_termination_request(nullptr);
    restart_requested = shell.restart_requested();
    // A restarted program must find the single-instance name free.
    if (restart_requested) shell.release_single_instance();
  }
  // Checked only after the shell is gone, before the restart or the exit.
  finish_if_signalled();
  if (restart_requested) restart(executable, arguments);
  // Exits with the code the event loop returned.
  std::exit(exit_code);
}

}  // namespace velmoran::app
