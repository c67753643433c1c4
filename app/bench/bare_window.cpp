// bare_webview_window: the reference for the window benchmarks. A plain GTK 3
// window with one WebKitGTK 4.1 view and WebKit's defaults, nothing of the
// application's shell: it loads a small page from a string and lets
// WebKitWebDriver automate it (browserName "bare-webview-window").
//
// For the event benchmark it also hands events to the page the simple way: a
// message {"count": N} to the script message handler "bench" makes it call
// `window.__benchEvent(i)` once per event, one script call each, then reply.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

namespace {

WebKitWebView* main_view = nullptr;
bool view_given = false;

constexpr const char* kPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<title>Velmoran Studio</title></head><body><div id=\"app\"><h1>Velmoran Studio</h1></div>"
    "</body></html>";

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) {
  if (view_given) return nullptr;
  view_given = true;
  return main_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare-webview-window");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

gboolean on_bench_message(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* count_value = jsc_value_object_get_property(value, "count");
  const int count = jsc_value_to_int32(count_value);
  g_object_unref(count_value);
  for (int index = 0; index < count; ++index) {
    const std::string script = "window.__benchEvent(" + std::to_string(index) + ")";
    webkit_web_view_evaluate_javascript(main_view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  JSCValue* answer = jsc_value_new_number(jsc_value_get_context(value), count);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void on_close(WebKitWebView*, gpointer window) {
  gtk_widget_destroy(GTK_WIDGET(window));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::bench",
                   G_CALLBACK(on_bench_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bench", nullptr);
  main_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager,
                                           "is-controlled-by-automation", TRUE, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(main_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(main_view, "close", G_CALLBACK(on_close), window);
  webkit_web_view_load_html(main_view, kPage, "http://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return EXIT_SUCCESS;
}
