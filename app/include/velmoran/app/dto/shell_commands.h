// The commands of feedback and usage analytics, in the order of the command table.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "velmoran/app/dto/app_records.h"
#include "velmoran/app/dto/command.h"

namespace velmoran::app {

// Runs asynchronously, unlike the three analytics commands below, which run on the main thread;
// its result can fail but carries no value.
struct SendFeedback {
  static constexpr CommandInfo kInfo{"send_feedback", Runs::Async, "sends the user's feedback"};
  struct Args {
    // Defaults to Bug, so a default-built Args is a bug report.
    FeedbackKind kind = FeedbackKind::Bug;
    std::string message;
    // Left empty when no address is given.
    std::optional<std::string> email;
  };
  // Pairs each wire key with its Args member, in declaration order; the keys match the member
  // names.
  static constexpr auto kArgs = arguments(arg("kind", &Args::kind), arg("message", &Args::message),
                                          arg("email", &Args::email));
  using Result = Fallible<Nothing>;
};

struct GetAnalyticsEnabled {
  static constexpr CommandInfo kInfo{"get_analytics_enabled", Runs::MainThread,
                                     "whether product-usage events are sent"};
  using Args = NoArgs;
  // An empty argument list, matching NoArgs.
  static constexpr auto kArgs = arguments();
  using Result = Infallible<bool>;
};

struct SetAnalyticsEnabled {
  static constexpr CommandInfo kInfo{"set_analytics_enabled", Runs::MainThread,
                                     "turns product-usage events on or off"};
  struct Args {
    // Starts false, so a default-built Args turns analytics off.
    bool enabled = false;
  };
  static constexpr auto kArgs = arguments(arg("enabled", &Args::enabled));
  using Result = Fallible<Nothing>;
};

// The view is a closed set, so a usage event carries nothing beyond its name.
struct TrackViewOpened {
  static constexpr CommandInfo kInfo{
      "track_view_opened", Runs::MainThread,
      "records that the user opened a view, as a product-usage event"};
  struct Args {
    View view = View::Settings;
  };
  // Answers nothing (NoResult), unlike the Fallible and Infallible results of the commands above.
  static constexpr auto kArgs = arguments(arg("view", &Args::view));
  using Result = NoResult;
};

using ShellCommands =
    std::tuple<SendFeedback, GetAnalyticsEnabled, SetAnalyticsEnabled, TrackViewOpened>;

}  // namespace velmoran::app
