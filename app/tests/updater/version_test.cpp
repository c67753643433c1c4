/*
 * Checks that parse_version accepts only well-formed semantic versions, and that compare_versions
 * and is_newer order them by precedence while ignoring build metadata. Each table row runs under
 * SCOPED_TRACE, so a failure names the text that caused it.
 */
#include "velmoran/app/updater/version.h"

#include <gtest/gtest.h>

namespace velmoran::app::updater {
namespace {

// Rejected rows include a leading zero in a core number ("01.0.0") or in a numeric pre-release
// part ("1.0.0-01"), an empty part after "-" or "+", stray spaces, and a core number too large to
// hold.
TEST(VersionTest, ReadsOnlyWellFormedSemanticVersions) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"0.8.0", true},
      {"10.20.30", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-rc-1+build.5", true},
      {"1.0.0+20261201", true},
      {"0.0.0", true},
      {"", false},
      {"1.0", false},
      {"1.0.0.0", false},
      {"v1.0.0", false},
      {"01.0.0", false},
      {"1.0.0-", false},
      {"1.0.0-alpha..1", false},
      {"1.0.0-01", false},
      {"1.0.0+", false},
      {" 1.0.0", false},
      {"1.0.0 ", false},
      {"1.-1.0", false},
      {"1.0.x", false},
      {"99999999999999999999.0.0", false},
      {"1.0.0-al_pha", false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_version(row.text).has_value(), row.valid);
  }
}

// Each pair is checked in both directions. Pre-release parts compare numerically when they are
// digits, so "beta.2" sorts before "beta.11", and a digit part sorts before a word, so "alpha.1"
// sorts before "alpha.beta".
TEST(VersionTest, OrdersByPrecedenceAndNeverCountsOlderOrEqualAsNewer) {
  // Each row: older, newer.
  const std::pair<const char*, const char*> ordered[] = {
      {"0.8.0", "0.8.1"},
      {"0.8.9", "0.9.0"},
      {"0.9.9", "1.0.0"},
      {"1.9.0", "1.10.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"0.8.0", "0.8.1-rc.1"},
  };
  for (const auto& [older_text, newer_text] : ordered) {
    SCOPED_TRACE(std::string(older_text) + " < " + newer_text);
    // Every row must parse, because value() is taken without a check.
    const auto older = parse_version(older_text).value();
    const auto newer = parse_version(newer_text).value();
    EXPECT_LT(compare_versions(older, newer), 0);
    EXPECT_GT(compare_versions(newer, older), 0);
    EXPECT_TRUE(is_newer(newer, older));
    EXPECT_FALSE(is_newer(older, newer));
  }
  // Build metadata plays no part in precedence: "0.8.0" and "0.8.0+linux.2" compare equal, so
  // neither counts as newer, and no version is newer than itself.
  const auto plain = parse_version("0.8.0").value();
  const auto with_build = parse_version("0.8.0+linux.2").value();
  EXPECT_EQ(compare_versions(plain, with_build), 0);
  EXPECT_FALSE(is_newer(with_build, plain));
  EXPECT_FALSE(is_newer(plain, plain));
}

}  // namespace
}  // namespace velmoran::app::updater
