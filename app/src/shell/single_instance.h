// One running instance per user session, over the D-Bus session bus.
//
// The running instance owns a well-known name derived from the application
// identifier ("<identifier>.SingleInstance") and serves there the interface
// "org.SingleInstance.DBus" with the method "ExecuteCallback" (the launch's
// argument list and working folder, "(ass)"). A launch that finds the name
// owned calls that method and ends; the running instance then runs its
// callback (the arguments are never read).
//
// Threading: main thread. The callback runs on the main loop.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmoran::app::shell {

inline constexpr const char* kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr const char* kSingleInstanceMethod = "ExecuteCallback";

// "dev.example.app" -> "dev.example.app.SingleInstance" and
// "/dev/example/app/SingleInstance" (a '-' in the identifier becomes '_').
std::string single_instance_bus_name(const std::string& identifier);
std::string single_instance_object_path(const std::string& identifier);

class SingleInstance {
 public:
  enum class Outcome {
    Primary,     // this process owns the name and serves the method
    HandedOver,  // another instance runs; it was told, this one should end
    NoBus,       // no session bus (or the name could not be had): run alone
  };

  // Tries to become the running instance. Blocks on the bus (a few round
  // trips; the hand-over call waits up to 5 seconds for the other instance).
  static std::unique_ptr<SingleInstance> acquire(const std::string& identifier,
                                                 std::function<void()> on_second_instance,
                                                 Outcome& outcome);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Gives the name up now (before a restart executes the program again).
  void release();

 private:
  SingleInstance() = default;
  static void on_method_call(GDBusConnection* connection, const char* sender,
                             const char* object_path, const char* interface_name,
                             const char* method_name, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer data);

  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  std::string name_;
  bool owns_name_ = false;
  std::function<void()> on_second_instance_;
};

}  // namespace velmoran::app::shell
