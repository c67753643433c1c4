/*
 * Tests the bridge between page and host. It covers parsing page messages into a command and
 * arguments, building ok and err reply JSON, and splitting "plugin:<name>|<command>" names. It
 * also covers the allowlist of plugin commands, packing queued events into delivery-script calls,
 * the event-name alphabet, and the verdict for each navigation.
 */
#include "velmoran/app/shell/bridge.h"

#include <gtest/gtest.h>

#include "velmoran/base/fixed_text.h"

namespace velmoran::app::shell {
namespace {

TEST(ParsePageMessage, ReadsTheCommandAndKeepsRepeatedArgumentKeys) {
  // The arguments are kept as written: key order b, a, b, and the repeated "b" survive for the
  // command's own reader.
  auto message = parse_page_message(R"({"cmd":"save","args":{"b":1,"a":2,"b":3}})");
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_EQ(message->command, "save");
  // Key order and the repeated key survive for the command's record reader.
  EXPECT_EQ(json::to_compact(message->args), R"({"b":1,"a":2,"b":3})");
}

TEST(ParsePageMessage, AbsentArgumentsAreAnEmptyObject) {
  // Unknown top-level fields such as "extra" are ignored, and a missing "args" becomes {}.
  auto message = parse_page_message(R"({"cmd":"list_servers","extra":true})");
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_EQ(json::to_compact(message->args), "{}");
}

TEST(ParsePageMessage, RefusesWhatIsNotACall) {
  struct Case {
    const char* name;
    const char* text;
    std::string error;
  };
  // Wraps the parser's reason in kMalformedMessage's single placeholder.
  const auto malformed = [](std::string_view reason) {
    return fill_placeholders(kMalformedMessage, {reason});
  };
  // Structural faults give kMalformedMessage with a reason that carries line and column. In
  // `{"cmd":"x"} x` the object takes columns 1–11, the space is column 12, and the stray x is
  // column 13. Arguments of the wrong type instead give kArgsNotObject, filled with the command
  // name and the type found, such as "sequence", "null" or 'string "x"'.
  const Case cases[] = {
      {"not JSON", "nope", malformed("expected ident at line 1 column 2")},
      {"empty", "", malformed("EOF while parsing a value at line 1 column 0")},
      {"trailing text", R"({"cmd":"x"} x)", malformed("trailing characters at line 1 column 13")},
      {"an array", R"(["x", {}])", malformed("expected a JSON object")},
      {"no cmd", R"({"args":{}})", malformed("missing field `cmd`")},
      {"cmd twice", R"({"cmd":"a","cmd":"b"})", malformed("duplicate field `cmd`")},
      {"args twice", R"({"cmd":"a","args":{},"args":{}})", malformed("duplicate field `args`")},
      {"cmd not text", R"({"cmd":5})", malformed("invalid type: integer `5`, expected a string")},
      {"args an array", R"({"cmd":"a","args":[1]})",
       fill_placeholders(kArgsNotObject, {"a", "sequence"})},
      {"args null", R"({"cmd":"a","args":null})", fill_placeholders(kArgsNotObject, {"a", "null"})},
      {"args text", R"({"cmd":"a","args":"x"})",
       fill_placeholders(kArgsNotObject, {"a", "string \"x\""})},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    auto message = parse_page_message(test_case.text);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error(), test_case.error);
  }
}

TEST(Replies, CarryValuesErrorObjectsAndEscapedTexts) {
  // A null value is written as {"ok":null}.
  EXPECT_EQ(ok_reply(nullptr), R"({"ok":null})");
  // Object keys keep their insertion order (z before a), and é is written as raw UTF-8, not
  // escaped.
  EXPECT_EQ(ok_reply(json::Json{{"z", 1}, {"a", "é"}}), R"({"ok":{"z":1,"a":"é"}})");
  EXPECT_EQ(error_reply(json::Json{{"kind", "not_found"}, {"message", "m"}}),
            R"({"err":{"kind":"not_found","message":"m"}})");
  // The text form escapes quotes, the newline and the backslash as a JSON string.
  EXPECT_EQ(error_reply_text("say \"hi\"\n\\"), R"({"err":"say \"hi\"\n\\"})");
}

TEST(SplitPluginCommand, NeedsThePrefixAndBothNames) {
  // Splits after the "plugin:" prefix at the "|".
  const auto split = split_plugin_command("plugin:dialog|message");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->plugin, "dialog");
  EXPECT_EQ(split->command, "message");
  // The prefix is case-sensitive and both names must be non-empty. A bare command name such as
  // list_servers is not a plugin command.
  for (const char* name : {"dialog|message", "plugin:dialog", "plugin:|message", "plugin:dialog|",
                           "Plugin:dialog|message", "list_servers"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(split_plugin_command(name).has_value());
  }
}

TEST(ApplicationCapability, AllowsTheListedPluginCommandsOnly) {
  // Exactly these fourteen plugin|command pairs must be allowed.
  const Capability capability = application_capability();
  for (const auto& [plugin, command] : std::initializer_list<std::pair<const char*, const char*>>{
           {"window", "show"},
           {"window", "unminimize"},
           {"window", "set_focus"},
           {"dialog", "message"},
           {"dialog", "open"},
           {"dialog", "save"},
           {"notification", "notify"},
           {"notification", "request_permission"},
           {"opener", "open_url"},
           {"opener", "reveal_item_in_dir"},
           {"process", "exit"},
           {"process", "restart"},
           {"updater", "download_and_install"},
           {"event", "emit"},
       }) {
    SCOPED_TRACE(std::string(plugin) + "|" + command);
    EXPECT_TRUE(capability.allows(plugin, command));
  }
  // Sibling commands of allowed plugins are refused, as are whole plugins such as fs and shell.
  // Command names are matched case-sensitively, so "Message" fails.
  for (const auto& [plugin, command] : std::initializer_list<std::pair<const char*, const char*>>{
           {"window", "close"},
           {"window", "hide"},
           {"window", "set_title"},
           {"opener", "open_path"},
           {"fs", "read_file"},
           {"shell", "execute"},
           {"test", "echo"},
           {"dialog", "Message"},
       }) {
    SCOPED_TRACE(std::string(plugin) + "|" + command);
    EXPECT_FALSE(capability.allows(plugin, command));
  }
}

TEST(DeliveryScripts, OneCallPerBatchInOrder) {
  // Each event is a name, an id and a payload that is already JSON text.
  const std::vector<QueuedEvent> events{
      {"stream:chunk", 1, R"({"text":"a"})"}, {"a\"b", 2, "null"}, {"stream:done", 3, "[1,2]"}};
  const auto scripts = delivery_scripts(events);
  ASSERT_EQ(scripts.size(), 1u);
  // The payload text goes in as raw JSON, while the name is escaped as a string ("a\"b"). All
  // events go into one call of kDeliverFunction, in queue order.
  EXPECT_EQ(scripts[0],
            std::string(kDeliverFunction) +
                R"(([["stream:chunk",1,{"text":"a"}],["a\"b",2,null],["stream:done",3,[1,2]]]))");
  // No events means no script at all, not a call with an empty array.
  EXPECT_TRUE(delivery_scripts({}).empty());
}

TEST(DeliveryScripts, LongBatchesAreCutBetweenEventsAndKeepTheirOrder) {
  std::vector<QueuedEvent> events;
  // Each payload is 102 bytes (100 x's plus two quotes), so the hundred events carry over 10,000
  // bytes.
  for (std::uint64_t id = 1; id <= 100; ++id) {
    events.push_back({"e", id, "\"" + std::string(100, 'x') + "\""});
  }
  // With 1000 as the second argument, the events cannot all fit one script and must be split.
  const auto scripts = delivery_scripts(events, 1000);
  ASSERT_GT(scripts.size(), 1u);
  std::uint64_t next = 1;
  for (const std::string& script : scripts) {
    ASSERT_TRUE(script.starts_with(std::string(kDeliverFunction) + "("));
    ASSERT_TRUE(script.ends_with(")"));
    // Strips "kDeliverFunction(" and the closing ")". Each script's array must parse alone, which
    // shows that cuts fall only between whole events.
    const std::string_view array(script.data() + kDeliverFunction.size() + 1,
                                 script.size() - kDeliverFunction.size() - 2);
    auto parsed = json::parse(array);
    ASSERT_TRUE(parsed.has_value());
    // Ids must continue across scripts without a gap or a repeat.
    for (const json::Json& triple : *parsed)
      EXPECT_EQ(triple[1].get<std::uint64_t>(), next++);
  }
  // Reaching 101 shows that all hundred events were delivered exactly once.
  EXPECT_EQ(next, 101u);
}

TEST(EventNames, LettersDigitsAndFourMarks) {
  // Allowed are ASCII letters and digits plus ":", "-", "/" and "_".
  for (const char* name : {"stream:chunk", "project:stopped", "a-b/c_d:9"}) {
    EXPECT_TRUE(is_valid_event_name(name)) << name;
  }
  // The empty name, space, dot, non-ASCII letters, quote and semicolon are all refused.
  for (const char* name : {"", "a b", "a.b", "é", "a\"b", "a;b"}) {
    EXPECT_FALSE(is_valid_event_name(name)) << name;
  }
}

TEST(Navigation, StaysOnTheApplicationsOwnPages) {
  struct Case {
    const char* url;
    bool user_gesture;
    NavigationVerdict verdict;
  };
  // Only the velmoran scheme with host exactly "localhost" stays inside; a lookalike or other host
  // is refused. http(s), mailto and tel open outside only with a user gesture and are refused
  // without one, and the scheme is matched without regard to case. file, about, data, javascript,
  // ftp and a bare "https:" are refused even with a gesture.
  const Case cases[] = {
      {"velmoran://localhost/index.html", false, NavigationVerdict::Allow},
      {"velmoran://localhost/#/settings", false, NavigationVerdict::Allow},
      {"velmoran://localhost", false, NavigationVerdict::Allow},
      {"velmoran://localhost.evil/index.html", true, NavigationVerdict::Refuse},
      {"velmoran://other/index.html", true, NavigationVerdict::Refuse},
      {"https://example.com/", true, NavigationVerdict::OpenOutside},
      {"HTTP://example.com/", true, NavigationVerdict::OpenOutside},
      {"mailto:a@b.c", true, NavigationVerdict::OpenOutside},
      {"tel:+123", true, NavigationVerdict::OpenOutside},
      {"https://example.com/", false, NavigationVerdict::Refuse},
      {"file:///etc/passwd", true, NavigationVerdict::Refuse},
      {"about:blank", false, NavigationVerdict::Refuse},
      {"data:text/html,x", true, NavigationVerdict::Refuse},
      {"javascript:alert(1)", true, NavigationVerdict::Refuse},
      {"ftp://example.com/", true, NavigationVerdict::Refuse},
      {"https:", true, NavigationVerdict::Refuse},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.url);
    EXPECT_EQ(decide_navigation(test_case.url, test_case.user_gesture), test_case.verdict);
  }
}

}  // namespace
}  // namespace velmoran::app::shell
