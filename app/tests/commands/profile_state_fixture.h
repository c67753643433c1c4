// An application state made by the real setup step in a temporary data
// folder, its usage events delivered to a loopback service and its events to
// a recording sink, for the profile and project command tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection/embedded_test_support.h"
#include "support/analytics_loopback.h"
#include "support/temp_dir.h"
#include "velmoran/app/commands/profiles.h"
#include "velmoran/app/state/setup.h"
#include "velmoran/base/blocking_pool.h"

namespace velmoran::app::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The permission bits of `path` (following links).
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

inline ProfileSettings named(std::string name) {
  return ProfileSettings{std::move(name), "", "ai-brain", ""};
}

class ProfileStateFixture {
 protected:
  // Background starts (selecting a profile starts its agent) hold the state;
  // let them end before the folder goes.
  ~ProfileStateFixture() { settle_background_work(); }

  static void settle_background_work() {
    BlockingPool& pool = default_blocking_pool();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up &&
           (pool.queued_count() != 0 || pool.idle_count() != pool.thread_count())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::filesystem::path data_dir() const { return root_.path() / "data"; }

  // Runs the setup step on the data folder as it is now.
  void start() {
    auto state = setup_app_state(data_dir(), testing_support::loopback_settings(usage_), sink_);
    ASSERT_TRUE(state.has_value()) << state.error().debug_string();
    state_ = std::move(state).value();
  }

  // A profile made through `create_profile`.
  ProfileDto create(std::string name, bool shared_memory = false) {
    auto made = create_profile(*state_, {"general", named(std::move(name)), shared_memory, {}});
    EXPECT_TRUE(made.has_value()) << made.error().debug_string();
    return made.has_value() ? made.value() : ProfileDto{};
  }

  // Points the profile's settings file at the loopback provider.
  void use_loopback_provider(const std::string& profile_id, const std::string& extra = "") {
    write_file(data_dir() / "profiles" / profile_id / "config.toml",
               "default_provider = \"local\"\n" + extra + "\n[providers.local]\napi_base = \"" +
                   llm_.url("/v1") + "\"\ndefault_model = \"m1\"\nmodels = [\"m1\"]\n");
  }

  // The usage events delivered so far, as [name, properties] (delivery is
  // forced, so call once, at the end).
  std::vector<std::pair<std::string, json::Json>> usage_events() {
    usage_.push(velmoran::testing::ScriptedResponse::text(200, "{}"));
    state_->analytics->client->shutdown();
    std::vector<std::pair<std::string, json::Json>> out;
    for (const auto& request : usage_.requests()) {
      const json::Json body = json::parse(request.body).value();
      for (const auto& event : body["batch"]) {
        json::Json properties = json::Json::object();
        for (const char* key : {"template", "shared_memory", "provider"}) {
          if (event["properties"].contains(key)) properties[key] = event["properties"][key];
        }
        out.emplace_back(event["event"].get<std::string>(), properties);
      }
    }
    return out;
  }

  velmoran::testing::TempDir root_;
  velmoran::testing::LoopbackServer usage_;
  velmoran::testing::LoopbackServer llm_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<AppState> state_;
};

}  // namespace velmoran::app::testing
