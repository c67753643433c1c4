#include "velmoran/app/lib/dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "velmoran/base/blocking_pool.h"

namespace velmoran::app {

void Dispatcher::add(std::string name, CommandRuns runs, Body body) {
  const auto [entry, inserted] = commands_.emplace(std::move(name), Entry{runs, std::move(body)});
  if (!inserted) {
    std::fprintf(stderr, "command registered twice: %s\n", entry->first.c_str());
    std::abort();
  }
}

void Dispatcher::publish_state(std::shared_ptr<AppState> state) {
  if (state_ == nullptr) state_ = std::move(state);
}

bool Dispatcher::dispatch(shell::CommandCall& call) {
  // Exact, case-sensitive matching: no trimming, folding or prefixes.
  const auto found = commands_.find(call.command);
  if (found == commands_.end()) return false;
  if (state_ == nullptr) {
    call.responder.reject_text(fill_placeholders(shell::kStateNotManaged, {"state", call.command}));
    return true;
  }
  const Entry& entry = found->second;
  if (entry.runs == CommandRuns::Sync) {
    entry.body(*state_, call);
    return true;
  }
  // Nobody waits for the task: it answers through the responder it took.
  auto task = spawn_blocking([body = entry.body, state = state_, call = std::move(call)]() mutable {
    body(*state, call);
  });
  (void)task;
  return true;
}

const json::Json* find_argument(const json::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const json::Json* last = nullptr;
  for (const auto& [name, value] : args.items()) {
    if (name == key) last = &value;
  }
  return last;
}

}  // namespace velmoran::app
