// The "updater" plugin: the page's way to the self-update (updater.h). Each
// command's network and file work runs on a thread of its own and answers
// through the responder; the GTK thread never waits for the feed.
//
// "check" answers the found update as a record with a resource id ("rid"),
// which "download_and_install" takes back together with the channel that
// receives the download's progress events.
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "../core.h"
#include "velmoran/app/updater/updater.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app::shell {

namespace {

// The page names an update that this run never found (its id fills "{}").
constexpr std::string_view kUnknownUpdate = "no update with resource id {} was found";
// The update client could not be built (libcurl's reason fills "{}").
constexpr std::string_view kNoUpdateClient = "the update client could not be started: {}";

// Shared by the handler and the threads it starts; those may outlive a call.
struct UpdaterState {
  updater::UpdaterSettings settings;
  std::shared_ptr<llm::HttpClient> http;
  std::string http_error;  // why `http` is null
  std::mutex mutex;
  std::map<std::uint64_t, updater::FoundUpdate> found;  // guarded by mutex
  std::uint64_t next_rid = 1;                           // guarded by mutex
};

json::Json update_record(std::uint64_t rid, const updater::FoundUpdate& update) {
  return json::Json{{"rid", rid},
                    {"version", update.version},
                    {"currentVersion", update.current_version},
                    {"date", update.date ? json::Json(*update.date) : json::Json(nullptr)},
                    {"body", update.body}};
}

json::Json event_message(const updater::DownloadEvent& event) {
  using Kind = updater::DownloadEvent::Kind;
  switch (event.kind) {
    case Kind::Started:
      return json::Json{{"event", "Started"},
                        {"data",
                         {{"contentLength", event.content_length ? json::Json(*event.content_length)
                                                                 : json::Json(nullptr)}}}};
    case Kind::Progress:
      return json::Json{{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
    case Kind::Finished:
      return json::Json{{"event", "Finished"}};
  }
  return nullptr;
}

void check(const std::shared_ptr<UpdaterState>& state, Responder responder) {
  std::thread([state, responder = std::move(responder)]() mutable {
    if (!state->http) {
      responder.reject_text(fill_placeholders(kNoUpdateClient, {state->http_error}));
      return;
    }
    auto found = updater::check_for_update(state->settings, *state->http, CancellationToken());
    if (!found.has_value()) {
      responder.reject_text(found.error().message);
    } else if (!*found) {
      responder.resolve(nullptr);
    } else {
      std::lock_guard lock(state->mutex);
      const std::uint64_t rid = state->next_rid++;
      responder.resolve(update_record(rid, **found));
      state->found.emplace(rid, std::move(**found));
    }
  }).detach();
}

void download_and_install(const std::shared_ptr<UpdaterState>& state,
                          std::shared_ptr<MainQueue> queue, CommandCall& call) {
  const auto rid = call.args.find("rid");
  const auto channel = call.args.find("onEvent");
  if (rid == call.args.end() || !rid->is_number_unsigned()) {
    call.responder.reject_text(fill_placeholders(
        kInvalidArgs,
        {"rid", call.command, fill_placeholders(kMissingRequiredKey, {call.command, "rid"})}));
    return;
  }
  if (channel == call.args.end() || !channel->is_number_unsigned()) {
    call.responder.reject_text(fill_placeholders(
        kInvalidArgs, {"onEvent", call.command,
                       fill_placeholders(kMissingRequiredKey, {call.command, "onEvent"})}));
    return;
  }
  const std::uint64_t id = rid->get<std::uint64_t>();
  std::optional<updater::FoundUpdate> update;
  {
    std::lock_guard lock(state->mutex);
    if (const auto found = state->found.find(id); found != state->found.end()) {
      update = found->second;
    }
  }
  if (!update) {
    call.responder.reject_text(fill_placeholders(kUnknownUpdate, {std::to_string(id)}));
    return;
  }
  if (!state->http) {
    call.responder.reject_text(fill_placeholders(kNoUpdateClient, {state->http_error}));
    return;
  }
  const std::string event_name = channel_event_name(channel->get<std::uint64_t>());
  std::thread([state, queue = std::move(queue), responder = std::move(call.responder),
               update = std::move(*update), event_name]() mutable {
    const auto on_event = [&](const updater::DownloadEvent& event) {
      queue->emit(event_name, json::to_compact(event_message(event)));
    };
    const auto installed =
        updater::download_and_install(state->settings, *state->http, update,
                                      updater::running_executable(), on_event, CancellationToken());
    if (installed.has_value()) {
      responder.resolve(nullptr);
    } else {
      responder.reject_text(installed.error().message);
    }
  }).detach();
}

}  // namespace

std::string channel_event_name(std::uint64_t channel) {
  return "channel:" + std::to_string(channel);
}

PluginHandler updater_plugin(ShellCore& core) {
  auto state = std::make_shared<UpdaterState>();
  state->settings = core.config.updater;
  auto http = llm::HttpClient::create(
      llm::HttpClientOptions(std::chrono::seconds(30), std::chrono::seconds(60)));
  if (http.has_value()) {
    state->http = std::move(http).value();
  } else {
    state->http_error = http.error().to_string();
  }
  return [state, &core](std::string_view command, CommandCall& call) {
    if (command == "check") {
      check(state, std::move(call.responder));
    } else if (command == "download_and_install") {
      download_and_install(state, core.queue, call);
    } else {
      return false;
    }
    return true;
  };
}

}  // namespace velmoran::app::shell
