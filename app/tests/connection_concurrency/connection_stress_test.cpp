// Prompts, cancels and permission answers racing on one client connection,
// with the official ACP SDK as the agent. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connection/connection_test_support.h"
#include "connection/sdk_agent.h"
#include "velmoran/app/connection/acp_client.h"
#include "velmoran/app/connection/prompt_turn.h"
#include "velmoran/app/connection/session_requests.h"

namespace velmoran::app {
namespace {

using json::Json;
using testing::RecordingSink;
using testing::SdkAgent;
using testing::TurnRecorder;

constexpr int kSessions = 4;
constexpr int kTurnsPerSession = 25;

// Runs four sessions of 25 turns each on one client while two background threads keep answering
// permission questions and cancelling at random, then checks that every turn returned, nothing
// failed and no session is left parked or prompting.
TEST(ConnectionStressTest, PromptsCancelsAndAnswersOnOneConnectionAllEndAndLeaveNothingParked) {
  SdkAgent agent;
  auto events = std::make_shared<RecordingSink>();
  // The same pending map is handed to the client here and used directly by the answerer and
  // canceller threads, so all three work on one set of parked questions.
  auto pending = std::make_shared<PendingPermissionMap>();
  auto book = std::make_shared<SessionBook>();
  auto client = AcpClient::start(agent.take_transport(),
                                 PermissionContext{events, "local:p", pending, 0, nullptr},
                                 CancellationToken())
                    .value();
  std::vector<std::string> sessions;
  // Each new session's subscription is parked in the book so that PromptLease::take can find it
  // later. ASSERT stops the test if parking fails.
  for (int session_idx = 0; session_idx < kSessions; ++session_idx) {
    OpenedSession opened = acp_new_session(client->handle(), client->subscribers(), "/tmp",
                                           std::nullopt, {}, CancellationToken())
                               .value();
    sessions.push_back(opened.session_id);
    ASSERT_TRUE(park_subscription(*book, std::move(opened.subscription)).has_value());
  }

  // These three atomics are shared by every thread. done is only set after all turn threads have
  // finished.
  std::atomic<bool> done{false};
  std::atomic<int> turns_ended{0};
  std::atomic<int> failures{0};
  // Answers every question it sees once, in a random order of decisions.
  std::jthread answerer([&] {
    // events->named is read again on every pass and can return the same request each time, so this
    // set keeps each toolCallId answered only once.
    std::set<std::string> answered;
    // Fixed seeds make the order of decisions and the choice of sessions to cancel repeat from run
    // to run.
    std::mt19937 random(7);
    const char* options[] = {"allow_once", "allow_always", "reject_once", "reject_always"};
    while (!done.load()) {
      for (const auto& event : events->named("permission:request")) {
        const std::string id = event.payload["toolCallId"].get<std::string>();
        // insert reports false in .second for an id already seen, so a repeat is skipped.
        if (!answered.insert(id).second) continue;
        // A question cancelled meanwhile answers null; never an error here.
        if (!pending->respond(id, options[random() % 4]).has_value()) failures.fetch_add(1);
      }
      std::this_thread::yield();
    }
  });
  // Every 300 microseconds it picks a session at random and sends a cancel to the agent. It also
  // drops that session's parked questions, which can race with the answerer's respond call.
  std::jthread canceller([&] {
    std::mt19937 random(11);
    while (!done.load()) {
      const std::string& session = sessions[random() % sessions.size()];
      // The result is discarded, so a cancel that arrives while no turn is running is not counted
      // as a failure.
      static_cast<void>(acp_cancel(client->handle(), session));
      pending->cancel_session(session);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });

  std::vector<std::jthread> turns;
  for (int session_idx = 0; session_idx < kSessions; ++session_idx) {
    // session_idx is captured by value because the loop variable keeps changing; everything else
    // is shared by reference.
    turns.emplace_back([&, session_idx] {
      const std::string& session = sessions[session_idx];
      for (int turn_idx = 0; turn_idx < kTurnsPerSession; ++turn_idx) {
        // Even turns send a permission text and odd turns send "burst 20". For example, session 2
        // turn 4 sends "permission q-2-4".
        const std::string text = turn_idx % 2 == 0 ? "permission q-" + std::to_string(session_idx) +
                                                         "-" + std::to_string(turn_idx)
                                                   : "burst 20";
        auto lease = PromptLease::take(book, session);
        // A missing lease counts as a failure and skips prompt_turn without bumping turns_ended,
        // so it also shows up in the count checked at the end.
        if (!lease.has_value()) {
          failures.fetch_add(1);
          continue;
        }
        TurnRecorder recorder;
        auto result = prompt_turn(client->handle(), std::move(lease).value(),
                                  prompt_params(session, text, Json::array()), recorder.callback(),
                                  CancellationToken());
        if (!result.has_value()) failures.fetch_add(1);
        turns_ended.fetch_add(1);
      }
    });
  }
  // Destroying the jthreads joins them, so done is only raised once every turn has returned. The
  // canceller and answerer keep racing the whole time.
  turns.clear();
  done.store(true);
  canceller.join();
  answerer.join();

  // 4 sessions times 25 turns gives 100 turns.
  EXPECT_EQ(turns_ended.load(), kSessions * kTurnsPerSession);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(pending->is_waiting());
  for (const auto& session : sessions) {
    EXPECT_TRUE(is_open(*book, session));
    EXPECT_FALSE(is_prompting(*book, session));
  }
}

}  // namespace
}  // namespace velmoran::app
