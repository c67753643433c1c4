// The shell's insides, shared by shell.cpp and the plugins. Everything here
// lives on the main thread unless a member says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "main_queue.h"
#include "single_instance.h"
#include "velmoran/app/shell/bridge.h"
#include "velmoran/app/shell/shell.h"

namespace velmoran::app::shell {

// Where one page call's answer goes. The reply object is touched on the main
// thread only: answers from elsewhere travel through the queue.
struct ReplySlot {
  ReplySlot() = default;
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot();

  // Main thread: hands `reply_text` to the page, once.
  void send(const std::string& reply_text);

  WebKitScriptMessageReply* reply = nullptr;  // owned reference until sent
  JSCContext* context = nullptr;              // owned reference
  std::shared_ptr<MainQueue> queue;
  // Set instead of `reply` by Responder::for_test; called on the answering thread.
  std::function<void(std::string)> deliver;
};

// A plugin's command handler: true once it has taken the call, false when it
// has no such command (the shell answers kCommandNotFound).
using PluginHandler = std::function<bool(std::string_view command, CommandCall& call)>;

struct ShellCore {
  explicit ShellCore(ShellConfig shell_config, const EmbeddedAssets& embedded)
      : config(std::move(shell_config)), assets(embedded) {}
  ~ShellCore();

  // Builds a responder answering through `slot`.
  static Responder make_responder(std::string command, std::shared_ptr<ReplySlot> slot) {
    return Responder(std::move(command), std::move(slot));
  }

  // Routes one message of the page (main thread).
  void handle_message(JSCValue* value, std::shared_ptr<ReplySlot> slot);
  // Hands a batch of events to the page (main thread, from the queue).
  void deliver_events(std::span<const QueuedEvent> events);
  // Ends the loop with `code` (main thread).
  void quit(int code);
  // Unminimize, show and focus the window (main thread).
  void bring_window_forward();
  // Emits from the main thread or any other.
  void emit_json(std::string_view event, std::string payload_json);

  ShellConfig config;
  const EmbeddedAssets& assets;
  std::string content_security_policy;
  Capability capability;
  std::vector<Plugin> plugins;
  std::map<std::string, PluginHandler, std::less<>> plugin_handlers;
  std::vector<std::string> page_scripts;
  InvokeHandler invoke_handler;
  std::function<Result<void, std::string>(Shell&)> setup;
  std::function<void()> second_instance_callback;

  std::shared_ptr<MainQueue> queue;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool quitting = false;
  bool restart_requested = false;
  bool view_given_to_automation = false;

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  WebKitWebView* view = nullptr;  // owned by `window`
  GtkWidget* window = nullptr;

  std::unique_ptr<SingleInstance> single_instance;
  // Dialogs currently open, newest last (the test plugin answers them).
  std::vector<GtkWidget*> open_dialogs;
  // State the test plugin keeps alive (children it started).
  std::shared_ptr<void> test_state;
};

// The "updater" plugin (plugins/updater_plugin.cpp).
PluginHandler updater_plugin(ShellCore& core);
// The event that carries the messages of the page's channel `channel` (a
// number the page chose when it opened the channel).
std::string channel_event_name(std::uint64_t channel);

// Registers the handlers (and page scripts) of the built-in plugins: "app",
// "event", "window" always, the optional ones in `core.plugins`, and "test"
// in test mode.
void register_plugin_handlers(ShellCore& core);

}  // namespace velmoran::app::shell
