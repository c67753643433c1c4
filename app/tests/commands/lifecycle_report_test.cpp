// The once-per-start usage report against a loopback usage service.
#include "velmoran/app/commands/lifecycle_report.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/profile_state_fixture.h"
#include "velmoran/app/analytics/commands.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {
namespace {

using testing::write_file;
using velmoran::testing::ScriptedResponse;

class LifecycleReportTest : public ::testing::Test, protected testing::ProfileStateFixture {
 protected:
  // The key variables and providers.toml are set before the first state is built: openai's
  // variable holds a key, anthropic's is unset.
  void SetUp() override {
    ::unsetenv("VELMORAN_TEST_UNSET_KEY");
    ::setenv("VELMORAN_TEST_SET_KEY", "sk-1", 1);
    write_file(data_dir() / "providers.toml", kProviders);
    start();
  }
  // Unsets the key variable so it does not leak into later tests in the same process.
  void TearDown() override { ::unsetenv("VELMORAN_TEST_SET_KEY"); }

  // The lifecycle events the service received during the last report, in
  // order, whole (other usage events, such as a created profile's, are left
  // out).
  std::vector<json::Json> received() {
    // Only requests made since run_report began are read, and only events whose names begin with
    // "app_"; rfind with position 0 is a prefix test.
    std::vector<json::Json> events;
    const auto requests = usage_.requests();
    for (std::size_t i = first_request_; i < requests.size(); ++i) {
      const json::Json body = json::parse(requests[i].body).value();
      for (const auto& event : body["batch"]) {
        if (event["event"].get<std::string>().rfind("app_", 0) == 0) events.push_back(event);
      }
    }
    return events;
  }

  std::vector<std::string> names(const std::vector<json::Json>& events) {
    std::vector<std::string> out;
    for (const auto& event : events)
      out.push_back(event["event"].get<std::string>());
    return out;
  }

  // Runs one report with `answers` queued for the immediate send, then
  // forces delivery of the queued events; returns standard error.
  std::string run_report(std::vector<ScriptedResponse> answers) {
    // Marks where this report's requests begin, so events sent earlier (such as a created
    // profile's) are not counted.
    first_request_ = usage_.requests().size();
    for (auto& answer : answers)
      usage_.push(std::move(answer));
    ::testing::internal::CaptureStderr();
    report_lifecycle(*state_);
    std::string printed = ::testing::internal::GetCapturedStderr();
    // One more 200 answer is queued for the delivery that shutdown forces; "app_opened" is queued
    // rather than sent at once, so it only arrives then.
    usage_.push(ScriptedResponse::text(200, "{}"));
    state_->analytics->client->shutdown();
    return printed;
  }

  std::optional<std::string> stored_version() {
    // nullopt means no version has been stored yet.
    return get_app_state_value(*state_->db, kReportedVersionKey).value();
  }

  // openai: key variable set (usable); anthropic: variable unset, no key (not
  // usable); "mine": a named provider with no variable (usable, "custom").
  std::size_t first_request_ = 0;

  static constexpr const char* kProviders = R"([providers.openai]
api_base = "https://api.openai.com/v1"
default_model = "gpt"
models = ["gpt"]
env_var = "VELMORAN_TEST_SET_KEY"

[providers.anthropic]
api_base = "https://api.anthropic.com"
default_model = "claude"
models = ["claude"]
env_var = "VELMORAN_TEST_UNSET_KEY"

[providers.mine]
api_base = "http://127.0.0.1:1/v1"
default_model = "m"
models = ["m"]
)";
};

TEST_F(LifecycleReportTest, AFirstStartReportsTheInstallAndRemembersTheVersion) {
  create("One");
  create("Two");
  // Profile one's default is openai; profile two's is the named provider "mine", which is reported
  // as "custom".
  write_file(data_dir() / "profiles/one/config.toml",
             "default_provider = \"openai\"\n[providers.openai]\napi_base = \"x\"\n"
             "default_model = \"gpt\"\nmodels = []\n");
  write_file(data_dir() / "profiles/two/config.toml",
             "default_provider = \"mine\"\n[providers.mine]\napi_base = \"x\"\n"
             "default_model = \"m\"\nmodels = []\n");

  const std::string printed = run_report({ScriptedResponse::text(200, "{}")});

  EXPECT_EQ(printed, "");
  const auto events = received();
  // The install goes at once; "app_opened" waits in the queue until flushed.
  ASSERT_EQ(names(events), (std::vector<std::string>{"app_installed", "app_opened"}));
  const json::Json& opened = events[1]["properties"];
  // anthropic is left out of "providers" because its key variable is unset.
  EXPECT_EQ(opened["providers"], json::Json({"custom", "openai"}));
  EXPECT_EQ(opened["default_providers"], json::Json({"custom", "openai"}));
  // The same two lists are repeated under "$set".
  EXPECT_EQ(opened["$set"]["providers"], opened["providers"]);
  EXPECT_EQ(opened["$set"]["default_providers"], opened["default_providers"]);
  EXPECT_EQ(stored_version(), std::string(kAppVersion));
}

TEST_F(LifecycleReportTest, EachVersionIsReportedOnceAndAnUpdateNamesThePreviousOne) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {std::string(kAppVersion), {"app_opened"}},
      {"0.7.9-beta", {"app_updated", "app_opened"}},
  };
  // A stored version equal to kAppVersion gives only "app_opened". An older one gives
  // "app_updated" first, carrying the stored version as previous_version.
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.stored);
    // Each case drops the old state and builds a new one on the same data folder; the stored
    // version is then written before the report runs.
    state_.reset();
    start();
    ASSERT_TRUE(set_app_state_value(*state_->db, kReportedVersionKey, *c.stored).has_value());

    run_report({ScriptedResponse::text(200, "{}")});

    const auto events = received();
    EXPECT_EQ(names(events), c.expected);
    if (c.expected.front() == "app_updated") {
      EXPECT_EQ(events[0]["properties"]["previous_version"], *c.stored);
    }
    EXPECT_EQ(stored_version(), std::string(kAppVersion));
  }
}

TEST_F(LifecycleReportTest, AFailedSendIsOneLineAndTheInstallIsReportedAgainNextTime) {
  // A 503 prints one stderr line naming the status, and the version is not stored. The next start
  // therefore still sees no reported version and sends "app_installed" again.
  const std::string printed = run_report({ScriptedResponse::text(503, "busy")});

  EXPECT_EQ(printed,
            fill_placeholders(kLifecycleReportFailed, {"the analytics service answered HTTP 503"}) +
                "\n");
  EXPECT_EQ(stored_version(), std::nullopt);

  state_.reset();
  start();
  EXPECT_EQ(run_report({ScriptedResponse::text(200, "{}")}), "");
  EXPECT_EQ(names(received()), (std::vector<std::string>{"app_installed", "app_opened"}));
  EXPECT_EQ(stored_version(), std::string(kAppVersion));
}

TEST_F(LifecycleReportTest, SwitchedOffReportsNothingAndStoresNothing) {
  // With analytics switched off, no answers are queued: the report sends nothing, prints nothing
  // and stores no version.
  ASSERT_TRUE(set_analytics_enabled(*state_->analytics, *state_->db, false).has_value());

  const std::string printed = run_report({});

  EXPECT_EQ(printed, "");
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(stored_version(), std::nullopt);
}

TEST_F(LifecycleReportTest, AnUnreadableProvidersFileStillReportsTheOpening) {
  create("One");
  create("Two");
  // An unreadable providers.toml leaves "providers" empty, but the opening is still sent.
  write_file(data_dir() / "providers.toml", "not = = toml");
  // A profile whose settings do not read adds no default provider.
  write_file(data_dir() / "profiles/two/config.toml", "not = = toml");
  write_file(data_dir() / "profiles/one/config.toml",
             "default_provider = \"anthropic\"\n[providers.anthropic]\napi_base = \"x\"\n"
             "default_model = \"c\"\nmodels = []\n");

  run_report({ScriptedResponse::text(200, "{}")});

  const auto events = received();
  ASSERT_EQ(names(events), (std::vector<std::string>{"app_installed", "app_opened"}));
  EXPECT_EQ(events[1]["properties"]["providers"], json::Json::array());
  // anthropic counts as a default provider even though it is not usable; the profile whose
  // settings do not read adds nothing.
  EXPECT_EQ(events[1]["properties"]["default_providers"], json::Json({"anthropic"}));
}

}  // namespace
}  // namespace velmoran::app
