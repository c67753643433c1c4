// fake_notification_daemon: a stand-in for the desktop's notification
// service on a test's private session bus. It owns
// org.freedesktop.Notifications, answers the calls libnotify makes, and
// appends one JSON line per notification ({"app", "summary", "body",
// "icon", "id", "actions"}) to the file given as its argument. A line
// "invoke ID ACTION" on its standard input makes it report that the user
// chose ACTION on notification ID (ActionInvoked), after which the
// notification closes (NotificationClosed, reason 2: dismissed by the user).
// It ends when the bus goes.
//
//   fake_notification_daemon LOG_FILE   (DBUS_SESSION_BUS_ADDRESS set)
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// Introspection data for the one interface on_bus registers. Notify takes eight arguments (s u s s
// s as a{sv} i) and returns a u; on_call reads children 0, 2, 3, 4 and 5 of it and ignores the
// others.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "</interface></node>";

// Set once by main before the loop starts. on_call reopens the file in append mode for each Notify
// and closes it again, so every line is complete on disk before the reply goes out.
const char* log_path = nullptr;
// Ids start at 1 and go up by one per Notify. The replaces-id argument (child 1) is never read, so
// each call gets a fresh id.
guint32 next_id = 1;
// Stays null until on_bus runs; emit_signal sends nothing while it is null.
GDBusConnection* connection = nullptr;

std::string json_string(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '"' || *c == '\\') out += '\\';
    // The cast makes bytes of 0x80 and above compare as large numbers rather than negative ones,
    // so they are not escaped.
    if (static_cast<unsigned char>(*c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned char>(*c));
      out += escape;
      continue;
    }
    out += *c;
  }
  return out + "\"";
}

// Methods are matched by name. Anything not matched, in practice CloseNotification, gets an empty
// reply and has no effect.
void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    // The array ends in nullptr because the ^as format reads a null-terminated string array.
    const char* caps[] = {"body", "actions", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
  } else if (g_strcmp0(method, "Notify") == 0) {
    const char* app = nullptr;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    // The &s format borrows pointers into `parameters` rather than copying, so none of these
    // strings are freed.
    g_variant_get_child(parameters, 0, "&s", &app);
    g_variant_get_child(parameters, 2, "&s", &icon);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    const char** actions = nullptr;
    // ^a&s allocates only the pointer array, and the strings it points to are borrowed; that is
    // why a single g_free of the array is enough.
    g_variant_get_child(parameters, 5, "^a&s", &actions);
    // Actions come as pairs: key, label.
    std::string action_keys = "[";
    // Steps two at a time and keeps only the keys. For {"default","Open","later","Later"} the
    // result is ["default","later"]. With an odd count, the last key has no label; the break stops
    // there so the step never jumps past the terminating null.
    for (const char** action = actions; action != nullptr && *action != nullptr; action += 2) {
      if (action_keys.size() > 1) action_keys += ',';
      action_keys += json_string(*action);
      if (action[1] == nullptr) break;
    }
    action_keys += ']';
    g_free(actions);
    const guint32 id = next_id++;
    // If the log cannot be opened, the caller still gets an id but no line is written.
    FILE* log = std::fopen(log_path, "a");
    if (log != nullptr) {
      std::fprintf(log,
                   "{\"app\":%s,\"summary\":%s,\"body\":%s,\"icon\":%s,\"id\":%u,"
                   "\"actions\":%s}\n",
                   json_string(app).c_str(), json_string(summary).c_str(),
                   json_string(body).c_str(), json_string(icon).c_str(), id, action_keys.c_str());
      std::fclose(log);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// Sends a broadcast signal (no destination) from the notifications object path on its interface.
void emit_signal(const char* name, GVariant* parameters) {
  if (connection == nullptr) return;
  g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", name, parameters, nullptr);
}

// "invoke ID ACTION": the user chose ACTION on notification ID.
gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  // Reads one line per wakeup. End of file or an error on standard input removes the watch, but
  // the daemon keeps running until it loses the bus name.
  const GIOStatus status = g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_free(line);
    return G_SOURCE_REMOVE;
  }
  unsigned id = 0;
  char action[256] = {};
  // A line counts only if it has the word "invoke", an unsigned id and an action of up to 255
  // non-space characters; every other line is ignored without a reply. For example, "invoke 3
  // default" sends ActionInvoked(3, "default") and then NotificationClosed(3, 2). The id is not
  // checked against the ids handed out.
  if (line != nullptr && std::sscanf(line, "invoke %u %255s", &id, action) == 2) {
    emit_signal("ActionInvoked", g_variant_new("(us)", id, action));
    emit_signal("NotificationClosed", g_variant_new("(uu)", id, 2u));
    // Flushes first so both signals are on the bus before the test reads the acknowledgement
    // below.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    std::printf("invoked %u\n", id);
    std::fflush(stdout);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

// Runs once the session connection exists, which is before the name is owned. The object is
// therefore registered before on_name prints "ready". The vtable is static because the
// registration keeps a pointer to it.
void on_bus(GDBusConnection* bus, const char*, gpointer) {
  connection = bus;
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                    &vtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

// The flush matters because standard output to a pipe is buffered, and a test waiting for "ready"
// would otherwise stall.
void on_name(GDBusConnection*, const char*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

// Called when the name cannot be acquired or is lost, including when the bus connection closes.
// Quitting the loop lets main clean up and return 0.
void on_lost(GDBusConnection*, const char*, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

// Exits with status 2 on a wrong argument count. G_BUS_TYPE_SESSION connects to the bus named by
// the environment.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_notification_daemon LOG_FILE\n");
    return 2;
  }
  log_path = argv[1];
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const guint owner =
      g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications",
                     G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name, on_lost, loop, nullptr);
  // Watches file descriptor 0. A hangup also wakes on_input, which then reads end of file and
  // removes the watch.
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
  // Runs until on_lost quits the loop.
  g_main_loop_run(loop);
  g_io_channel_unref(input);
  g_bus_unown_name(owner);
  g_main_loop_unref(loop);
  return 0;
}
