/*
 * Tests how usage events are built and serialised, and how version-seven UUIDs are laid out.
 * `build_usage_event` puts the caller's name, the install id as distinct_id, a fresh UUID, a UTC
 * timestamp and merged properties into one event, and `usage_event_to_json` turns that into the
 * service's wire element. The expected strings fix app_version 0.8.0, $os Linux and arch x86_64,
 * so these rows hold only on such a build.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/uuid_v7.h"
#include "velmoran/app/analytics/analytics.h"
#include "velmoran/base/time.h"

namespace velmoran::app {
namespace {

constexpr std::string_view kInstallId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

struct PropertiesCase {
  const char* name;
  const char* given;     // the caller's properties as JSON text
  const char* expected;  // the event's properties as compact JSON
};

// Caller keys keep their order, and app_version, $os and arch are then appended or overwritten in
// place. $set always goes last as an object holding the same three values. A non-object $set is
// replaced. Null or array properties count as an empty object.
TEST(BuildUsageEventTest, StandardPropertiesGoToTheTopAndIntoSet) {
  const std::vector<PropertiesCase> rows = {
      {"no properties", "{}",
       R"({"app_version":"0.8.0","$os":"Linux","arch":"x86_64",)"
       R"("$set":{"app_version":"0.8.0","$os":"Linux","arch":"x86_64"}})"},
      {"caller keys first", R"({"provider":"openai","model":null})",
       R"({"provider":"openai","model":null,"app_version":"0.8.0","$os":"Linux","arch":"x86_64",)"
       R"("$set":{"app_version":"0.8.0","$os":"Linux","arch":"x86_64"}})"},
      {"$set object kept and extended",
       R"({"$set":{"providers":["openai"]},"providers":["openai"]})",
       R"({"providers":["openai"],"app_version":"0.8.0","$os":"Linux","arch":"x86_64",)"
       R"("$set":{"providers":["openai"],"app_version":"0.8.0","$os":"Linux","arch":"x86_64"}})"},
      {"$set not an object is replaced", R"({"$set":5,"kind":"bug"})",
       R"({"kind":"bug","app_version":"0.8.0","$os":"Linux","arch":"x86_64",)"
       R"("$set":{"app_version":"0.8.0","$os":"Linux","arch":"x86_64"}})"},
      {"standard keys overwritten", R"({"app_version":"9","$set":{"arch":"arm"}})",
       R"({"app_version":"0.8.0","$os":"Linux","arch":"x86_64",)"
       R"("$set":{"arch":"x86_64","app_version":"0.8.0","$os":"Linux"}})"},
      {"null properties", "null",
       R"({"app_version":"0.8.0","$os":"Linux","arch":"x86_64",)"
       R"("$set":{"app_version":"0.8.0","$os":"Linux","arch":"x86_64"}})"},
      {"array properties", "[1,2]",
       R"({"app_version":"0.8.0","$os":"Linux","arch":"x86_64",)"
       R"("$set":{"app_version":"0.8.0","$os":"Linux","arch":"x86_64"}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UsageEvent event = build_usage_event(kInstallId, "app_opened", json::parse(row.given).value());
    EXPECT_EQ(event.name, "app_opened");
    EXPECT_EQ(event.distinct_id, kInstallId);
    EXPECT_EQ(json::to_compact(event.properties), row.expected);
  }
}

// Two events built back to back must differ in uuid. The timestamp must end in Z and parse as RFC
// 3339.
TEST(BuildUsageEventTest, IdentifierIsAFreshVersionSevenUuidAndTimestampIsUtc) {
  UsageEvent first = build_usage_event(kInstallId, "files_opened", json::Json::object());
  UsageEvent second = build_usage_event(kInstallId, "files_opened", json::Json::object());
  auto uuid = Uuid::parse(first.uuid);
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(uuid->version(), 7);
  EXPECT_EQ(uuid->to_string(), first.uuid);  // lower-case hyphenated
  EXPECT_NE(first.uuid, second.uuid);
  EXPECT_TRUE(first.timestamp.ends_with("Z")) << first.timestamp;
  EXPECT_TRUE(parse_rfc3339(first.timestamp).has_value()) << first.timestamp;
}

// Both the wire key order and the properties' own order "b", "a" survive, so objects keep
// insertion order rather than sorting keys.
TEST(BuildUsageEventTest, WireElementKeepsItsKeyOrder) {
  UsageEvent event{"settings_opened", "id", "u", "2025-03-01T08:05:09.500Z",
                   json::parse(R"({"b":1,"a":2})").value()};
  EXPECT_EQ(json::to_compact(usage_event_to_json(event)),
            R"({"event":"settings_opened","distinct_id":"id","uuid":"u",)"
            R"("timestamp":"2025-03-01T08:05:09.500Z","properties":{"b":1,"a":2}})");
}

// The first six bytes hold the millisecond time, and the 7 replaces the top nibble of byte 6. Byte
// 8 keeps its low six bits with 10 on top: 0xff & 0x3f | 0x80 = 0xbf, and 0x5a gives 0x9a.
TEST(UuidV7Test, LayoutOfTimeVersionVariantAndRandomBits) {
  struct Row {
    std::uint64_t unix_ms;
    std::uint8_t random_byte;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {0x0123456789ab, 0xff, "01234567-89ab-7fff-bfff-ffffffffffff"},
      {0x0123456789ab, 0x00, "01234567-89ab-7000-8000-000000000000"},
      {0, 0x5a, "00000000-0000-7a5a-9a5a-5a5a5a5a5a5a"},
      // Only the low 48 bits of the time are kept.
      {0xffff000000000001, 0x00, "00000000-0001-7000-8000-000000000000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    Uuid::Bytes random;
    random.fill(row.random_byte);
    EXPECT_EQ(uuid_v7_from(row.unix_ms, random).to_string(), row.expected);
  }
}

// The first six bytes read big-endian give the milliseconds. The check is ≤ rather than < because
// both ids can share one millisecond, and the lower bound allows a minute of clock slack.
TEST(UuidV7Test, NewOnesCarryTheCurrentTimeInOrder) {
  const Uuid earlier = new_uuid_v7();
  const Uuid later = new_uuid_v7();
  EXPECT_EQ(earlier.version(), 7);
  EXPECT_EQ(earlier.bytes()[8] & 0xc0, 0x80);
  auto millis = [](const Uuid& uuid) {
    std::uint64_t value = 0;
    for (int index = 0; index < 6; ++index)
      value = (value << 8) | uuid.bytes()[index];
    return value;
  };
  EXPECT_LE(millis(earlier), millis(later));
  const auto now_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  EXPECT_LE(millis(later), now_ms);
  EXPECT_GT(millis(earlier), now_ms - 60'000);
}

}  // namespace
}  // namespace velmoran::app
