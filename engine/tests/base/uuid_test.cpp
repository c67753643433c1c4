/*
 * Tests Uuid, a 16-byte value. parse accepts the hyphenated, simple, braced and urn forms in any
 * case and refuses all others. to_string and to_simple write lower-case text, and new_v4 makes
 * random version 4 values. Ordering, equality and std::hash all follow the bytes. Parsed text is
 * compared against a fixed byte table, so every accepted form must yield the same value.
 */
#include "velmoran/base/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmoran {
namespace {

// The bytes that every accepted form in the first test must parse to.
const Uuid::Bytes kSampleBytes = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                  0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};

struct FormCase {
  const char* name;
  const char* text;
};

TEST(UuidTest, ParseAcceptsTheFourTextFormsInEitherCase) {
  const FormCase cases[] = {
      {"hyphenated", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"hyphenated upper case", "67E55044-10B1-426F-9247-BB680E5FE0C8"},
      {"hyphenated mixed case", "67e55044-10B1-426f-9247-Bb680e5fE0c8"},
      {"simple", "67e5504410b1426f9247bb680e5fe0c8"},
      {"simple upper case", "67E5504410B1426F9247BB680E5FE0C8"},
      {"braced", "{67e55044-10b1-426f-9247-bb680e5fe0c8}"},
      {"braced upper case", "{67E55044-10B1-426F-9247-BB680E5FE0C8}"},
      {"urn", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"urn upper-case prefix", "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8"},
  };
  // Output is always the lower-case hyphenated or simple form, whatever form and case were parsed.
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = Uuid::parse(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->bytes(), kSampleBytes);
    EXPECT_EQ(parsed->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(parsed->to_simple(), "67e5504410b1426f9247bb680e5fe0c8");
  }
}

// Each row breaks one rule. The simple form must be exactly 32 digits, and the hyphenated form 36
// characters with hyphens at fixed places. Braces and the urn prefix may only wrap the hyphenated
// form, and blanks are refused anywhere.
TEST(UuidTest, ParseRefusesEverythingElse) {
  const FormCase cases[] = {
      {"empty", ""},
      {"five digits", "12345"},
      {"31 digits", "67e5504410b1426f9247bb680e5fe0c"},
      {"33 digits", "67e5504410b1426f9247bb680e5fe0c80"},
      {"36 digits, no hyphens", "67e5504410b1426f9247bb680e5fe0c81234"},
      {"35 characters", "67e55044-10b1-426f-9247-bb680e5fe0c"},
      {"37 characters", "67e55044-10b1-426f-9247-bb680e5fe0c80"},
      {"hyphen moved left", "67e5504-410b1-426f-9247-bb680e5fe0c8"},
      {"hyphen moved right", "67e55044-10b14-26f-9247-bb680e5fe0c8"},
      {"other separator", "67e55044_10b1_426f_9247_bb680e5fe0c8"},
      {"hyphen in simple form", "67e5504410b1426f9247bb680e5fe0-8"},
      {"non-hex letter", "67e55044-10b1-426f-9247-bb680e5fe0cg"},
      {"non-hex in simple form", "x7e5504410b1426f9247bb680e5fe0c8"},
      {"sign", "+7e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"leading blank", " 67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"trailing blank", "67e55044-10b1-426f-9247-bb680e5fe0c8 "},
      {"braces around simple form", "{67e5504410b1426f9247bb680e5fe0c8}"},
      {"unclosed brace", "{67e55044-10b1-426f-9247-bb680e5fe0c8)"},
      {"brace at one end", "{67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"urn with simple form", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8"},
      {"urn with braces", "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}"},
      {"other prefix", "uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"misspelt prefix", "urn:uid::67e55044-10b1-426f-9247-bb680e5fe0c8"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Uuid::parse(c.text).has_value());
  }
}

TEST(UuidTest, NewV4IsRandomVersion4AndRoundTrips) {
  std::unordered_set<std::string> seen;
  for (int round = 0; round < 64; ++round) {
    const Uuid id = Uuid::new_v4();
    EXPECT_EQ(id.version(), 4);
    // The top two bits of byte 8 must be 10, and the version must be 4. The 64 rounds also check
    // the text layout and that no value repeats.
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);  // RFC 9562 variant

    const std::string text = id.to_string();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t index = 0; index < text.size(); ++index) {
      // Hyphens follow the groups of 8, 4, 4 and 4 digits, at indices 8, 13, 18 and 23.
      const bool hyphen = index == 8 || index == 13 || index == 18 || index == 23;
      const char c = text[index];
      EXPECT_TRUE(hyphen ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) << text;
    }
    const std::string simple = id.to_simple();
    // The substr offsets skip each hyphen, so the simple form must equal the hyphenated form with
    // its hyphens removed.
    EXPECT_EQ(simple, text.substr(0, 8) + text.substr(9, 4) + text.substr(14, 4) +
                          text.substr(19, 4) + text.substr(24));

    EXPECT_EQ(Uuid::parse(text), id);
    EXPECT_EQ(Uuid::parse(simple), id);
    EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
  }
}

TEST(UuidTest, VersionIsTheHighNibbleOfByteSix) {
  const FormCase cases[] = {
      {"nil", "00000000-0000-0000-0000-000000000000"},
      {"time-based", "c232ab00-9414-11ec-b3c8-9f6bdeced846"},
      {"random", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"unix time", "017f22e2-79b0-7cc3-98c4-dc0c0c07398f"},
  };
  // Byte 6 is the first digit pair of the third group, so its high nibble is the character at
  // index 14: "426f" gives 4, "11ec" gives 1 and "7cc3" gives 7.
  const int expected[] = {0, 1, 4, 7};
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    SCOPED_TRACE(cases[index].name);
    const auto parsed = Uuid::parse(cases[index].text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->version(), expected[index]);
  }
}

TEST(UuidTest, NilIsAllZeros) {
  // A default-constructed Uuid is nil.
  const Uuid nil;
  EXPECT_TRUE(nil.is_nil());
  EXPECT_EQ(nil.to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(nil.to_simple(), "00000000000000000000000000000000");
  EXPECT_FALSE(Uuid(kSampleBytes).is_nil());
}

TEST(UuidTest, ComparisonFollowsTheBytes) {
  // Order is lexicographic over the bytes. low ends in 00 ff and middle in 01 00, so middle is
  // larger at byte 14 even though its last byte is smaller, and nil sorts first.
  const auto low = Uuid::parse("00000000-0000-0000-0000-0000000000ff");
  const auto middle = Uuid::parse("00000000-0000-0000-0000-000000000100");
  const auto high = Uuid::parse("ff000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(low && middle && high);
  std::vector<Uuid> ids = {*high, *middle, Uuid(), *low};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<Uuid>{Uuid(), *low, *middle, *high}));
  EXPECT_TRUE(*low < *middle);
  EXPECT_TRUE(*high > *middle);
  EXPECT_EQ(*low <=> *low, std::strong_ordering::equal);
  EXPECT_NE(*low, *middle);
  // The braced upper-case form compares equal to low, here as one optional against another.
  EXPECT_EQ(Uuid::parse("{00000000-0000-0000-0000-0000000000FF}"), low);
}

TEST(UuidTest, HashAgreesWithEquality) {
  const Uuid sample(kSampleBytes);
  const auto same = Uuid::parse("URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(std::hash<Uuid>{}(sample), std::hash<Uuid>{}(*same));

  // The sample and its urn text are one element, so the set holds three.
  std::unordered_set<Uuid> set = {sample, *same, Uuid(), Uuid::new_v4()};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.count(sample), 1u);
  EXPECT_EQ(set.count(Uuid()), 1u);
}

}  // namespace
}  // namespace velmoran
