// One command call through a dispatcher, as the page makes it, waiting for
// the answer of a command that runs as a task.
#pragma once

#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "velmoran/app/shell/shell.h"
#include "velmoran/base/json.h"

namespace velmoran::app::testing_support {

// The reply text, or nothing when the dispatcher left the name to the shell.
template <class Dispatcher>
std::optional<std::string> dispatch_call(Dispatcher& dispatcher, std::string command,
                                         std::string_view args) {
  std::promise<std::string> replied;
  auto answer = replied.get_future();
  shell::CommandCall command_call{
      command, json::parse_keeping_duplicates(args).value(),
      shell::Responder::for_test(command, [&](std::string reply) { replied.set_value(reply); })};
  if (!dispatcher.dispatch(command_call)) return std::nullopt;
  return answer.get();
}

}  // namespace velmoran::app::testing_support
