/*
 * Hosts the application's page in a single GTK window with one WebKit view, serving the embedded
 * assets through the app's custom scheme and routing the page's script messages to plugin handlers
 * or an invoke handler. Shell::run acquires the single-instance lock when that plugin is listed,
 * initialises GTK, registers plugin handlers, builds the window, runs setup, then runs the main
 * loop and tears everything down. Every WebKit callback receives the ShellCore as its user data,
 * so the core must outlive the window. Each call's Responder hands its reply back through the
 * MainQueue, and it answers at most once: a responder dropped or overwritten unanswered replies
 * with kCommandDropped. The queue also carries emitted events to the page and cross-thread
 * requests to the core.
 */
#include "velmoran/app/shell/shell.h"

#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core.h"
#include "page_scripts.h"
#include "single_instance.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app::shell {

namespace {

// The line written when the window system cannot be reached; the error follows.
constexpr std::string_view kBuildFailed = "error while building the application: ";

// ---- The custom scheme -------------------------------------------------------

void finish_with(WebKitURISchemeRequest* request, const ShellCore& core, guint status,
                 const char* reason, std::string_view mime_type, std::string_view bytes) {
  // The stream wraps the caller's bytes with no destroy function, so they must stay valid until
  // WebKit has read them; the 404 text is a string literal.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_status(response, status, reason);
  const std::string type(mime_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Once headers are set, the content type above is no longer sent: it has
  // to be among them, or a style sheet under nosniff is silently dropped.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // The policy is computed once from the assets in the Shell constructor and sent with every
  // response, including 404s.
  soup_message_headers_append(headers, "Content-Security-Policy",
                              core.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  // Once the request is finished, the local references to the response and the stream are dropped.
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Serves only assets found under an app URL; a foreign URI, a missing path or an unknown asset all
// get the same plain-text 404.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& core = *static_cast<const ShellCore*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = (uri != nullptr && is_app_url(uri) && path != nullptr)
                                   ? find_asset(core.assets, path)
                                   : nullptr;
  if (asset == nullptr) {
    finish_with(request, core, 404, "Not Found", "text/plain; charset=utf-8", "Not Found");
    return;
  }
  finish_with(request, core, 200, "OK", asset->mime_type, asset->bytes);
}

// ---- Page messages -----------------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  // The slot takes its own references to the reply and the JS context, so the answer can be sent
  // after this handler returns, possibly from a responder finished on another thread and posted
  // back through the queue.
  auto slot = std::make_shared<ReplySlot>();
  slot->reply = webkit_script_message_reply_ref(reply);
  slot->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  slot->queue = core->queue;
  core->handle_message(value, std::move(slot));
  // Returning TRUE tells WebKit the reply will be given through the reply object, which the slot
  // holds until it is sent.
  return TRUE;
}

// ---- Navigation ----------------------------------------------------------------

void open_outside(const char* url) {
  // Asynchronous and without a callback: a failure to launch the desktop's handler is not
  // reported.
  g_app_info_launch_default_for_uri_async(url, nullptr, nullptr, nullptr, nullptr);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Only navigations and new-window requests are judged; response decisions are left to WebKit.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's default
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  // A request with no URI is judged as the empty string.
  const NavigationVerdict verdict = decide_navigation(uri == nullptr ? "" : uri, user_gesture);
  // The application never opens a second webview: a new-window request for
  // one of its own pages is dropped like any other refused navigation.
  if (verdict == NavigationVerdict::Allow &&
      type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Both OpenOutside and any refusal end in ignore, so the view itself never leaves for that URL.
  if (verdict == NavigationVerdict::OpenOutside) open_outside(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Nothing the page needs goes through WebKit's permission requests
  // (notifications have their own plugin); refuse the rest outright.
  webkit_permission_request_deny(request);
  return TRUE;
}

// The page's own window.close() ends the loop with exit code 0.
void on_view_close(WebKitWebView*, gpointer data) {
  static_cast<ShellCore*>(data)->quit(0);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  // A termination requested through the API is deliberate and is not followed by a reload.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::fprintf(stderr, "the page's web process ended unexpectedly; reloading the page\n");
  // Any crash or memory kill reloads the entry URL in the same view.
  webkit_web_view_load_uri(view, std::string(kAppEntryUrl).c_str());
}

gboolean on_window_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<ShellCore*>(data)->quit(0);
  // quit only stops the loop; destroy_window removes the window after Shell::run returns from the
  // loop.
  return TRUE;  // the window goes when the loop has ended
}

// ---- Automation (test mode) -----------------------------------------------------

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  // The automation driver receives the one existing view, at most once; every later request for a
  // view gets null.
  if (core->view_given_to_automation) return nullptr;
  core->view_given_to_automation = true;
  return core->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  // The name is what the automation driver sees as the browser's name.
  WebKitApplicationInfo* info = webkit_application_info_new();
  const std::string name(kAutomationBrowserName);
  webkit_application_info_set_name(info, name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

// ---- Construction -------------------------------------------------------------

WebKitWebContext* create_web_context(ShellCore& core) {
  const std::string data_dir = core.config.webview_data_dir.string();
  const std::string cache_dir = core.config.webview_cache_dir.string();
  // Website data and caches live under the configured directories, not WebKit's defaults.
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // One page that lives as long as the window and loads everything from
  // memory: the browser's page and resource caches only cost memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Automation is allowed only in test mode, and only then is the session hook connected.
  webkit_web_context_set_automation_allowed(context, core.config.test_mode ? TRUE : FALSE);
  if (core.config.test_mode) {
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &core);
  }
  const std::string scheme(kAppScheme);
  // Requests for the app scheme are answered by on_scheme_request with the core as its data.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, &core,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marking the scheme secure lets WebKit treat its pages like https ones.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Cookies persist across runs in a SQLite file inside the data directory.
  const std::string cookies = (core.config.webview_data_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                               cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return context;
}

WebKitUserContentManager* create_content_manager(ShellCore& core) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // The runtime script comes first, then each page script in order; all run at document start in
  // the top frame only.
  std::vector<std::string_view> scripts{kRuntimeScript};
  for (const std::string& script : core.page_scripts)
    scripts.emplace_back(script);
  for (const std::string_view script : scripts) {
    const std::string source(script);
    WebKitUserScript* user_script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
  }
  const std::string handler(kMessageHandlerName);
  // The signal detail names the handler, so only messages sent to kMessageHandlerName reach
  // on_script_message; the null world name registers it in the default script world.
  g_signal_connect(manager, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), &core);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(),
                                                                         nullptr);
  return manager;
}

// Whether the machine has a GPU render node (/dev/dri/renderD*). Without
// one, WebKit composites through software OpenGL, which costs the web process
// about 100 MB and the first paint about a quarter of its time while drawing
// nothing better than plain painting does; the page's animations are light
// enough to run without it.
bool has_gpu_render_node() {
  std::error_code error;
  // The error_code form never throws: a missing or unreadable /dev/dri ends the loop and yields
  // false. For example, entries card0 and renderD128 give true; card0 alone gives false.
  for (std::filesystem::directory_iterator entry("/dev/dri", error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// Kept out of line and named: WebKit keeps a few blocks from view
// construction for the life of the process, which the leak checker's
// suppressions match by this frame.
__attribute__((noinline)) WebKitWebView* create_main_web_view(ShellCore& core) {
  WebKitSettings* settings = webkit_settings_new();
  // Developer tools and console output to stdout are enabled only in test mode.
  webkit_settings_set_enable_developer_extras(settings, core.config.test_mode ? TRUE : FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              core.config.test_mode ? TRUE : FALSE);
  // Scripts cannot open windows unprompted, and swipe back/forward gestures are off.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (!has_gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // The context, content manager and automation flag are construct-only properties, so they are
  // given to g_object_new; the floating view is taken over by the window in build_window, leaving
  // core.view a borrowed pointer.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context,
                                            "user-content-manager", core.content_manager,
                                            "settings", settings, "is-controlled-by-automation",
                                            core.config.test_mode ? TRUE : FALSE, nullptr));
  // The view keeps its own reference to the settings.
  g_object_unref(settings);
  return view;
}

void build_window(ShellCore& core) {
  // The view reads core.web_context and core.content_manager, so both must be created first.
  core.web_context = create_web_context(core);
  core.content_manager = create_content_manager(core);
  core.view = create_main_web_view(core);
  g_signal_connect(core.view, "decide-policy", G_CALLBACK(on_decide_policy), &core);
  g_signal_connect(core.view, "permission-request", G_CALLBACK(on_permission_request), &core);
  g_signal_connect(core.view, "close", G_CALLBACK(on_view_close), &core);
  g_signal_connect(core.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   &core);

  core.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Sinking the toplevel gives the core its own reference, which destroy_window drops after
  // destroying the window.
  g_object_ref_sink(core.window);
  gtk_window_set_title(GTK_WINDOW(core.window), core.config.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(core.window), core.config.window.width,
                              core.config.window.height);
  gtk_container_add(GTK_CONTAINER(core.window), GTK_WIDGET(core.view));
  g_signal_connect(core.window, "delete-event", G_CALLBACK(on_window_delete), &core);
  // Loading starts before the window is shown.
  webkit_web_view_load_uri(core.view, std::string(kAppEntryUrl).c_str());
  gtk_widget_show_all(core.window);
}

void destroy_window(ShellCore& core) {
  // Open dialogs are destroyed before their parent window.
  for (GtkWidget* dialog : core.open_dialogs)
    gtk_widget_destroy(dialog);
  core.open_dialogs.clear();
  if (core.window != nullptr) {
    gtk_widget_destroy(core.window);
    g_object_unref(core.window);
    core.window = nullptr;
    // The view belonged to the window, so it is only forgotten, not unreffed.
    core.view = nullptr;
  }
  // The content manager and context are released after the view that used them is gone.
  if (core.content_manager != nullptr) {
    g_object_unref(core.content_manager);
    core.content_manager = nullptr;
  }
  if (core.web_context != nullptr) {
    g_object_unref(core.web_context);
    core.web_context = nullptr;
  }
}

}  // namespace

// ---- ReplySlot and Responder --------------------------------------------------

void ReplySlot::send(const std::string& reply_text) {
  // A slot sends at most once; later calls do nothing.
  if (reply == nullptr) return;
  JSCValue* value = jsc_value_new_string(context, reply_text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  // The reply reference taken in on_script_message is released here, and the null keeps the
  // destructor from releasing it again.
  webkit_script_message_reply_unref(reply);
  reply = nullptr;
}

ReplySlot::~ReplySlot() {
  // A reply still held here lost its way through a closed queue at shutdown;
  // WebKit objects may only be released on the main thread, so anywhere else
  // it is left to the process's end.
  if (reply != nullptr && g_main_context_is_owner(g_main_context_default())) {
    webkit_script_message_reply_unref(reply);
  }
  if (context != nullptr && g_main_context_is_owner(g_main_context_default())) {
    g_object_unref(context);
  }
}

Responder& Responder::operator=(Responder&& other) noexcept {
  // A responder still holding an unanswered slot answers it with kCommandDropped before taking
  // over the other's, so the overwritten call still gets a reply.
  if (this != &other) {
    if (slot_ != nullptr) answer(error_reply_text(fill_placeholders(kCommandDropped, {command_})));
    command_ = std::move(other.command_);
    slot_ = std::move(other.slot_);
  }
  return *this;
}

Responder::~Responder() {
  // Same rule on destruction: no call is left without an answer.
  if (slot_ != nullptr) answer(error_reply_text(fill_placeholders(kCommandDropped, {command_})));
}

void Responder::resolve(const json::Json& value) {
  answer(ok_reply(value));
}

void Responder::reject(const json::Json& error_object) {
  answer(error_reply(error_object));
}

void Responder::reject_text(std::string_view message) {
  answer(error_reply_text(message));
}

void Responder::answer(std::string reply_text) {
  // The slot is taken out first, so a second answer, the destructor or move assignment finds null
  // and does nothing.
  std::shared_ptr<ReplySlot> slot = std::move(slot_);
  slot_ = nullptr;
  if (slot == nullptr) return;
  // Test slots deliver synchronously on the answering thread and never touch WebKit.
  if (slot->deliver) {
    slot->deliver(std::move(reply_text));
    return;
  }
  // Without a queue the reply is dropped; the slot's destructor then releases what it may.
  if (slot->queue == nullptr) return;
  std::shared_ptr<MainQueue> queue = slot->queue;
  // send touches WebKit objects, so it runs as a main-loop task, and the task keeps the slot alive
  // until then.
  queue->post([slot = std::move(slot), text = std::move(reply_text)] { slot->send(text); });
}

Responder Responder::for_test(std::string command, std::function<void(std::string)> deliver) {
  auto slot = std::make_shared<ReplySlot>();
  slot->deliver = std::move(deliver);
  return Responder(std::move(command), std::move(slot));
}

// ---- ShellCore -----------------------------------------------------------------

ShellCore::~ShellCore() {
  // The queue is closed before the window and WebKit objects go, and the loop is unreffed last.
  if (queue != nullptr) queue->close();
  destroy_window(*this);
  single_instance.reset();
  if (loop != nullptr) g_main_loop_unref(loop);
}

void ShellCore::handle_message(JSCValue* value, std::shared_ptr<ReplySlot> slot) {
  const char* page = view == nullptr ? nullptr : webkit_web_view_get_uri(view);
  // Only the app's own pages may call commands; any other page, or none, gets an error naming the
  // URI it has.
  if (page == nullptr || !is_app_url(page)) {
    slot->send(error_reply_text(fill_placeholders(kForeignPage, {page == nullptr ? "" : page})));
    return;
  }
  if (!jsc_value_is_string(value)) {
    slot->send(error_reply_text(
        fill_placeholders(kMalformedMessage, {"expected the JSON text of a call"})));
    return;
  }
  // jsc_value_to_string returns a newly allocated string, freed with g_free once parsed.
  char* raw = jsc_value_to_string(value);
  auto message = parse_page_message(raw);
  g_free(raw);
  if (!message.has_value()) {
    slot->send(error_reply_text(message.error()));
    return;
  }
  // The command is copied because the braced initialiser moves message->command into the call
  // before the responder is built.
  std::string command = message->command;
  CommandCall call{std::move(message->command), std::move(message->args),
                   make_responder(std::move(command), std::move(slot))};

  // Plugin commands are checked against the capability before their plugin's handler sees them; a
  // handler returning false falls through to not-found.
  if (const auto plugin = split_plugin_command(call.command)) {
    if (!capability.allows(plugin->plugin, plugin->command)) {
      call.responder.reject_text(fill_placeholders(kCommandNotAllowedByAcl, {call.command}));
      return;
    }
    const auto handler = plugin_handlers.find(plugin->plugin);
    if (handler != plugin_handlers.end() && handler->second(plugin->command, call)) return;
  } else if (invoke_handler && invoke_handler(call)) {
    return;
  }
  // A handler that returned false may already have answered, so not-found is sent only to a
  // still-open call.
  if (!call.responder.is_answered()) {
    call.responder.reject_text(fill_placeholders(kCommandNotFound, {call.command}));
  }
}

void ShellCore::deliver_events(std::span<const QueuedEvent> events) {
  // Events that arrive with no view are discarded.
  if (view == nullptr) return;
  for (const std::string& script : delivery_scripts(events)) {
    // Scripts are evaluated with no callback, so their results and errors are not observed.
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void ShellCore::emit_json(std::string_view event, std::string payload_json) {
  if (queue != nullptr) queue->emit(std::string(event), std::move(payload_json));
}

void ShellCore::quit(int code) {
  // Only the first call counts: quit(0) then quit(1) exits with 0. With no loop yet, the flag
  // alone makes Shell::run skip the loop.
  if (quitting) return;
  quitting = true;
  exit_code = code;
  if (loop != nullptr) g_main_loop_quit(loop);
}

void ShellCore::bring_window_forward() {
  if (window == nullptr) return;
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_widget_show(window);
  gtk_window_present(GTK_WINDOW(window));
}

// ---- ShellHandle -----------------------------------------------------------------

void ShellHandle::emit(std::string_view event, const json::Json& payload) const {
  queue_->emit(std::string(event), json::to_compact(payload));
}

void ShellHandle::post(std::function<void()> task) const {
  queue_->post(std::move(task));
}

void ShellHandle::request_exit(int code) const {
  ShellCore* core = core_;
  // Both requests are posted so the core is touched only from the main loop, whatever thread calls
  // them.
  queue_->post([core, code] { core->quit(code); });
}

void ShellHandle::bring_window_forward() const {
  ShellCore* core = core_;
  queue_->post([core] { core->bring_window_forward(); });
}

// ---- Shell -----------------------------------------------------------------

bool test_mode_from_environment() {
  const char* value = std::getenv(std::string(kTestModeVariable).c_str());
  // Only the exact value "1" enables test mode; "true" or "01" do not.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

Shell::Shell(ShellConfig config, const EmbeddedAssets& assets)
    : core_(std::make_unique<ShellCore>(std::move(config), assets)) {
  // WebKit opens a debugging port that reaches the bridge when it finds
  // these in its environment; only the test driver may have one.
  if (!core_->config.test_mode) {
    // Unsetting these before any WebKit object exists keeps a non-test run from opening the
    // inspector server.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  core_->content_security_policy = content_security_policy(assets);
  core_->capability = application_capability();
  ShellCore* core = core_.get();
  // The queue runs on the default main context and delivers batched events through deliver_events;
  // the raw core pointer is valid because the core owns the queue and closes it on destruction.
  core_->queue = MainQueue::create(
      g_main_context_default(),
      [core](std::span<const QueuedEvent> events) { core->deliver_events(events); });
}

Shell::~Shell() = default;

void Shell::add_plugin(Plugin plugin) {
  core_->plugins.push_back(plugin);
}

void Shell::set_invoke_handler(InvokeHandler handler) {
  core_->invoke_handler = std::move(handler);
}

void Shell::set_setup(std::function<Result<void, std::string>(Shell&)> setup) {
  core_->setup = std::move(setup);
}

void Shell::set_second_instance_callback(std::function<void()> callback) {
  core_->second_instance_callback = std::move(callback);
}

ShellHandle Shell::handle() const {
  return ShellHandle(core_->queue, core_.get());
}

const ShellConfig& Shell::config() const {
  return core_->config;
}

bool Shell::restart_requested() const {
  return core_->restart_requested;
}

void Shell::release_single_instance() {
  if (core_->single_instance != nullptr) core_->single_instance->release();
}

int Shell::run(std::function<void(Shell&, RunEvent)> on_run_event) {
  ShellCore& core = *core_;
  // Only the SingleInstance plugin is acted on here, before GTK starts.
  for (const Plugin plugin : core.plugins) {
    if (plugin != Plugin::SingleInstance) continue;
    SingleInstance::Outcome outcome;
    ShellCore* core_ptr = &core;
    core.single_instance = SingleInstance::acquire(
        core.config.identifier,
        [core_ptr] {
          if (core_ptr->second_instance_callback) {
            core_ptr->second_instance_callback();
          } else {
            core_ptr->bring_window_forward();
          }
        },
        outcome);
    // Another instance took over, so this run exits with 0 without a window.
    if (outcome == SingleInstance::Outcome::HandedOver) return 0;
  }

  GError* error = nullptr;
  // Null argv means no command-line options are parsed; a missing display prints kBuildFailed plus
  // the reason and returns 1.
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kBuildFailed.size()), kBuildFailed.data(),
                 error != nullptr ? error->message : "cannot open the display");
    if (error != nullptr) g_error_free(error);
    return 1;
  }
  register_plugin_handlers(core);
  // The loop exists before build_window so a quit from the page or setup can stop it.
  core.loop = g_main_loop_new(nullptr, FALSE);
  build_window(core);

  if (core.setup) {
    auto setup = core.setup(*this);
    // A failed setup closes the queue, destroys the window and returns 1 without a Ready or Exit
    // event.
    if (!setup.has_value()) {
      std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kFailedToSetupApp.size()),
                   kFailedToSetupApp.data(), setup.error().c_str());
      core.queue->close();
      destroy_window(core);
      return 1;
    }
  }
  if (on_run_event) on_run_event(*this, RunEvent::Ready);
  // A quit during setup or the Ready handler skips the loop altogether.
  if (!core.quitting) g_main_loop_run(core.loop);

  // Exit is reported after the queue is closed but while the window still exists; the code
  // returned is the one passed to the first quit.
  core.queue->close();
  if (on_run_event) on_run_event(*this, RunEvent::Exit);
  destroy_window(core);
  return core.exit_code;
}

}  // namespace velmoran::app::shell
