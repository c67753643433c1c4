/*
 * Checks the JSON form of the connection records: descriptors, servers, model catalogues, tool
 * summaries, MCP status and sub-agents are written and compared as whole text, their type
 * descriptions are checked, and random values are round-tripped. The descriptor's url is the one
 * field dropped from the text when absent, while every other absent optional is written as null.
 * The description test checks module names and doc strings word for word, so editing a record's
 * doc comment changes the expected text here.
 */
#include "velmoran/app/dto/connection_records.h"

#include <gtest/gtest.h>

#include <string>

#include "record_test_support.h"
#include "velmoran/app/dto/type_description.h"
#include "velmoran/base/json.h"

namespace velmoran::app {
namespace {

using testing::written;

TEST(ConnectionRecords, EveryKeyIsWrittenInOrderAndOnlyAnAbsentUrlIsLeftOut) {
  // Status is kConnectionStatusConnected converted to std::string, because the field holds text
  // rather than an enum; url is left empty, so this descriptor writes six keys.
  const ConnectionDescriptor embedded{"local:p", "Local", ConnectionKind::Embedded,
                                      true,      true,    std::string(kConnectionStatusConnected),
                                      {}};
  // The same record with url set gains a seventh key, written after status in field order.
  const ConnectionDescriptor remote{"remote:s1",
                                    "Zeta",
                                    ConnectionKind::RemoteWs,
                                    false,
                                    false,
                                    std::string(kConnectionStatusConnected),
                                    "wss://zeta.example/acp"};
  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  // ConnectionKind::Subprocess is still written as "subprocess" even though nothing creates one.
  // An empty sub-agent description stays "", while unset model, provider, tools and maxIterations
  // are written as null, and an empty provider list is written as [].
  const Case cases[] = {
      {"embedded descriptor: six keys, no url", written(embedded),
       R"({"id":"local:p","name":"Local","kind":"embedded","canEditHostConfig":true,"supportsDelete":true,"status":"connected"})"},
      {"remote descriptor: seven keys", written(remote),
       R"({"id":"remote:s1","name":"Zeta","kind":"remote_ws","canEditHostConfig":false,"supportsDelete":false,"status":"connected","url":"wss://zeta.example/acp"})"},
      {"the kind nothing produces", written(ConnectionKind::Subprocess), R"("subprocess")"},
      {"server without a token",
       written(ServerDto{"id1", "Zeta", "wss://z", false, 1767225600, true, "remote:id1"}),
       R"({"id":"id1","name":"Zeta","url":"wss://z","hasAuthToken":false,"createdAt":1767225600,"isActive":true,"connectionId":"remote:id1"})"},
      {"model catalogue",
       written(ModelsDto{"anthropic", {{"anthropic", "opus", {"opus", "haiku"}}, {"x", "m", {}}}}),
       R"({"defaultProvider":"anthropic","providers":[{"name":"anthropic","defaultModel":"opus","models":["opus","haiku"]},{"name":"x","defaultModel":"m","models":[]}]})"},
      {"empty catalogue", written(ModelsDto{"p", {}}), R"({"defaultProvider":"p","providers":[]})"},
      {"tool", written(ToolSummaryDto{"fs__read", "Reads"}),
       R"({"name":"fs__read","description":"Reads"})"},
      {"connected MCP server", written(McpStatusDto{"fs", "stdio", true, 3, {}}),
       R"({"name":"fs","transport":"stdio","connected":true,"toolCount":3,"error":null})"},
      {"failed MCP server", written(McpStatusDto{"web", "http", false, 0, "refused"}),
       R"({"name":"web","transport":"http","connected":false,"toolCount":0,"error":"refused"})"},
      {"sub-agent with only a name and a description",
       written(SubagentDto{"helper", "", {}, {}, {}, {}}),
       R"({"name":"helper","description":"","model":null,"provider":null,"tools":null,"maxIterations":null})"},
      {"sub-agent with everything",
       written(SubagentDto{"r", "d", "m", "p", std::vector<std::string>{"read_file"}, 7}),
       R"({"name":"r","description":"d","model":"m","provider":"p","tools":["read_file"],"maxIterations":7})"},
  };
  // Failures inside the loop are labelled with the case name.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.json, row.expected);
  }
}

// Three registrations yield five named types. The descriptor brings ConnectionKind in ahead of
// itself, and ModelsDto brings its provider-entry type ahead of itself, which puts ModelsDto at
// index 4.
TEST(ConnectionRecords, DescribeNamesModulesAndTheSkippedUrl) {
  wire::TypeCollection types;
  wire::type_ref<ConnectionDescriptor>(types);
  wire::type_ref<ServerDto>(types);
  wire::type_ref<ModelsDto>(types);
  ASSERT_EQ(types.types().size(), 5u);  // the descriptor's kind and the catalogue's entries too

  const wire::NamedType& kind = types.types().at(0);
  EXPECT_EQ(kind.name, "ConnectionKind");
  EXPECT_EQ(kind.module, "connection");
  ASSERT_EQ(kind.variants.size(), 3u);
  EXPECT_EQ(kind.variants[2].wire, "remote_ws");

  const wire::NamedType& descriptor = types.types().at(1);
  EXPECT_EQ(descriptor.name, "ConnectionDescriptor");
  EXPECT_EQ(descriptor.module, "connection");
  EXPECT_EQ(descriptor.doc, "What the frontend renders for one live connection.");
  ASSERT_EQ(descriptor.fields.size(), 7u);
  EXPECT_EQ(descriptor.fields[3].name, "can_edit_host_config");
  EXPECT_EQ(descriptor.fields[6].name, "url");
  // url is marked both nullable and omit_when_absent; status, field 5, is not omitted, and this
  // flag alone decides which absent field disappears from the text.
  EXPECT_TRUE(descriptor.fields[6].nullable);
  EXPECT_TRUE(descriptor.fields[6].omit_when_absent);
  EXPECT_FALSE(descriptor.fields[5].omit_when_absent);

  const wire::NamedType& server = types.types().at(2);
  EXPECT_EQ(server.module, "commands::servers");
  EXPECT_EQ(server.fields[4].type.name, "i64");

  // The doc text is matched exactly, line break included, so rewording the record's doc comment
  // breaks this check.
  const wire::NamedType& models = types.types().at(4);
  EXPECT_EQ(models.name, "ModelsDto");
  EXPECT_EQ(models.doc,
            "The model catalog of a connection's agent (velmoran's `ModelsInfo`,\n"
            "whose fields are snake_case on the wire), providers sorted by name.");
}

// The null pointer's type alone picks the set of records to round-trip.
TEST(ConnectionRecords, RandomValuesSurviveWritingAndReadingBack) {
  testing::expect_random_values_survive(static_cast<ConnectionRecords*>(nullptr));
}

}  // namespace
}  // namespace velmoran::app
