// Release versions as the update feed and the application write them:
// semantic versions "MAJOR.MINOR.PATCH", optionally followed by
// "-<pre-release>" and "+<build>". An update is offered only when its version
// is strictly newer than the running one, so a feed can never move an
// installation back to an older or the same release.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::app::updater {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The dot-separated identifiers after '-', empty for a release.
  std::vector<std::string> pre_release;
  // What follows '+': kept, but never part of an ordering.
  std::string build;
};

// Reads `text` strictly: three numbers without leading zeros (a lone "0" is
// fine), pre-release identifiers of [0-9A-Za-z-] that are not empty (numeric
// ones without leading zeros), build identifiers of the same characters.
// No leading "v", no blanks. Nullopt for anything else.
std::optional<SemanticVersion> parse_version(std::string_view text);

// Semantic-version precedence: numbers first; a pre-release sorts before its
// release; pre-release identifiers compare one by one (numeric ones as
// numbers and below alphanumeric ones, alphanumeric ones in ASCII order, a
// shorter list first when all shared ones are equal). Build data is ignored.
// Negative, zero or positive as `a` is older than, as old as, or newer than `b`.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// True when `candidate` is strictly newer than `current`.
bool is_newer(const SemanticVersion& candidate, const SemanticVersion& current);

}  // namespace velmoran::app::updater
