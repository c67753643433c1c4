/*
 * Keeps one running copy of the application per user session on the D-Bus session bus. acquire
 * connects, serves the callback object at a path built from the identifier, and only then asks the
 * bus for the matching well-known name without queueing. If it gets the name, the returned object
 * holds the connection, the registration and the name until release or destruction. Otherwise the
 * launch sends its own argument list and working folder to the owner and gets nothing back. The
 * owner answers each such call at once, then runs the stored callback.
 */
#include "single_instance.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "velmoran/app/shell/shell.h"

namespace velmoran::app::shell {

namespace {

// org.freedesktop.DBus.RequestName flags and answers.
constexpr guint32 kDoNotQueue = 4;
// Answer codes from RequestName; any other answer means another connection holds the name.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
// Bounds how long a second launch waits on an owner that does not reply.
constexpr int kHandOverTimeoutMs = 5000;

constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='org.SingleInstance.DBus'>"
    "    <method name='ExecuteCallback'>"
    "      <arg name='argv' type='as' direction='in'/>"
    "      <arg name='cwd' type='s' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

// Sends this process's argument list and working folder to the owner of name at path, and blocks
// until the reply or the timeout. A working folder that cannot be read is sent as an empty string,
// because the error_code overload of current_path returns an empty path on failure.
void hand_over(GDBusConnection* bus, const std::string& name, const std::string& path) {
  GVariantBuilder argv;
  g_variant_builder_init(&argv, G_VARIANT_TYPE("as"));
  for (const std::string& arg : own_arguments())
    g_variant_builder_add(&argv, "s", arg.c_str());
  std::error_code error;
  const std::string cwd = std::filesystem::current_path(error).string();
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name.c_str(), path.c_str(), kSingleInstanceInterface, kSingleInstanceMethod,
      g_variant_new("(ass)", &argv, cwd.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kHandOverTimeoutMs, nullptr, &failure);
  // The second launch ends either way; a running instance that did not answer
  // is its own problem, not a reason to start a second window.
  if (reply != nullptr) g_variant_unref(reply);
  if (failure != nullptr) g_error_free(failure);
}

}  // namespace

// Each argument in /proc/self/cmdline ends with a NUL byte, so "app\0--x\0" gives {"app", "--x"}.
// Bytes after the last NUL are dropped, and a file that cannot be opened gives an empty list.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  FILE* file = std::fopen("/proc/self/cmdline", "rb");
  if (file == nullptr) return args;
  std::string current;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    if (c == '\0') {
      args.push_back(std::move(current));
      // Cleared after the move because a moved-from string is valid but unspecified.
      current.clear();
    } else {
      current.push_back(static_cast<char>(c));
    }
  }
  std::fclose(file);
  return args;
}

// Dots stay and each '-' becomes '_', so "org.my-app" gives "org.my_app.SingleInstance".
std::string single_instance_bus_name(const std::string& identifier) {
  std::string name = identifier + ".SingleInstance";
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

// D-Bus object path elements allow only letters, digits and '_'. So each '.' starts a new element
// and each '-' becomes '_': "org.my-app" gives "/org/my_app/SingleInstance".
std::string single_instance_object_path(const std::string& identifier) {
  std::string path = "/" + identifier + "/SingleInstance";
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& identifier,
                                                        std::function<void()> on_second_instance,
                                                        Outcome& outcome) {
  // Every early return below leaves this at NoBus, so the caller runs alone when the bus, the
  // registration or the name request fails.
  outcome = Outcome::NoBus;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "single instance unavailable: %s\n", error->message);
    g_error_free(error);
    return nullptr;
  }
  // Held in a unique_ptr so that any failed step below destroys it, which unregisters the object
  // and drops the connection.
  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  instance->bus_ = bus;
  instance->name_ = single_instance_bus_name(identifier);
  instance->on_second_instance_ = std::move(on_second_instance);
  const std::string path = single_instance_object_path(identifier);

  // The object is served before the name is taken, so a launch that sees the
  // name always finds the method behind it.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {
      &SingleInstance::on_method_call, nullptr, nullptr, {}};
  // instance.get() is the user data every method call receives, so the registration must not
  // outlive the instance; release and the destructor remove it.
  instance->registration_ = g_dbus_connection_register_object(
      bus, path.c_str(), node->interfaces[0], &vtable, instance.get(), nullptr, &error);
  g_dbus_node_info_unref(node);
  if (instance->registration_ == 0) {
    std::fprintf(stderr, "single instance unavailable: %s\n", error->message);
    g_error_free(error);
    return nullptr;
  }

  // With DoNotQueue the bus answers at once instead of lining this connection up to inherit the
  // name when the owner leaves.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", instance->name_.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "single instance unavailable: %s\n", error->message);
    g_error_free(error);
    return nullptr;
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // AlreadyOwner counts as success too, for a connection that holds the name already.
  if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
    instance->owns_name_ = true;
    outcome = Outcome::Primary;
    return instance;
  }
  // The instance is dropped on return, which unregisters its object and releases the connection.
  hand_over(bus, instance->name_, path);
  outcome = Outcome::HandedOver;
  return nullptr;
}

void SingleInstance::on_method_call(GDBusConnection*, const char*, const char*, const char*,
                                    const char* method_name, GVariant*,
                                    GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<SingleInstance*>(data);
  // The launch's arguments and working folder are deliberately not read: a
  // second launch only brings the running window forward.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The empty reply goes out before the callback runs, so the waiting launch is freed even if the
  // callback takes long. The callback runs only for the expected method name and only when one was
  // given.
  if (g_strcmp0(method_name, kSingleInstanceMethod) == 0 && self->on_second_instance_) {
    self->on_second_instance_();
  }
}

// Safe to repeat: each step clears its own flag, and the destructor calls it again after any
// explicit call. Errors from ReleaseName are ignored, and the connection stays open until
// destruction.
void SingleInstance::release() {
  if (bus_ == nullptr) return;
  if (registration_ != 0) {
    g_dbus_connection_unregister_object(bus_, registration_);
    registration_ = 0;
  }
  if (owns_name_) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    owns_name_ = false;
  }
}

SingleInstance::~SingleInstance() {
  release();
  if (bus_ != nullptr) g_object_unref(bus_);
}

}  // namespace velmoran::app::shell
