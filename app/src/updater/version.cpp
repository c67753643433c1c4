/*
 * Parses semantic version strings into `SemanticVersion` values and orders them, so the updater
 * can tell whether a candidate release is newer than the running one. `parse_version` works from
 * the right. It cuts build metadata off at the first '+', then the pre-release off at the first
 * '-', and then requires exactly three dot-separated numbers. `compare_versions` orders versions
 * by major, minor and patch, then puts a release above its pre-releases, then compares pre-release
 * identifiers one by one; build metadata never takes part. `is_newer` is the strict form of that
 * order.
 */
#include "velmoran/app/updater/version.h"

#include <algorithm>
#include <charconv>

namespace velmoran::app::updater {

namespace {

// Rejects empty text, so an empty part from a split such as "1..2" never counts as a number.
bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Allows only ASCII letters, digits and '-'; rejecting empty text makes "1.0.0-" and "1.0.0-a..b"
// fail.
bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_identifier_char);
}

// A number as semantic versions write it: digits, no leading zero.
std::optional<std::uint64_t> read_number(std::string_view text) {
  // "0" passes but "01" and "007" are refused.
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Digit strings beyond the `uint64_t` range, such as twenty nines, fail here with
  // result_out_of_range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Always yields at least one part: "a..b" gives {"a", "", "b"} and "" gives {""}. On the last part
// `found` is npos, and `substr` clamps the oversized length to the end of the text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t found = text.find(separator, start);
    parts.push_back(text.substr(start, found - start));
    if (found == std::string_view::npos) return parts;
    start = found + 1;
  }
}

// Returns negative, zero or positive; all-digit identifiers sort before any identifier with a
// letter or hyphen.
int compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros, the longer number is the larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
  }
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  // A byte-wise comparison, so uppercase letters sort before lowercase; `compare` may return any
  // magnitude, which callers reduce to its sign.
  return a.compare(b);
}

}  // namespace

std::optional<SemanticVersion> parse_version(std::string_view text) {
  SemanticVersion version;
  // Build metadata is removed first, because it may contain '-': "1.0.0+build-5" would otherwise
  // be read as a pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    for (const std::string_view part : split(build, '.')) {
      if (!is_identifier(part)) return std::nullopt;
    }
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first '-' separates, so "1.0.0-rc-1" gives the single identifier "rc-1".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (const std::string_view part : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(part)) return std::nullopt;
      // Numeric identifiers must also be valid numbers: "1.0.0-01" is rejected, while "1.0.0-0a"
      // passes because it is not all digits.
      if (is_digits(part) && !read_number(part)) return std::nullopt;
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto numbers = split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  const auto major = read_number(numbers[0]);
  const auto minor = read_number(numbers[1]);
  const auto patch = read_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release is newer than any of its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  const std::size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t index = 0; index < shared; ++index) {
    // The first differing identifier decides: alpha.1 < alpha.beta because the numeric one is
    // lower.
    if (const int order = compare_identifiers(a.pre_release[index], b.pre_release[index])) {
      return order < 0 ? -1 : 1;
    }
  }
  // With an equal shared prefix the longer list is newer (alpha < alpha.1); 1.0.0+a and 1.0.0+b
  // compare as 0.
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

bool is_newer(const SemanticVersion& candidate, const SemanticVersion& current) {
  // Equal versions are not newer, so the same version is never offered again.
  return compare_versions(candidate, current) > 0;
}

}  // namespace velmoran::app::updater
