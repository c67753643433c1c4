// A real application state whose profile's agent runs in this process
// against a loopback provider, with every registered command body, for the
// session command tests: calls go through the dispatcher as the page makes
// them and the events land in a recording sink.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connection/embedded_test_support.h"
#include "dispatch_call.h"
#include "lib/app_data.h"
#include "support/analytics_loopback.h"
#include "support/openai_sse.h"
#include "velmoran/app/lib/dispatcher.h"
#include "velmoran/base/blocking_pool.h"

namespace velmoran::app::testing {

// The engine's thinking deltas, then its answer deltas, as one provider
// reply.
inline std::string thinking_reply(const std::vector<std::string>& thinking,
                                  const std::vector<std::string>& answer) {
  std::string stream =
      velmoran::testing::sse_chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
  for (const auto& piece : thinking) {
    stream += velmoran::testing::sse_chunk({{"reasoning_content", piece}}, nullptr);
  }
  for (const auto& piece : answer) {
    stream += velmoran::testing::sse_chunk({{"content", piece}}, nullptr);
  }
  return stream + velmoran::testing::sse_chunk(json::Json::object(), "stop") + "data: [DONE]\n\n";
}

class SessionCommandsFixture : public ProfileFixture {
 public:
  SessionCommandsFixture() {
    const std::filesystem::path root = root_.path();
    auto db = std::make_unique<AppDb>(open_app_db(root).value());
    auto analytics = init_analytics(*db, testing_support::loopback_settings(usage_)).value();
    state_ = build_app_state(root, std::move(db), nullptr, std::move(analytics), {profile_}, "p1",
                             std::nullopt, sink_);
    register_commands(dispatcher_);
    dispatcher_.publish_state(state_);
  }

  // A command's task answers before it lets go of the state; the agents it
  // holds must end before the folder and the provider do.
  ~SessionCommandsFixture() {
    for (int waited = 0; state_.use_count() > 2 && waited < 1000; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(state_.use_count(), 2);
  }

  // The reply text of one call; waits for a task's answer.
  std::string call(std::string command, std::string_view args) {
    const auto reply = testing_support::dispatch_call(dispatcher_, std::move(command), args);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or("");
  }

  // The "ok" value of a call that must succeed.
  json::Json ok_value(std::string command, std::string_view args) {
    const std::string reply = call(command, args);
    const json::Json parsed = json::parse(reply).value_or(json::Json());
    EXPECT_TRUE(parsed.is_object() && parsed.contains("ok")) << command << ": " << reply;
    return parsed.is_object() && parsed.contains("ok") ? parsed["ok"] : json::Json();
  }

  // A new session of the profile's agent (started on the way), by id.
  std::string create_session(std::string_view extra = "") {
    const json::Json created =
        ok_value("create_session",
                 R"({"skills": [], "connectionId": "local:p1")" + std::string(extra) + "}");
    return created.value("id", std::string());
  }

  // The arguments of a prompt of `text` without images.
  static std::string prompt_args(const std::string& session, const std::string& text) {
    return json::Json{{"sessionId", session}, {"content", text}, {"images", json::Json::array()}}
        .dump();
  }

  static std::string ok(const json::Json& value) { return json::Json{{"ok", value}}.dump(); }
  static std::string err(std::string_view kind, std::string_view message) {
    return json::Json{{"err", {{"kind", kind}, {"message", message}}}}.dump();
  }

  // The "stream:" events of one session, in emission order.
  std::vector<RecordedEvent> stream_events(const std::string& session) const {
    std::vector<RecordedEvent> found;
    for (auto& event : sink_->events()) {
      if (event.name.rfind("stream:", 0) == 0 && event.payload["sessionId"] == session)
        found.push_back(event);
    }
    return found;
  }

  // The properties of every "session_started" delivered, once the background
  // reports have ended (delivery is forced, so call once, at the end).
  std::vector<json::Json> session_started_reports() {
    BlockingPool& pool = default_blocking_pool();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up &&
           (pool.queued_count() != 0 || pool.idle_count() != pool.thread_count())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    usage_.push(velmoran::testing::ScriptedResponse::text(200, "{}"));
    state_->analytics->client->shutdown();
    std::vector<json::Json> reports;
    for (const auto& request : usage_.requests()) {
      const json::Json body = json::parse(request.body).value();
      for (const auto& event : body["batch"]) {
        if (event["event"] != "session_started") continue;
        reports.push_back({{"provider", event["properties"]["provider"]},
                           {"model", event["properties"]["model"]}});
      }
    }
    return reports;
  }

  LoopbackServer usage_;
  std::shared_ptr<AppState> state_;
  Dispatcher dispatcher_;
};

}  // namespace velmoran::app::testing
