/*
 * Wraps the agent's session requests over a JSON-RPC connection. Each failure becomes an internal
 * EngineError whose text fills a fixed template. Opening a session, new or loaded, pairs the
 * agent's answer with a SessionSubscription that receives that session's notifications. set_mode
 * and set_config_option are plain requests. cancel is a notification whose only failure is an
 * ended connection.
 */
#include "velmoran/app/connection/session_requests.h"

#include <utility>

#include "velmoran/base/fixed_text.h"

namespace velmoran::app {

namespace {

// Fills the template's placeholder with the readable form of the request's error.
EngineError failed(std::string_view text, const jsonrpc::RequestFailure& failure) {
  return EngineError::internal(fill_placeholders(text, {jsonrpc::display_text(failure.error)}));
}

// Takes every notification already queued, without waiting; a queued step
// still runs.
void discard_queued(const SessionSubscription& subscription) {
  // try_recv ends the loop at the first empty queue, so only items already delivered are taken.
  while (auto item = subscription.feed().try_recv()) {
    if (auto* step = std::get_if<InOrderStep>(&*item)) step->run();
  }
}

}  // namespace

Result<OpenedSession> acp_new_session(const jsonrpc::ConnectionHandle& client,
                                      const std::shared_ptr<UpdateSubscribers>& subscribers,
                                      std::string_view cwd, const std::optional<std::string>& model,
                                      const std::vector<std::string>& skills,
                                      const CancellationToken& token) {
  json::Json meta = json::Json::object();
  if (model) meta["model"] = *model;
  if (!skills.empty()) meta["skills"] = skills;
  // _meta is always sent, as an empty object when neither model nor skills is given.
  json::Json params = {{"cwd", cwd}, {"mcpServers", json::Json::array()}, {"_meta", meta}};
  auto answer = client.request("session/new", std::move(params), token);
  if (!answer.has_value()) return failed(kSessionNewFailed, answer.error());
  auto id = answer->is_object() ? answer->find("sessionId") : answer->end();
  // A non-object answer, a missing sessionId and a non-string one all give the same error.
  if (id == answer->end() || !id->is_string()) {
    return EngineError::internal(fill_placeholders(kSessionNewFailed, {"no sessionId"}));
  }
  std::string session_id = id->get<std::string>();
  // The subscription is made only after the answer, so notifications routed for this id before
  // this point find no entry and are dropped.
  SessionSubscription subscription = SessionSubscription::subscribe(subscribers, session_id);
  return OpenedSession{std::move(session_id), std::move(answer).value(), std::move(subscription)};
}

Result<OpenedSession> acp_load_session(const jsonrpc::ConnectionHandle& client,
                                       const std::shared_ptr<UpdateSubscribers>& subscribers,
                                       std::string_view session_id, std::string_view cwd,
                                       const CancellationToken& token) {
  // Here the id is known up front, so the subscription is in place before the request and catches
  // notifications sent while loading. On failure it is released by its destructor.
  SessionSubscription subscription =
      SessionSubscription::subscribe(subscribers, std::string(session_id));
  json::Json params = {
      {"sessionId", session_id}, {"cwd", cwd}, {"mcpServers", json::Json::array()}};
  auto answer = client.request("session/load", std::move(params), token);
  if (!answer.has_value()) return failed(kSessionLoadFailed, answer.error());
  // Notifications that came in while the load was pending are thrown away, but queued steps still
  // run before the caller reads the feed.
  discard_queued(subscription);
  return OpenedSession{std::string(session_id), std::move(answer).value(), std::move(subscription)};
}

Result<void> acp_set_mode(const jsonrpc::ConnectionHandle& client, std::string_view session_id,
                          std::string_view mode_id, const CancellationToken& token) {
  auto answer = client.request("session/set_mode",
                               json::Json{{"sessionId", session_id}, {"modeId", mode_id}}, token);
  if (!answer.has_value()) return failed(kSetModeFailed, answer.error());
  return Result<void>::ok();
}

Result<void> acp_set_config_option(const jsonrpc::ConnectionHandle& client,
                                   std::string_view session_id, std::string_view config_id,
                                   std::string_view value, const CancellationToken& token) {
  auto answer = client.request(
      "session/set_config_option",
      json::Json{{"sessionId", session_id}, {"configId", config_id}, {"value", value}}, token);
  if (!answer.has_value()) return failed(kSetConfigOptionFailed, answer.error());
  return Result<void>::ok();
}

Result<void> acp_cancel(const jsonrpc::ConnectionHandle& client, std::string_view session_id) {
  if (!client.notify("session/cancel", json::Json{{"sessionId", session_id}})) {
    return EngineError::internal(
        fill_placeholders(kCancelFailed, {"the connection to the agent has ended"}));
  }
  return Result<void>::ok();
}

}  // namespace velmoran::app
