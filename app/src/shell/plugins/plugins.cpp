// The plugins the page reaches as "plugin:<name>|<command>". Each handler runs
// on the main thread; work that would block it (a notification's D-Bus round
// trip, the test emitter) moves to a thread of its own and answers through
// the responder.
#include <libnotify/notify.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "../core.h"
#include "../page_scripts.h"
#include "velmoran/base/fixed_text.h"
#include "velmoran/base/json_record.h"
#include "velmoran/base/process.h"

namespace velmoran::app::shell {

namespace {

// The opener's refusal of a URL outside its schemes (the URL fills "{}").
constexpr std::string_view kNotAllowedToOpenUrl = "Not allowed to open url {}";
// reveal_item_in_dir of a path that is not there.
constexpr std::string_view kPathDoesNotExist = "path {} does not exist";
// A dialog answer that does not name a button of the open dialog.
constexpr std::string_view kNoOpenDialog = "no dialog is open";
// The event that reports a click on a shown notification to the page.
constexpr std::string_view kNotificationActionEvent = "notification:action";

// ---- Reading arguments -----------------------------------------------------

// The value under `key`, or null when absent or null.
const json::Json* find_arg(const CommandCall& call, std::string_view key) {
  // A key holding JSON null counts as absent, so {"title": null} behaves exactly like a call
  // without a title.
  const auto found = call.args.find(key);
  if (found == call.args.end() || found->is_null()) return nullptr;
  return &*found;
}

// Fills kInvalidArgs with the key, the command and the reason, in that order.
std::string invalid_args(const CommandCall& call, std::string_view key, std::string_view reason) {
  return fill_placeholders(kInvalidArgs, {key, call.command, reason});
}

// Three outcomes: the string; nullopt after rejecting the call, when a required key is missing or
// any value is not a string, such as {"title": 5}; or nullopt with the call still open, when an
// optional key is absent. Callers reading several optional keys therefore check
// responder.is_answered() afterwards to tell the last two apart.
std::optional<std::string> string_arg(CommandCall& call, std::string_view key, bool required) {
  const json::Json* value = find_arg(call, key);
  if (value == nullptr) {
    if (required) {
      call.responder.reject_text(
          invalid_args(call, key, fill_placeholders(kMissingRequiredKey, {call.command, key})));
    }
    return std::nullopt;
  }
  if (!value->is_string()) {
    call.responder.reject_text(
        invalid_args(call, key, json::invalid_type(*value, "a string").message));
    return std::nullopt;
  }
  return value->get<std::string>();
}

// A boolean argument, false when absent; nullopt (answered) when mistyped.
std::optional<bool> bool_arg(CommandCall& call, std::string_view key) {
  const json::Json* value = find_arg(call, key);
  if (value == nullptr) return false;
  if (!value->is_boolean()) {
    call.responder.reject_text(
        invalid_args(call, key, json::invalid_type(*value, "a boolean").message));
    return std::nullopt;
  }
  return value->get<bool>();
}

// A missing or null payload becomes JSON null; any other value is copied as given.
json::Json payload_arg(const CommandCall& call) {
  const json::Json* payload = find_arg(call, "payload");
  return payload == nullptr ? json::Json(nullptr) : *payload;
}

// ---- app, event, window ----------------------------------------------------

PluginHandler app_plugin(ShellCore& core) {
  // Answers from the shell's config; any other command returns false, which leaves the not-found
  // answer to the shell.
  return [&core](std::string_view command, CommandCall& call) {
    if (command == "version") {
      call.responder.resolve(core.config.version);
    } else if (command == "name") {
      call.responder.resolve(core.config.product_name);
    } else if (command == "identifier") {
      call.responder.resolve(core.config.identifier);
    } else {
      return false;
    }
    return true;
  };
}

PluginHandler event_plugin(ShellCore& core) {
  // emit needs only an event name, while emit_to also needs a target string. The payload is
  // serialized compactly and queued through emit_json. The call resolves null even when the target
  // names no window, so emit_to with target "other" succeeds while delivering nothing.
  return [&core](std::string_view command, CommandCall& call) {
    if (command != "emit" && command != "emit_to") return false;
    std::optional<std::string> target;
    if (command == "emit_to") {
      target = string_arg(call, "target", true);
      if (!target) return true;
    }
    const auto event = string_arg(call, "event", true);
    if (!event) return true;
    // Event names follow is_valid_event_name, so "my event" is refused before anything is queued.
    if (!is_valid_event_name(*event)) {
      call.responder.reject_text(kInvalidEventName);
      return true;
    }
    // Only the main window exists; an event for another label reaches nobody.
    if (!target || *target == core.config.window.label) {
      core.emit_json(*event, json::to_compact(payload_arg(call)));
    }
    call.responder.resolve(nullptr);
    return true;
  };
}

// Returns false when the widget has no GdkWindow yet, as before it is realized, instead of reading
// a state that does not exist.
bool window_state_is(const ShellCore& core, GdkWindowState state) {
  GdkWindow* gdk_window = gtk_widget_get_window(core.window);
  return gdk_window != nullptr && (gdk_window_get_state(gdk_window) & state) != 0;
}

PluginHandler window_plugin(ShellCore& core) {
  return [&core](std::string_view command, CommandCall& call) {
    // Without a window, every window command reports not found.
    if (core.window == nullptr) return false;
    GtkWindow* window = GTK_WINDOW(core.window);
    if (command == "show") {
      gtk_widget_show(core.window);
      call.responder.resolve(nullptr);
    } else if (command == "unminimize") {
      gtk_window_deiconify(window);
      call.responder.resolve(nullptr);
    } else if (command == "set_focus") {
      gtk_window_present(window);
      call.responder.resolve(nullptr);
    } else if (command == "is_visible") {
      call.responder.resolve(gtk_widget_get_visible(core.window) != FALSE);
    } else if (command == "is_minimized") {
      call.responder.resolve(window_state_is(core, GDK_WINDOW_STATE_ICONIFIED));
    } else if (command == "is_maximized") {
      call.responder.resolve(window_state_is(core, GDK_WINDOW_STATE_MAXIMIZED));
    } else if (command == "is_focused") {
      call.responder.resolve(gtk_window_is_active(window) != FALSE);
    } else if (command == "title") {
      call.responder.resolve(gtk_window_get_title(window));
    } else if (command == "inner_size") {
      int width = 0;
      int height = 0;
      gtk_window_get_size(window, &width, &height);
      call.responder.resolve(json::Json{{"width", width}, {"height", height}});
    } else if (command == "scale_factor") {
      call.responder.resolve(gtk_widget_get_scale_factor(core.window));
    } else {
      return false;
    }
    return true;
  };
}

// ---- process -----------------------------------------------------------------

PluginHandler process_plugin(ShellCore& core) {
  // exit takes an optional integer code, 0 when absent or null; restart sets the restart flag and
  // exits with 0. For example, {"code": 3} quits with 3, while {"code": "3"} or {"code": 1.5} is
  // rejected as not an i32.
  return [&core](std::string_view command, CommandCall& call) {
    int code = 0;
    if (command == "exit") {
      if (const json::Json* value = find_arg(call, "code")) {
        if (!value->is_number_integer()) {
          call.responder.reject_text(
              invalid_args(call, "code", json::invalid_type(*value, "i32").message));
          return true;
        }
        code = value->get<int>();
      }
    } else if (command == "restart") {
      core.restart_requested = true;
    } else {
      return false;
    }
    // The answer goes out first; the loop ends right after it.
    call.responder.resolve(nullptr);
    // Posting the quit instead of calling it here lets this handler return and the reply be
    // delivered before the loop stops; the quit runs on a later drain.
    ShellCore* core_ptr = &core;
    core.queue->post([core_ptr, code] { core_ptr->quit(code); });
    return true;
  };
}

// ---- dialog ------------------------------------------------------------------

struct DialogRequest {
  // Heap state of one open dialog, owned by its response handler from then on. It holds the core,
  // to drop the dialog from open_dialogs, and the moved-in responder. It also holds the button set
  // that decides what closing the box answers and, for choosers, whether several files may be
  // returned.
  ShellCore* core;
  Responder responder;
  std::string buttons;  // message boxes: "Ok", "OkCancel", "YesNo", "YesNoCancel"
  bool multiple = false;
};

void forget_dialog(ShellCore& core, GtkWidget* dialog) {
  std::erase(core.open_dialogs, dialog);
}

// Any response other than OK, YES or NO, including closing the window, answers "Cancel".
std::string_view button_name(gint response) {
  switch (response) {
    case GTK_RESPONSE_OK:
      return "Ok";
    case GTK_RESPONSE_YES:
      return "Yes";
    case GTK_RESPONSE_NO:
      return "No";
    default:
      return "Cancel";
  }
}

// Takes ownership of the request. Closing an "Ok" box answers "Ok", closing a "YesNo" box answers
// "No", and closing an "OkCancel" or "YesNoCancel" box answers "Cancel". The dialog leaves
// open_dialogs before it is destroyed, so the test plugin never picks a destroyed widget.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogRequest> request(static_cast<DialogRequest*>(data));
  // Closing a box that offers no Cancel answers its "No" (or its only button).
  if (response == GTK_RESPONSE_DELETE_EVENT || response == GTK_RESPONSE_CANCEL) {
    if (request->buttons == "Ok") response = GTK_RESPONSE_OK;
    if (request->buttons == "YesNo") response = GTK_RESPONSE_NO;
  }
  request->responder.resolve(std::string(button_name(response)));
  forget_dialog(*request->core, GTK_WIDGET(dialog));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message(ShellCore& core, CommandCall& call) {
  const auto message = string_arg(call, "message", true);
  if (!message) return;
  if (call.responder.is_answered()) return;
  const auto title = string_arg(call, "title", false);
  const auto kind = string_arg(call, "kind", false);
  auto buttons = string_arg(call, "buttons", false);
  // The labels of an "OkCancel" box's buttons, when the page names them
  // ("Delete", "Cancel"); the answer is still "Ok" or "Cancel".
  const auto ok_label = string_arg(call, "okLabel", false);
  const auto cancel_label = string_arg(call, "cancelLabel", false);
  // A mistyped optional argument has already rejected the call, so no dialog is built for it.
  if (call.responder.is_answered()) return;
  if (!buttons) buttons = "Ok";
  GtkMessageType type = GTK_MESSAGE_INFO;
  // Any kind other than "warning" or "error", or none at all, gives an information box.
  if (kind == "warning") type = GTK_MESSAGE_WARNING;
  if (kind == "error") type = GTK_MESSAGE_ERROR;
  // The text goes in through "%s", so a percent sign in the message is shown literally instead of
  // being read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(core.window), GTK_DIALOG_MODAL, type,
                                             GTK_BUTTONS_NONE, "%s", message->c_str());
  if (title) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  // Only OkCancel honours the page's labels. An unknown set such as "Maybe" falls to the last
  // branch and is stored as "Ok", so closing that box answers "Ok".
  if (*buttons == "OkCancel") {
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), cancel_label ? cancel_label->c_str() : "_Cancel",
                           GTK_RESPONSE_CANCEL, ok_label ? ok_label->c_str() : "_OK",
                           GTK_RESPONSE_OK, nullptr);
  } else if (*buttons == "YesNo") {
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_No", GTK_RESPONSE_NO, "_Yes", GTK_RESPONSE_YES,
                           nullptr);
  } else if (*buttons == "YesNoCancel") {
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_No",
                           GTK_RESPONSE_NO, "_Yes", GTK_RESPONSE_YES, nullptr);
  } else {
    buttons = "Ok";
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
  }
  // The responder moves into the request: this function returns while the box is open, and
  // on_message_response answers the call later.
  auto* request = new DialogRequest{&core, std::move(call.responder), *buttons};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), request);
  core.open_dialogs.push_back(dialog);
  gtk_widget_show(dialog);
}

// Only an accepted chooser yields paths. With multiple, the answer is the array, possibly empty;
// otherwise it is the first path or null. Cancelling or closing answers null, and picking /a and
// /b with multiple answers ["/a", "/b"].
void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogRequest> request(static_cast<DialogRequest*>(data));
  json::Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json::Json paths = json::Json::array();
    for (GSList* item = files; item != nullptr; item = item->next) {
      paths.push_back(static_cast<const char*>(item->data));
    }
    g_slist_free_full(files, g_free);
    if (request->multiple) {
      answer = std::move(paths);
    } else if (!paths.empty()) {
      answer = paths.front();
    }
  }
  request->responder.resolve(answer);
  forget_dialog(*request->core, GTK_WIDGET(dialog));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Builds one GtkFileFilter per object entry of the optional filters array. Entries that are not
// objects and extensions that are not strings are skipped without an error, and an extension "png"
// becomes the pattern "*.png".
void add_filters(GtkFileChooser* chooser, const CommandCall& call) {
  const json::Json* filters = find_arg(call, "filters");
  if (filters == nullptr || !filters->is_array()) return;
  for (const json::Json& entry : *filters) {
    if (!entry.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    const auto name = entry.find("name");
    if (name != entry.end() && name->is_string()) {
      gtk_file_filter_set_name(filter, name->get<std::string>().c_str());
    }
    const auto extensions = entry.find("extensions");
    if (extensions != entry.end() && extensions->is_array()) {
      for (const json::Json& extension : *extensions) {
        if (extension.is_string()) {
          gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
        }
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void show_chooser(ShellCore& core, CommandCall& call, bool save) {
  const auto title = string_arg(call, "title", false);
  const auto default_path = string_arg(call, "defaultPath", false);
  const auto directory = bool_arg(call, "directory");
  const auto multiple = bool_arg(call, "multiple");
  if (call.responder.is_answered()) return;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  // directory applies only when opening, and multiple below only when not saving.
  if (!save && directory.value_or(false)) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title ? title->c_str() : nullptr, GTK_WINDOW(core.window), action, "_Cancel",
      GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, !save && multiple.value_or(false));
  // The overwrite question appears only when a save chooser picks an existing file.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // An existing folder opens as it is. Any other path sets its parent as the folder and, when
  // saving, its last component as the proposed name. Saving with "/home/u/notes.txt" starts in
  // /home/u with notes.txt filled in; opening with it just starts in /home/u.
  if (default_path) {
    const std::filesystem::path path(*default_path);
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else {
      if (path.has_parent_path()) {
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      }
      if (save) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    }
  }
  add_filters(chooser, call);
  auto* request = new DialogRequest{&core, std::move(call.responder), {}, !save && *multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), request);
  core.open_dialogs.push_back(dialog);
  gtk_widget_show(dialog);
}

PluginHandler dialog_plugin(ShellCore& core) {
  return [&core](std::string_view command, CommandCall& call) {
    if (command == "message") {
      show_message(core, call);
    } else if (command == "open" || command == "save") {
      show_chooser(core, call, command == "save");
    } else {
      return false;
    }
    return true;
  };
}

// ---- opener ------------------------------------------------------------------

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  // Takes back the responder that launch_default put on the heap, resolving null on success or
  // rejecting with GLib's message.
  std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    responder->resolve(nullptr);
  } else {
    responder->reject_text(error->message);
    g_error_free(error);
  }
}

// Asynchronous, so the main loop keeps running while the desktop starts the handler; the responder
// travels as the callback's user data.
void launch_default(const std::string& uri, Responder responder) {
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, on_launched,
                                          new Responder(std::move(responder)));
}

struct RevealRequest {
  Responder responder;
  std::string folder_uri;
};

// Owns the request: the responder is answered here on success, or otherwise moved on to
// launch_default, and the request is freed on return.
void on_shown_items(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealRequest> request(static_cast<RevealRequest*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    request->responder.resolve(nullptr);
    return;
  }
  g_error_free(error);
  // No file manager serves the standard interface: open the folder instead.
  launch_default(request->folder_uri, std::move(request->responder));
}

// A relative path is made absolute against the working directory. If that fails, or nothing exists
// there, the call is rejected, quoting the path as the page sent it.
void reveal_item(CommandCall& call) {
  const auto path_text = string_arg(call, "path", true);
  if (!path_text) return;
  std::error_code error;
  const std::filesystem::path path = std::filesystem::absolute(*path_text, error);
  if (error || !std::filesystem::exists(path, error)) {
    call.responder.reject_text(fill_placeholders(kPathDoesNotExist, {*path_text}));
    return;
  }
  gchar* item_uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  gchar* folder_uri = g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr);
  // A folder URI that could not be built becomes empty text for the fallback.
  auto* request = new RevealRequest{std::move(call.responder), folder_uri ? folder_uri : ""};
  g_free(folder_uri);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus or an item URI, the folder is opened directly and the request freed, its
  // responder already moved out.
  if (bus == nullptr || item_uri == nullptr) {
    launch_default(request->folder_uri, std::move(request->responder));
    delete request;
  } else {
    const gchar* uris[] = {item_uri, nullptr};
    // Asks the file manager to show the item. NO_AUTO_START keeps D-Bus from starting a file
    // manager just for this, and after 5000 ms the call fails into the folder fallback.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, on_shown_items, request);
  }
  if (bus != nullptr) g_object_unref(bus);
  g_free(item_uri);
}

PluginHandler opener_plugin() {
  return [](std::string_view command, CommandCall& call) {
    if (command == "open_url") {
      const auto url = string_arg(call, "url", true);
      if (!url) return true;
      if (!is_openable_url(*url)) {
        call.responder.reject_text(fill_placeholders(kNotAllowedToOpenUrl, {*url}));
        return true;
      }
      launch_default(*url, std::move(call.responder));
    } else if (command == "reveal_item_in_dir") {
      reveal_item(call);
    } else {
      return false;
    }
    return true;
  };
}

// ---- notification -------------------------------------------------------------

std::mutex& notification_mutex() {
  // Serializes the notification threads so that only one of them talks to libnotify at a time.
  static std::mutex mutex;
  return mutex;
}

// What a click on a shown notification reports to the page: the page's own
// id and extra data for it, as the page passed them.
struct NotificationClick {
  // Freed by delete_notification_click when libnotify releases the action.
  ShellCore* core;
  json::Json id;
  json::Json extra;
};

// Runs on the main loop, where libnotify delivers the service's signals.
void on_notification_default_action(NotifyNotification*, char*, gpointer data) {
  // For a notification shown with id 7 and no extra, the payload is
  // {"actionTypeId":"tap","notification":{"id":7,"extra":null}}.
  const auto* click = static_cast<const NotificationClick*>(data);
  const json::Json payload{
      {"actionTypeId", "tap"},
      {"notification", json::Json{{"id", click->id}, {"extra", click->extra}}}};
  click->core->emit_json(kNotificationActionEvent, json::to_compact(payload));
}

void delete_notification_click(gpointer data) {
  delete static_cast<NotificationClick*>(data);
}

// A shown notification stays alive until the service closes it, so that its
// action can still arrive.
void on_notification_closed(NotifyNotification* notification, gpointer) {
  // Drops the reference taken by notify_notification_new, which a successful show leaves in place.
  g_object_unref(notification);
}

struct NotificationRequest {
  std::string title;
  std::string body;
  std::string icon;
  json::Json id;
  json::Json extra;
};

NotificationRequest read_notification_request(const CommandCall& call) {
  // The options may come wrapped ({"options": {...}}) or flat.
  const json::Json* options = find_arg(call, "options");
  // Wrapped options are used only when "options" is an object. Text fields that are absent or not
  // strings become empty, while id and extra are copied as any JSON value, or null when absent. So
  // {"options":{"title":"Hi","id":7}} gives title "Hi", an empty body and icon, and id 7.
  const json::Json& fields = options != nullptr && options->is_object() ? *options : call.args;
  const auto field = [&](std::string_view key) {
    const auto found = fields.find(key);
    return found != fields.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  const auto member = [&](std::string_view key) {
    const auto found = fields.find(key);
    return found != fields.end() ? *found : json::Json(nullptr);
  };
  return {field("title"), field("body"), field("icon"), member("id"), member("extra")};
}

PluginHandler notification_plugin(ShellCore& core) {
  // libnotify is initialised once per process, under the product name, when the plugin is
  // registered.
  if (!notify_is_initted()) notify_init(core.config.product_name.c_str());
  return [&core](std::string_view command, CommandCall& call) {
    if (command == "notify" || command == "show") {
      // The request and responder move into the thread, so the handler returns at once and the
      // thread answers the call.
      NotificationRequest request = read_notification_request(call);
      // Showing one is a D-Bus round trip to the notification service: not
      // on the main thread.
      std::thread([&core, responder = std::move(call.responder),
                   request = std::move(request)]() mutable {
        std::lock_guard lock(notification_mutex());
        // An empty body or icon is passed as null instead of as empty text.
        NotifyNotification* notification = notify_notification_new(
            request.title.c_str(), request.body.empty() ? nullptr : request.body.c_str(),
            request.icon.empty() ? nullptr : request.icon.c_str());
        // A click on the notification itself is its "default" action.
        notify_notification_add_action(
            notification, "default", "Open", on_notification_default_action,
            new NotificationClick{&core, std::move(request.id), std::move(request.extra)},
            delete_notification_click);
        g_signal_connect(notification, "closed", G_CALLBACK(on_notification_closed), nullptr);
        GError* error = nullptr;
        if (notify_notification_show(notification, &error)) {
          responder.resolve(nullptr);
        } else {
          responder.reject_text(error != nullptr ? error->message : "notification failed");
          if (error != nullptr) g_error_free(error);
          // On success the notification keeps its reference for on_notification_closed to drop; on
          // failure it is dropped here.
          g_object_unref(notification);
        }
      }).detach();
    } else if (command == "is_permission_granted") {
      // These permission commands report permission granted on every call.
      call.responder.resolve(true);
    } else if (command == "request_permission" || command == "permission_state" ||
               command == "check_permissions") {
      call.responder.resolve("granted");
    } else if (command == "get_active" || command == "get_pending" || command == "list_channels") {
      call.responder.resolve(json::Json::array());
    } else {
      // Channels, listeners and action types have no desktop counterpart.
      call.responder.resolve(nullptr);
    }
    // Every branch answers, so this handler never leaves a command to the shell's not-found
    // answer.
    return true;
  };
}

// ---- test (test mode only) ------------------------------------------------------

struct TestState {
  // Holding each spawned ChildProcess here keeps it for as long as the shell keeps test_state.
  std::vector<ChildProcess> children;
};

struct DialogAnswer {
  GtkDialog* dialog;  // owned reference
  gint response;
  // For a file chooser answered with a path: the path it must show first.
  std::optional<std::string> chosen;
  int checks_left = 50;
};

// A chooser moves to a folder it was given in the background: the answer
// waits (checked every 100 ms, 5 s at most) until the chooser shows the
// chosen path, so a loaded machine does not answer with the old folder.
gboolean answer_dialog_later(gpointer data) {
  auto* answer = static_cast<DialogAnswer*>(data);
  // checks_left starts at 50 and drops on each tick that still checks, so a chooser that never
  // shows the path is answered on the 51st tick. Without a chosen path, the first tick answers.
  if (answer->chosen && answer->checks_left-- > 0) {
    gchar* shown = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(answer->dialog));
    const bool ready = shown != nullptr && *answer->chosen == shown;
    g_free(shown);
    if (!ready) return G_SOURCE_CONTINUE;
  }
  std::unique_ptr<DialogAnswer> owned(answer);
  // Emitting the response runs the same handler a click would, which resolves the page's dialog
  // call and destroys the dialog. The reference taken by answer_dialog keeps the object valid
  // until it is released here.
  gtk_dialog_response(owned->dialog, owned->response);
  g_object_unref(owned->dialog);
  return G_SOURCE_REMOVE;
}

// Puts `path` into the chooser as a person would: the folder itself when
// folders are chosen, its folder and name when saving, the file otherwise.
void choose_path(GtkFileChooser* chooser, const std::string& path) {
  const std::filesystem::path chosen(path);
  // Each of the four chooser actions is handled; creating a folder is treated like choosing one.
  switch (gtk_file_chooser_get_action(chooser)) {
    case GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER:
    case GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER:
      gtk_file_chooser_set_current_folder(chooser, chosen.c_str());
      break;
    case GTK_FILE_CHOOSER_ACTION_SAVE:
      gtk_file_chooser_set_current_folder(chooser, chosen.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, chosen.filename().c_str());
      break;
    case GTK_FILE_CHOOSER_ACTION_OPEN:
      gtk_file_chooser_select_filename(chooser, chosen.c_str());
      break;
  }
}

// Starts sh, which prints the background sleep's pid and then becomes a sleep itself, so both the
// child's pid and the grandchild's pid name sleeping processes.
void spawn_process_group(ShellCore& core, CommandCall& call) {
  SpawnOptions options;
  options.program = "sh";
  // The background sleep is the grandchild that only a kill of the whole
  // process group reaches.
  options.args = {"-c", "sleep 300 & echo $!; exec sleep 300"};
  options.stdout_mode = StdioMode::Pipe;
  options.process_groups = core.config.test_process_groups;
  auto child = spawn_process(std::move(options));
  if (!child.has_value()) {
    call.responder.reject_text(child.error().to_string());
    return;
  }
  std::string line;
  char byte = 0;
  // Reads stdout one byte at a time up to the first newline, which ends the grandchild's pid:
  // "12345\n" gives grandchildPid 12345.
  while (::read(child->stdout_fd(), &byte, 1) == 1 && byte != '\n')
    line.push_back(byte);
  const pid_t child_pid = child->pid();
  std::static_pointer_cast<TestState>(core.test_state)
      ->children.push_back(std::move(child).value());
  call.responder.resolve(json::Json{{"childPid", child_pid}, {"grandchildPid", std::stol(line)}});
}

// The window as the display shows it, as PNG bytes in base64. Read from the
// X server rather than from WebKit's page snapshot, which takes the web
// process down on some pages when it draws without GPU compositing.
void take_screenshot(ShellCore& core, CommandCall& call) {
  // A window that is not realized yet, or whose pixels cannot be read or encoded as PNG, rejects
  // the call.
  GdkWindow* window = gtk_widget_get_window(core.window);
  GdkPixbuf* pixbuf = window == nullptr
                          ? nullptr
                          : gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                       gdk_window_get_height(window));
  gchar* png = nullptr;
  gsize png_size = 0;
  if (pixbuf == nullptr ||
      !gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", nullptr, nullptr)) {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    call.responder.reject_text("the window could not be read from the display");
    return;
  }
  // The PNG bytes are base64-encoded so the answer can carry them as a JSON string.
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(png), png_size);
  call.responder.resolve(std::string(encoded));
  g_free(encoded);
  g_free(png);
  g_object_unref(pixbuf);
}

PluginHandler test_plugin(ShellCore& core) {
  // test_state is created here, so the cast in spawn_process_group finds a TestState. The added
  // commands become callable only in test mode, when this plugin is registered.
  core.test_state = std::make_shared<TestState>();
  core.capability.allow("test", {"emit_events", "echo", "hide_window", "minimize_window",
                                 "answer_dialog", "spawn_process_group", "screenshot"});
  return [&core](std::string_view command, CommandCall& call) {
    if (command == "echo") {
      // Returns the arguments exactly as parsed.
      call.responder.resolve(call.args);
    } else if (command == "emit_events") {
      const auto event = string_arg(call, "event", true);
      if (!event) return true;
      const json::Json* count = find_arg(call, "count");
      // A count that is absent or not an unsigned integer, such as -1 or "3", emits nothing and
      // resolves 0. A count of 3 emits the payloads 0, 1 and 2.
      const std::uint64_t total =
          count != nullptr && count->is_number_unsigned() ? count->get<std::uint64_t>() : 0;
      // From another thread, as the back end's tasks emit.
      std::thread([queue = core.queue, responder = std::move(call.responder), name = *event,
                   total]() mutable {
        for (std::uint64_t index = 0; index < total; ++index) {
          queue->emit(name, std::to_string(index));
        }
        // Resolves with the requested total even when a closed queue refused some of the emits.
        responder.resolve(total);
      }).detach();
    } else if (command == "hide_window") {
      gtk_widget_hide(core.window);
      call.responder.resolve(nullptr);
    } else if (command == "minimize_window") {
      gtk_window_iconify(GTK_WINDOW(core.window));
      call.responder.resolve(nullptr);
    } else if (command == "answer_dialog") {
      const auto button = string_arg(call, "button", true);
      if (!button) return true;
      const auto path = string_arg(call, "path", false);
      if (call.responder.is_answered()) return true;
      if (core.open_dialogs.empty()) {
        call.responder.reject_text(kNoOpenDialog);
        return true;
      }
      GtkWidget* dialog = core.open_dialogs.back();
      // Any button other than Ok, Yes or No maps to Cancel. On a file chooser, Ok becomes ACCEPT,
      // so a chooser answered with Ok and path /tmp/a.txt first selects that file.
      gint response = GTK_RESPONSE_CANCEL;
      if (*button == "Ok") response = GTK_RESPONSE_OK;
      if (*button == "Yes") response = GTK_RESPONSE_YES;
      if (*button == "No") response = GTK_RESPONSE_NO;
      std::optional<std::string> chosen;
      if (GTK_IS_FILE_CHOOSER(dialog) && *button == "Ok") {
        response = GTK_RESPONSE_ACCEPT;
        if (path) {
          choose_path(GTK_FILE_CHOOSER(dialog), *path);
          chosen = *path;
        }
      }
      // The test call resolves at once. The dialog itself is answered on a later tick, and the
      // page's original dialog call settles through its own response handler.
      call.responder.resolve(nullptr);
      auto* answer =
          new DialogAnswer{GTK_DIALOG(g_object_ref(dialog)), response, std::move(chosen)};
      g_timeout_add(100, answer_dialog_later, answer);
    } else if (command == "spawn_process_group") {
      spawn_process_group(core, call);
    } else if (command == "screenshot") {
      take_screenshot(core, call);
    } else {
      return false;
    }
    return true;
  };
}

}  // namespace

// Page scripts are appended in the order core.plugins lists the plugins, and notification_plugin
// initialises libnotify at this point.
void register_plugin_handlers(ShellCore& core) {
  core.plugin_handlers.emplace("app", app_plugin(core));
  core.plugin_handlers.emplace("event", event_plugin(core));
  core.plugin_handlers.emplace("window", window_plugin(core));
  for (const Plugin plugin : core.plugins) {
    switch (plugin) {
      case Plugin::SingleInstance:
        break;  // acquired before the window exists
      case Plugin::Process:
        core.plugin_handlers.emplace("process", process_plugin(core));
        break;
      case Plugin::Updater:
        core.plugin_handlers.emplace("updater", updater_plugin(core));
        break;
      case Plugin::Dialog:
        core.plugin_handlers.emplace("dialog", dialog_plugin(core));
        core.page_scripts.emplace_back(kDialogScript);
        break;
      case Plugin::Opener:
        core.plugin_handlers.emplace("opener", opener_plugin());
        core.page_scripts.emplace_back(kOpenerScript);
        break;
      case Plugin::Notification:
        core.plugin_handlers.emplace("notification", notification_plugin(core));
        core.page_scripts.emplace_back(kNotificationScript);
        break;
    }
  }
  if (core.config.test_mode) core.plugin_handlers.emplace("test", test_plugin(core));
}

}  // namespace velmoran::app::shell
