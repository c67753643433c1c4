// The scripts the shell injects into the application's page before any of the
// page's own scripts run (top frame only). User scripts are not subject to the
// page's content security policy, which is what lets the bridge exist without
// weakening it.
#pragma once

#include <string_view>

namespace velmoran::app::shell {

// The script message handler the runtime posts to.
inline constexpr std::string_view kMessageHandlerName = "velmoran";

// Defines the frozen `window.__VELMORAN__` (invoke, listen, once, emit,
// emitTo) and the delivery function the shell calls with event batches.
extern const std::string_view kRuntimeScript;

// The dialog plugin: `window.alert` and `window.confirm` as message boxes.
extern const std::string_view kDialogScript;

// The opener plugin: clicks on "_blank" links, or with Ctrl or Shift held,
// open http, https, mailto and tel URLs outside the application.
extern const std::string_view kOpenerScript;

// The notification plugin: the page's `Notification` object.
extern const std::string_view kNotificationScript;

}  // namespace velmoran::app::shell
