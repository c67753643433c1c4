/*
 * Tests the session table. Each test starts with one entry for a fixed session id. The tests look
 * sessions up, accept different spellings of the id, take turn permits and switch models. A model
 * switch goes through set_session_model with a build callback. RecordingBuilder wraps the engine's
 * own session_provider_builder and records, for each instance it builds, the settings that
 * instance was made for, so a test can check that an entry's provider matches its stored settings.
 * Some build callbacks change the table while the build is running, by removing the entry or
 * committing a rival switch. These tests check that the switch notices and either starts over or
 * reports the session missing.
 */
#include "velmoran/runtime/session_table.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "velmoran/llm/openai_provider.h"

namespace velmoran::runtime {
namespace {

// Parsed from the same lowercase, hyphenated text as kSessionId. That text is what session_key
// returns for every accepted spelling, and it is the key the fixture stores the entry under.
const Uuid kSession = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const std::string kSessionId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Fills only the fields these tests compare. Effort defaults to config::Effort::Default, so
// settings_for("local", "default-model") equals the settings the engine builder in
// RecordingBuilder is made with.
llm::ResolvedProvider settings_for(std::string name, std::string model,
                                   config::Effort effort = config::Effort::Default) {
  llm::ResolvedProvider settings;
  settings.name = std::move(name);
  settings.api_base = "http://127.0.0.1:9/v1";
  settings.model = std::move(model);
  settings.kind = config::ProviderKind::OpenAiCompatible;
  settings.effort = effort;
  return settings;
}

// Builds real providers, as the engine does, and remembers which settings
// every instance was built for.
class RecordingBuilder {
 public:
  // The factory builds an OpenAI-compatible provider from per-client settings and a shared HTTP
  // client. registry_ is declared before engine_builder_, so it is constructed first and already
  // exists when it is passed in here.
  RecordingBuilder()
      : engine_builder_(session_provider_builder(
            settings_for("local", "default-model"), registry_,
            [](const llm::ProviderClientSettings& settings,
               std::shared_ptr<llm::HttpClient> client) -> std::shared_ptr<const llm::LlmProvider> {
              return std::make_shared<llm::OpenAiProvider>(
                  settings.api_base, settings.api_key, settings.model, settings.max_tokens,
                  std::move(client), true, settings.replay_thinking, settings.effort);
            })) {}

  // Builds outside the lock, then counts the call under the lock. A non-null result is also
  // recorded under the instance's address. A failed build is counted but not recorded. The lock
  // lets the concurrent test call this from several threads.
  Result<std::shared_ptr<const llm::LlmProvider>> operator()(const llm::ResolvedProvider& wanted) {
    Result<std::shared_ptr<const llm::LlmProvider>> built = engine_builder_(wanted);
    std::lock_guard lock(mutex_);
    ++builds_;
    if (built && *built) built_for_[built->get()] = wanted;
    return built;
  }

  // The settings `provider` was built for.
  llm::ResolvedProvider settings_of(const std::shared_ptr<const llm::LlmProvider>& provider) {
    std::lock_guard lock(mutex_);
    // at() throws for an instance this builder never made, including a null provider. A test that
    // reaches this with the default provider therefore fails with an exception rather than a
    // mismatch.
    return built_for_.at(provider.get());
  }

  int builds() {
    std::lock_guard lock(mutex_);
    return builds_;
  }

 private:
  llm::HttpClientRegistry registry_;
  BuildSessionProvider engine_builder_;
  std::mutex mutex_;
  // Keyed by raw address. A later build at the same address overwrites the earlier record, so a
  // lookup returns the settings of the most recent instance at that address.
  std::map<const llm::LlmProvider*, llm::ResolvedProvider> built_for_;
  int builds_ = 0;
};

class SessionTableTest : public ::testing::Test {
 protected:
  // Every test starts with one entry for kSession, built from the engine's default settings with
  // skills {"rust"}. The null argument leaves the entry without a provider of its own, as the
  // first test checks.
  SessionTableTest() {
    table_.write([&](SessionTable::Map& sessions) {
      sessions.emplace(kSessionId,
                       new_session_entry(kSession, settings_for("local", "default-model"), nullptr,
                                         "/work", "/work", {"rust"}));
    });
  }

  SessionEntry entry() {
    return table_.read([](const SessionTable::Map& sessions) { return sessions.at(kSessionId); });
  }

  // Routes every build through builder_, so each one is counted and recorded. The lambda captures
  // this, so it must not outlive the fixture.
  BuildSessionProvider build() {
    return [this](const llm::ResolvedProvider& wanted) { return builder_(wanted); };
  }

  SessionTable table_;
  RecordingBuilder builder_;
};

// An unknown id is reported as Kind::Other, and the message repeats the id exactly as the caller
// gave it, not its canonical form.
void expect_not_found(const EngineError& error, std::string_view id) {
  EXPECT_EQ(error.kind(), EngineError::Kind::Other);
  EXPECT_EQ(error.to_string(), "session not found: " + std::string(id));
}

// The new entry already holds a remembered collection and a turn lock, both empty and unheld, so
// callers do not need to create them.
TEST_F(SessionTableTest, ANewEntryStartsInCodeModeWithNothingRemembered) {
  const SessionEntry created = entry();
  EXPECT_EQ(created.id, kSessionId);
  EXPECT_EQ(created.uuid, kSession);
  EXPECT_EQ(created.mode, core::AgentMode::Code);
  EXPECT_FALSE(created.effort_override.has_value());
  EXPECT_FALSE(created.provider);
  ASSERT_TRUE(created.remembered);
  EXPECT_EQ(created.remembered->size(), 0u);
  ASSERT_TRUE(created.turn_lock);
  EXPECT_FALSE(created.turn_lock->is_held());
  EXPECT_FALSE(created.cancel.is_cancelled());
  EXPECT_EQ(created.skills, std::vector<std::string>{"rust"});
}

// Changes made through write show up in lookup_session's summary, which carries the provider name,
// model, mode and effort of the stored settings.
TEST_F(SessionTableTest, LookupReportsTheSettingsInForce) {
  table_.write([](SessionTable::Map& sessions) {
    SessionEntry& changed = sessions.at(kSessionId);
    changed.mode = core::AgentMode::Architect;
    changed.settings.effort = config::Effort::Low;
  });
  Result<SessionSummary> summary = lookup_session(table_, kSessionId);
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_EQ(*summary, (SessionSummary{"local", "default-model", core::AgentMode::Architect,
                                      config::Effort::Low}));

  // An empty id and an id that differs from the session's only in its last digit are both not
  // found, so a near match does not count.
  for (const std::string id : {"missing", "", "67e55044-10b1-426f-9247-bb680e5fe0c9"}) {
    SCOPED_TRACE(id);
    Result<SessionSummary> missing = lookup_session(table_, id);
    ASSERT_FALSE(missing.has_value());
    expect_not_found(missing.error(), id);
  }
}

// Upper case, braces, a urn:uuid: prefix and no hyphens all normalise to kSessionId. Each spelling
// switches the model to a name of its own, and reading the entry by the canonical key shows that
// name, so every spelling reached the same session.
TEST_F(SessionTableTest, EverySpellingOfTheIdReachesTheOneSession) {
  for (const std::string id :
       {"67E55044-10B1-426F-9247-BB680E5FE0C8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(session_key(id), kSessionId);
    Result<SessionSummary> summary = lookup_session(table_, id);
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
    EXPECT_EQ(summary->provider_name, "local");
    Result<llm::ResolvedProvider> switched =
        set_session_model(table_, id, settings_for("local", "model-" + id), build());
    ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
    EXPECT_EQ(entry().settings.model, "model-" + id);
  }
  // A truncated id yields no key at all.
  EXPECT_EQ(session_key("67e55044-10b1-426f-9247"), std::nullopt);
  const auto missing = set_session_model(table_, "missing", settings_for("local", "m"), build());
  ASSERT_FALSE(missing.has_value());
  expect_not_found(missing.error(), "missing");
}

// try_start_turn does not wait. While the first permit is alive, a second call fails at once with
// PromptInFlight, and the message tells the client to retry.
TEST_F(SessionTableTest, ASecondTurnIsRefusedAtOnce) {
  const std::shared_ptr<TurnLock> lock = entry().turn_lock;
  Result<TurnPermit> first = try_start_turn(lock, kSessionId);
  ASSERT_TRUE(first.has_value());
  Result<TurnPermit> second = try_start_turn(lock, kSessionId);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), EngineError::Kind::PromptInFlight);
  EXPECT_EQ(second.error().to_string(), "a prompt is already in flight for session " + kSessionId +
                                            "; retry once it completes");

  // The permit may end on another thread than the one that took it.
  std::thread([permit = std::move(first).value()] {}).join();
  // Destroying the permit on the other thread released the lock, so a new turn can start.
  EXPECT_FALSE(lock->is_held());
  EXPECT_TRUE(try_start_turn(lock, kSessionId).has_value());
}

TEST_F(SessionTableTest, SwitchingTheModelBuildsAMatchingProvider) {
  // Captured before the switch to check that a successful switch refreshes last_used.
  const SteadyTime before = entry().last_used;
  Result<llm::ResolvedProvider> now = set_session_model(
      table_, kSessionId, settings_for("local", "big-model", config::Effort::Medium), build());
  ASSERT_TRUE(now.has_value()) << now.error().to_string();
  EXPECT_EQ(now->model, "big-model");
  EXPECT_EQ(now->effort, config::Effort::Medium);
  const SessionEntry switched = entry();
  EXPECT_EQ(switched.settings, *now);
  ASSERT_TRUE(switched.provider);
  EXPECT_EQ(builder_.settings_of(switched.provider), *now);
  EXPECT_GE(switched.last_used, before);

  // The same provider, model and effort keep the instance.
  ASSERT_TRUE(set_session_model(
      table_, kSessionId, settings_for("local", "big-model", config::Effort::Medium), build()));
  // There was one build across two identical switches: the second switch found the wanted settings
  // already in force and kept the instance.
  EXPECT_EQ(entry().provider, switched.provider);
  EXPECT_EQ(builder_.builds(), 1);

  // Back to the engine's default settings: the default instance serves it.
  ASSERT_TRUE(
      set_session_model(table_, kSessionId, settings_for("local", "default-model"), build()));
  // Settings equal to the engine builder's own leave the entry without a provider of its own.
  EXPECT_FALSE(entry().provider);
}

// With effort_override set to High, a switch that asks for big-model with Low stores big-model
// with High. The provider is built with High and the override stays in place.
TEST_F(SessionTableTest, TheEffortOverrideWinsOverTheNewSettings) {
  table_.write([](SessionTable::Map& sessions) {
    sessions.at(kSessionId).effort_override = config::Effort::High;
  });
  Result<llm::ResolvedProvider> now = set_session_model(
      table_, kSessionId, settings_for("local", "big-model", config::Effort::Low), build());
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->effort, config::Effort::High);
  EXPECT_EQ(entry().settings.effort, config::Effort::High);
  EXPECT_EQ(entry().effort_override, config::Effort::High);
  EXPECT_EQ(builder_.settings_of(entry().provider).effort, config::Effort::High);
}

TEST_F(SessionTableTest, AFailedBuildOrAMissingSessionChangesNothing) {
  const BuildSessionProvider failing =
      [](const llm::ResolvedProvider&) -> Result<std::shared_ptr<const llm::LlmProvider>> {
    return EngineError::internal("failed to build HTTP client: no handles");
  };
  Result<llm::ResolvedProvider> failed =
      set_session_model(table_, kSessionId, settings_for("local", "big-model"), failing);
  ASSERT_FALSE(failed.has_value());
  // The failing builder's error is returned unchanged. The entry still has default-model and no
  // provider, so a switch commits only after a successful build.
  EXPECT_EQ(failed.error().to_string(), "failed to build HTTP client: no handles");
  EXPECT_EQ(entry().settings.model, "default-model");
  EXPECT_FALSE(entry().provider);

  Result<llm::ResolvedProvider> missing =
      set_session_model(table_, "nope", settings_for("local", "big-model"), build());
  ASSERT_FALSE(missing.has_value());
  expect_not_found(missing.error(), "nope");

  // The session goes away while its provider is being built.
  const BuildSessionProvider evicting = [&](const llm::ResolvedProvider& wanted) {
    table_.write([](SessionTable::Map& sessions) { sessions.erase(kSessionId); });
    return builder_(wanted);
  };
  Result<llm::ResolvedProvider> evicted =
      set_session_model(table_, kSessionId, settings_for("local", "big-model"), evicting);
  ASSERT_FALSE(evicted.has_value());
  expect_not_found(evicted.error(), kSessionId);
}

// Switch A builds its provider while switch B commits: A must notice, start
// over and commit last with a provider built for its own settings.
TEST_F(SessionTableTest, ASwitchThatLostARaceStartsOver) {
  int a_builds = 0;
  // Counts A's builds. The first build runs a complete switch to model-b inside the callback, so B
  // commits while A's build is still in progress.
  const BuildSessionProvider build_a = [&](const llm::ResolvedProvider& wanted) {
    if (a_builds++ == 0) {
      EXPECT_TRUE(set_session_model(table_, kSessionId, settings_for("local", "model-b"), build()));
    }
    return builder_(wanted);
  };
  Result<llm::ResolvedProvider> now =
      set_session_model(table_, kSessionId, settings_for("local", "model-a"), build_a);
  ASSERT_TRUE(now.has_value()) << now.error().to_string();
  // Two builds: A found that the entry had changed since it read it, dropped its first provider
  // and built again for model-a.
  EXPECT_EQ(a_builds, 2);
  const SessionEntry final_entry = entry();
  EXPECT_EQ(final_entry.settings.model, "model-a");
  EXPECT_EQ(builder_.settings_of(final_entry.provider).model, "model-a");
}

// Six threads each make 40 switches. Thread t at step i picks choices[(t + i) % 3]; for example,
// thread 4 at step 1 picks index 2, the other/model-c/High choice. None of the three equals the
// engine default, so the final entry must have a provider.
TEST_F(SessionTableTest, ConcurrentSwitchesNeverLeaveAMix) {
  constexpr int kThreads = 6;
  constexpr int kSwitches = 40;
  const std::vector<llm::ResolvedProvider> choices = {
      settings_for("local", "model-a"), settings_for("local", "model-b", config::Effort::Low),
      settings_for("other", "model-c", config::Effort::High)};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int index = 0; index < kSwitches; ++index) {
        const auto& wanted = choices[static_cast<std::size_t>(thread + index) % choices.size()];
        if (!set_session_model(table_, kSessionId, wanted, build())) ++failures;
        // A turn or a mode change touching the entry in between.
        table_.write([](SessionTable::Map& sessions) {
          // Interleaves a write to the same entry between switches, so the table changes while a
          // switch is building.
          sessions.at(kSessionId).last_used = std::chrono::steady_clock::now();
        });
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  const SessionEntry final_entry = entry();
  ASSERT_TRUE(final_entry.provider);
  // The provider's recorded settings must equal the stored settings. A commit that paired one
  // switch's settings with another switch's provider would fail here.
  EXPECT_EQ(builder_.settings_of(final_entry.provider), final_entry.settings);
}

}  // namespace
}  // namespace velmoran::runtime
