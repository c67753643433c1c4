// The shared-memory commands through the dispatcher with every registered
// body, on a state made by the real setup step.
#include <gtest/gtest.h>

#include <string>

#include "commands/profile_state_fixture.h"
#include "dispatch_call.h"
#include "lib/app_data.h"
#include "velmoran/app/commands/shared_memory.h"
#include "velmoran/app/lib/dispatcher.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::app {
namespace {

// The profile-state fixture supplies start, create and state_. SetUp builds the state, registers
// every command body and publishes the state.
class MemoryCommandsTest : public ::testing::Test, protected testing::ProfileStateFixture {
 protected:
  void SetUp() override {
    start();
    register_commands(dispatcher_);
    dispatcher_.publish_state(state_);
  }

  std::string call(std::string command, std::string_view args) {
    const auto reply = testing_support::dispatch_call(dispatcher_, std::move(command), args);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or("");
  }

  Dispatcher dispatcher_;
};

TEST_F(MemoryCommandsTest, TheSwitchAndTheStatisticsAnswerThePage) {
  // The profile created as "Scribe" is addressed below by the id "scribe".
  create("Scribe");
  // Right after setup the shared memory is available and holds no notes.
  EXPECT_EQ(call("get_shared_memory_stats", "{}"), R"({"ok":{"available":true,"notes":0}})");

  const json::Json switched =
      json::parse(call("set_profile_shared_memory", R"({"id":"scribe","enabled":true})")).value();
  // The reply carries the updated profile, whose sharedMemory flag now reads true.
  ASSERT_TRUE(switched.contains("ok")) << switched.dump();
  EXPECT_EQ(switched["ok"]["id"], "scribe");
  EXPECT_EQ(switched["ok"]["sharedMemory"], true);

  // An unknown profile id answers not_found naming that id.
  EXPECT_EQ(call("set_profile_shared_memory", R"({"id":"ghost","enabled":false})"),
            R"({"err":{"kind":"not_found","message":")" +
                fill_placeholders(kProfileNotFound, {"ghost"}) + R"("}})");
}

}  // namespace
}  // namespace velmoran::app
