/*
 * Tests PermissionPolicy, which decides whether a tool call may run. A name in the always-allowed
 * set passes without a question. Otherwise a remembered "always" answer stored under the call's
 * key settles it. Otherwise the user is asked, and an AllowAlways or RejectAlways answer is stored
 * in the session's RememberedDecisions. The fixture builds a fresh policy for each turn; all of
 * them share one RememberedDecisions and a scripted user whose answer comes from an atomic, so a
 * test can change the answer between calls and count the questions. The file also covers
 * canonical_json, which gives equal text for JSON that differs only in member order or spacing,
 * and permission_key, which builds the memory key from those two.
 */
#include "velmoran/core/permission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/loop_support.h"
#include "tools/fake_tool.h"
#include "velmoran/tools/registry.h"

namespace velmoran::core {
namespace {

using testing::ScriptedPermissions;
using tools::PermissionDecision;
using tools::testing::echo_tool;

// Gives the policy each tool's traits. read_file and write_file are remembered under their name
// alone. execute_command carries the execute traits, so its key also holds its canonical
// arguments, as the key tests at the end show.
std::shared_ptr<const tools::ToolRegistry> agent_tools() {
  auto registry = std::make_shared<tools::ToolRegistry>();
  registry->register_tool(echo_tool("read_file", tools::testing::kReadOnlyTraits));
  registry->register_tool(echo_tool("write_file", tools::testing::kEditTraits));
  registry->register_tool(echo_tool("execute_command", tools::testing::kExecuteTraits));
  return registry;
}

// Each test gets fresh members. Every policy built through turn_policy shares `remembered`, so
// turns of one session see each other's answers, and replacing `remembered` starts a new session.
class PermissionPolicyTest : public ::testing::Test {
 protected:
  // A policy for one turn of the session whose answers are `remembered`.
  std::shared_ptr<PermissionPolicy> turn_policy(AlwaysAllowedTools always_allowed = {}) {
    // The always-allowed set becomes a shared const copy, while `user` and `remembered` are passed
    // as they stand at this call, so swapping either member only affects policies made afterwards.
    return std::make_shared<PermissionPolicy>(
        user, remembered, std::make_shared<const AlwaysAllowedTools>(std::move(always_allowed)),
        tools);
  }

  PermissionDecision ask(PermissionPolicy& policy, std::string_view name,
                         std::string_view arguments) {
    // Every request uses the id "call" and no subagent; only the name and arguments vary between
    // tests.
    return policy.request_permission(
        tools::PermissionRequest{"call", name, arguments, std::nullopt}, token);
  }

  // Counts the questions that reached the user; a call settled from the always-allowed set or from
  // memory does not add to it.
  std::size_t questions() const { return user->asked().size(); }

  // Read afresh on each question, so assigning it between calls changes only later answers; being
  // atomic, it can be read from any thread that asks.
  std::atomic<PermissionDecision> answer{PermissionDecision::AllowOnce};
  std::shared_ptr<ScriptedPermissions> user = std::make_shared<ScriptedPermissions>(
      [this](const tools::PermissionRequest&, const CancellationToken&) { return answer.load(); });
  std::shared_ptr<RememberedDecisions> remembered = std::make_shared<RememberedDecisions>();
  std::shared_ptr<const tools::ToolExecutor> tools = agent_tools();
  CancellationToken token;
};

TEST_F(PermissionPolicyTest, AlwaysAllowedToolsRunWithoutAQuestion) {
  // The user would reject, so each AllowOnce here can only come from the set. The arguments are a
  // destructive command, non-JSON and empty text, which shows that the set ignores arguments, even
  // for execute_command, which is otherwise keyed per call.
  auto policy = turn_policy({"execute_command", "read_file"});
  answer = PermissionDecision::RejectOnce;
  for (const char* arguments : {"{\"command\":\"rm -rf x\"}", "not json", ""}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(ask(*policy, "execute_command", arguments), PermissionDecision::AllowOnce);
    EXPECT_EQ(ask(*policy, "read_file", arguments), PermissionDecision::AllowOnce);
  }
  EXPECT_EQ(questions(), 0u);
  // Calls passed by the set leave nothing in memory.
  EXPECT_EQ(remembered->size(), 0u);
  // Names are compared exactly.
  EXPECT_EQ(ask(*policy, "Read_file", "{}"), PermissionDecision::RejectOnce);
  // The differently cased name misses the set, so this is the first question and the user's
  // RejectOnce comes back.
  EXPECT_EQ(questions(), 1u);
}

// Every ask builds a new policy, yet the later read_file calls get AllowAlways without a question,
// so the answer lives in the shared memory, not in the policy. read_file is keyed by name only, so
// other or unparsable arguments still match.
TEST_F(PermissionPolicyTest, AnAlwaysAnswerCoversTheToolForTheRestOfTheSession) {
  answer = PermissionDecision::AllowAlways;
  EXPECT_EQ(ask(*turn_policy(), "read_file", "{\"path\":\"a\"}"), PermissionDecision::AllowAlways);
  answer = PermissionDecision::RejectOnce;
  EXPECT_EQ(ask(*turn_policy(), "read_file", "{\"path\":\"b\"}"), PermissionDecision::AllowAlways);
  EXPECT_EQ(ask(*turn_policy(), "read_file", "garbage"), PermissionDecision::AllowAlways);
  EXPECT_EQ(questions(), 1u);
  // Another tool still asks.
  EXPECT_EQ(ask(*turn_policy(), "write_file", "{}"), PermissionDecision::RejectOnce);
  EXPECT_EQ(questions(), 2u);
}

// A remembered RejectAlways is returned unchanged and the user is not consulted, even though the
// user would now allow the call.
TEST_F(PermissionPolicyTest, RejectAlwaysRefusesLaterCallsWithoutAsking) {
  answer = PermissionDecision::RejectAlways;
  auto policy = turn_policy();
  EXPECT_EQ(ask(*policy, "write_file", "{\"path\":\"a\"}"), PermissionDecision::RejectAlways);
  answer = PermissionDecision::AllowOnce;
  EXPECT_EQ(ask(*policy, "write_file", "{\"path\":\"z\"}"), PermissionDecision::RejectAlways);
  EXPECT_EQ(questions(), 1u);
}

// Each round asks twice and both calls reach the user, so the count grows by two per round, and
// memory stays empty after both rounds.
TEST_F(PermissionPolicyTest, OnceAnswersLeaveNothingBehind) {
  auto policy = turn_policy();
  for (PermissionDecision once : {PermissionDecision::AllowOnce, PermissionDecision::RejectOnce}) {
    SCOPED_TRACE(tools::permission_decision_name(once));
    answer = once;
    const std::size_t before = questions();
    EXPECT_EQ(ask(*policy, "write_file", "{}"), once);
    EXPECT_EQ(ask(*policy, "write_file", "{}"), once);
    EXPECT_EQ(questions(), before + 2);
  }
  EXPECT_EQ(remembered->size(), 0u);
}

// execute_command is keyed by name plus canonical arguments. The second call differs only in
// whitespace and member order, so it hits the stored AllowAlways. A changed command value or a
// changed cwd makes a new key and a new question, which takes the count from 1 to 3.
TEST_F(PermissionPolicyTest, PerCallApprovalRemembersTheArgumentsToo) {
  answer = PermissionDecision::AllowAlways;
  auto policy = turn_policy();
  EXPECT_EQ(ask(*policy, "execute_command", R"({"command":"ls -la","cwd":"/w"})"),
            PermissionDecision::AllowAlways);
  answer = PermissionDecision::RejectOnce;
  EXPECT_EQ(ask(*policy, "execute_command", " {\n \"cwd\" : \"/w\",  \"command\":\"ls -la\" } "),
            PermissionDecision::AllowAlways);
  EXPECT_EQ(questions(), 1u);
  EXPECT_EQ(ask(*policy, "execute_command", R"({"command":"ls","cwd":"/w"})"),
            PermissionDecision::RejectOnce);
  EXPECT_EQ(ask(*policy, "execute_command", R"({"command":"ls -la","cwd":"/other"})"),
            PermissionDecision::RejectOnce);
  EXPECT_EQ(questions(), 3u);
}

// Arguments that do not parse are stored as name, ":unparsed:" and the raw text. So "{bad" matches
// itself exactly, but one trailing space makes a new key, unlike parsed JSON, where spacing is
// ignored.
TEST_F(PermissionPolicyTest, UnparsableArgumentsAreRememberedByTheirExactText) {
  answer = PermissionDecision::AllowAlways;
  auto policy = turn_policy();
  EXPECT_EQ(ask(*policy, "execute_command", "{bad"), PermissionDecision::AllowAlways);
  EXPECT_TRUE(remembered->find("execute_command:unparsed:{bad").has_value());
  answer = PermissionDecision::RejectOnce;
  EXPECT_EQ(ask(*policy, "execute_command", "{bad"), PermissionDecision::AllowAlways);
  EXPECT_EQ(ask(*policy, "execute_command", "{bad "), PermissionDecision::RejectOnce);
  EXPECT_EQ(questions(), 2u);
}

TEST_F(PermissionPolicyTest, ANewSessionAsksAgain) {
  answer = PermissionDecision::AllowAlways;
  EXPECT_EQ(ask(*turn_policy(), "read_file", "{}"), PermissionDecision::AllowAlways);
  // The next policy gets an empty memory, so the AllowAlways from the first session no longer
  // applies and the user is asked again.
  remembered = std::make_shared<RememberedDecisions>();
  answer = PermissionDecision::RejectOnce;
  EXPECT_EQ(ask(*turn_policy(), "read_file", "{}"), PermissionDecision::RejectOnce);
  EXPECT_EQ(questions(), 2u);
}

// The user sees the id, name, subagent and the raw argument text exactly as passed; the canonical
// form is used only to build the key.
TEST_F(PermissionPolicyTest, TheRequestReachesTheUserUnchanged) {
  auto policy = turn_policy();
  const std::string_view subagent = "reviewer";
  (void)policy->request_permission(
      tools::PermissionRequest{"id-7", "write_file", " {\"b\":1, \"a\":2}", subagent}, token);
  const auto asked = user->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].id, "id-7");
  EXPECT_EQ(asked[0].name, "write_file");
  EXPECT_EQ(asked[0].arguments, " {\"b\":1, \"a\":2}");
  EXPECT_EQ(asked[0].subagent, std::optional<std::string>("reviewer"));
}

TEST_F(PermissionPolicyTest, NoLockIsHeldWhileTheUserIsAsked) {
  // The question about write_file stays open while read_file is asked,
  // answered "always" and then settled from memory; with the lock held
  // across the first question the second would never return.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The write_file question blocks until the test releases it and then answers AllowOnce; any
  // other question is answered AllowAlways at once.
  user = std::make_shared<ScriptedPermissions>(
      [released](const tools::PermissionRequest& request, const CancellationToken&) {
        if (request.name == "write_file") {
          EXPECT_EQ(released.wait_for(testing::kWaitLimit), std::future_status::ready);
          return PermissionDecision::AllowOnce;
        }
        return PermissionDecision::AllowAlways;
      });
  auto policy = turn_policy();
  auto pending = std::async(std::launch::async, [&] { return ask(*policy, "write_file", "{}"); });
  // Waits until the write_file question is open, so both read_file calls overlap it.
  ASSERT_TRUE(user->wait_for_questions(1));
  auto second = std::async(std::launch::async, [&] {
    const PermissionDecision asked = ask(*policy, "read_file", "{}");
    const PermissionDecision settled = ask(*policy, "read_file", "{}");
    return std::pair(asked, settled);
  });
  ASSERT_EQ(second.wait_for(testing::kWaitLimit), std::future_status::ready);
  EXPECT_EQ(second.get(),
            std::pair(PermissionDecision::AllowAlways, PermissionDecision::AllowAlways));
  // The first read_file was asked and the second was settled from memory while write_file was
  // still open, which gives two questions in all.
  EXPECT_EQ(user->asked().size(), 2u);
  // Releases the blocked question; its AllowOnce can only come back after this.
  release.set_value();
  EXPECT_EQ(pending.get(), PermissionDecision::AllowOnce);
}

TEST_F(PermissionPolicyTest, ConcurrentQuestionsWithOneKeyBothAskAndTheLaterAnswerStays) {
  std::promise<void> early_done;
  std::shared_future<void> early_finished = early_done.get_future().share();
  // Each question waits until two are open, so both requests ask even though they share the key
  // "write_file". "late" answers only after "early" has returned, so its RejectAlways is the
  // answer stored last.
  user = std::make_shared<ScriptedPermissions>(
      [this, early_finished](const tools::PermissionRequest& request, const CancellationToken&) {
        // Both questions are open before either is answered.
        EXPECT_TRUE(user->wait_for_questions(2));
        if (request.id == "early") return PermissionDecision::AllowAlways;
        EXPECT_EQ(early_finished.wait_for(testing::kWaitLimit), std::future_status::ready);
        return PermissionDecision::RejectAlways;
      });
  auto policy = turn_policy();
  auto late = std::async(std::launch::async, [&] {
    return policy->request_permission(
        tools::PermissionRequest{"late", "write_file", "{}", std::nullopt}, token);
  });
  const PermissionDecision early = policy->request_permission(
      tools::PermissionRequest{"early", "write_file", "{}", std::nullopt}, token);
  early_done.set_value();
  EXPECT_EQ(early, PermissionDecision::AllowAlways);
  EXPECT_EQ(late.get(), PermissionDecision::RejectAlways);
  // The later stored answer replaces the earlier one under the same key.
  EXPECT_EQ(remembered->find("write_file"), PermissionDecision::RejectAlways);
}

// Equal canonical text is expected when objects differ only in member order or spacing, at any
// depth and inside arrays. A different array order or value must give different text.
TEST(CanonicalJsonTest, SortsMembersAtEveryDepthAndKeepsArrays) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {"member order", R"({"b":1,"a":2})", R"({"a":2,"b":1})", true},
      {"spacing", R"({"a":[1,2]})", " { \"a\" : [ 1 , 2 ] } ", true},
      {"nested member order", R"({"x":{"d":{"f":1,"e":2},"c":3}})",
       R"({"x":{"c":3,"d":{"e":2,"f":1}}})", true},
      {"objects inside arrays", R"([{"b":1,"a":2}])", R"([{"a":2,"b":1}])", true},
      {"array order matters", R"({"a":[1,2]})", R"({"a":[2,1]})", false},
      {"values matter", R"({"command":"ls"})", R"({"command":"ls -la"})", false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto a = json::parse(row.a);
    const auto b = json::parse(row.b);
    ASSERT_TRUE(a && b);
    // Only the two canonical strings are compared, not the parsed values.
    EXPECT_EQ(canonical_json(*a) == canonical_json(*b), row.same);
  }
}

TEST(CanonicalJsonTest, WritesCompactSortedText) {
  struct Case {
    const char* name;
    std::string input;
    std::string canonical;
  };
  const Case cases[] = {
      {"prefix first, then bytes", R"({"b":0,"ab":1,"a":2,"B":3,"_":4})",
       R"({"B":3,"_":4,"a":2,"ab":1,"b":0})"},
      {"scalars", R"({"t":true,"n":null,"i":-3,"s":"x"})", R"({"i":-3,"n":null,"s":"x","t":true})"},
      {"escapes", R"({"q":"a\"b\\c\n"})", R"({"q":"a\"b\\c\n"})"},
      {"non-ASCII as is", "{\"\xC3\xA9\":\"\\u00e9\"}", "{\"\xC3\xA9\":\"\xC3\xA9\"}"},
      {"not an object", R"([3, "a"])", R"([3,"a"])"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto value = json::parse(row.input);
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(canonical_json(*value), row.canonical);
  }
}

// Tools with the read-only traits are keyed by name alone. Tools with the execute traits get
// "name:" plus canonical JSON. Text that does not parse, including empty text, gives
// "name:unparsed:" plus the raw text. Any JSON value takes the canonical path, not only objects,
// as the "3" case shows.
TEST(PermissionKeyTest, NameOrNameAndArguments) {
  struct Case {
    const char* name;
    std::string tool;
    std::string arguments;
    tools::ToolTraits traits;
    std::string key;
  };
  const Case cases[] = {
      {"ordinary tool", "read_file", R"({"path":"a"})", tools::testing::kReadOnlyTraits,
       "read_file"},
      {"per call", "execute_command", R"({"command":"ls","cwd":"/"})",
       tools::testing::kExecuteTraits, R"(execute_command:{"command":"ls","cwd":"/"})"},
      {"per call reordered", "execute_command", R"( {"cwd":"/", "command":"ls"} )",
       tools::testing::kExecuteTraits, R"(execute_command:{"command":"ls","cwd":"/"})"},
      {"per call, not JSON", "execute_command", "{bad", tools::testing::kExecuteTraits,
       "execute_command:unparsed:{bad"},
      {"per call, empty", "execute_command", "", tools::testing::kExecuteTraits,
       "execute_command:unparsed:"},
      {"per call, any JSON value", "execute_command", "3", tools::testing::kExecuteTraits,
       "execute_command:3"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(permission_key(row.tool, row.arguments, row.traits), row.key);
  }
}

}  // namespace
}  // namespace velmoran::core
