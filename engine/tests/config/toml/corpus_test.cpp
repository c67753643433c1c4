// The toml-test conformance corpus, TOML 1.0.0 list: every valid file parses to
// the value its .json gives and renders back byte for byte; every invalid file
// is refused with a TOML error.
#include "support/corpus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "velmoran/config/toml/parse.h"

namespace velmoran::toml {
namespace {

using nlohmann::json;

// Relative location of the conformance suite. Its "files-toml-1.0.0" list picks which files run.
constexpr const char* kCorpus = "toml-test/tests";

// Binary mode keeps carriage returns and any byte order mark, so the render comparison below is
// byte exact.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Keeps list lines under the given folder that end in ".toml", which skips the .json expectation
// files. A missing list file yields an empty vector, and the count assertion in each test then
// fails.
std::vector<std::string> listed_files(const std::filesystem::path& corpus,
                                      std::string_view folder) {
  std::ifstream list(corpus / "files-toml-1.0.0");
  std::vector<std::string> files;
  for (std::string line; std::getline(list, line);) {
    if (line.starts_with(folder) && line.ends_with(".toml")) files.push_back(line);
  }
  return files;
}

// The {"type", "value"} pair is the form the corpus JSON uses for every scalar, with the value
// always written as a string.
json tagged(std::string_view type, std::string value) {
  return json{{"type", type}, {"value", std::move(value)}};
}

// Forward declaration, because inline tables inside values and values inside tables call each
// other.
json to_tagged(const Table& table);

json to_tagged(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::String:
      return tagged("string", *value.as_string());
    case Value::Kind::Integer:
      // Integers go through to_string rather than a 64-bit type, so values outside that range stay
      // exact.
      return tagged("integer", value.as_integer()->to_string());
    case Value::Kind::Float: {
      const double number = *value.as_float();
      if (std::isnan(number)) return tagged("float", "nan");
      if (std::isinf(number)) return tagged("float", number < 0 ? "-inf" : "inf");
      char buffer[64];
      // 17 significant digits are enough to get the same double back from the text, so float_of on
      // both sides can compare values exactly.
      std::snprintf(buffer, sizeof buffer, "%.17g", number);
      return tagged("float", buffer);
    }
    case Value::Kind::Boolean:
      return tagged("bool", *value.as_bool() ? "true" : "false");
    case Value::Kind::Datetime: {
      const Datetime& datetime = *value.as_datetime();
      // Indexed by the numeric value of kind(), so this array must follow that enum's order.
      constexpr const char* kTypes[] = {"datetime", "datetime-local", "date-local", "time-local"};
      return tagged(kTypes[static_cast<int>(datetime.kind())], datetime.to_string());
    }
    case Value::Kind::Array: {
      json out = json::array();
      for (const Value& element : value.as_array()->values())
        out.push_back(to_tagged(element));
      return out;
    }
    case Value::Kind::InlineTable:
      return to_tagged(*value.as_inline_table());
  }
  // Reached only if kind() returns a value the switch does not list.
  return nullptr;
}

json to_tagged(const Table& table) {
  json out = json::object();
  for (const Entry& entry : table.entries()) {
    if (const Value* value = entry.item.as_value()) {
      out[entry.key] = to_tagged(*value);
    } else if (const Table* child = entry.item.as_table()) {
      out[entry.key] = to_tagged(*child);
    } else {
      json elements = json::array();
      for (const Table& element : entry.item.as_array_of_tables()->tables) {
        elements.push_back(to_tagged(element));
      }
      out[entry.key] = std::move(elements);
    }
  }
  return out;
}

// A node counts as a tagged scalar only with exactly these two members, both strings. Anything
// else is compared as a table.
bool is_tagged(const json& node) {
  return node.is_object() && node.size() == 2 && node.contains("type") && node.contains("value") &&
         node["type"].is_string() && node["value"].is_string();
}

// Signs are stripped only to recognise inf and nan; other text goes whole, sign included, to
// strtod. So "-inf" gives -INFINITY, "+nan" gives NAN and "+1.5" gives 1.5.
double float_of(const std::string& text) {
  std::string body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.erase(0, 1);
  }
  if (body == "inf") return negative ? -INFINITY : INFINITY;
  if (body == "nan") return NAN;
  return std::strtod(text.c_str(), nullptr);
}

// The corpus writes date-times in RFC 3339 with a "T", upper-case letters and
// milliseconds padded to three digits; compare fraction by value.
std::string normalised_datetime(std::string text) {
  // Every 't' or space becomes 'T' and 'z' becomes 'Z', so "1979-05-27 07:32:00z" and
  // "1979-05-27T07:32:00Z" compare equal.
  for (char& c : text) {
    if (c == 't' || c == ' ') c = 'T';
    if (c == 'z') c = 'Z';
  }
  const std::size_t dot = text.find('.');
  if (dot != std::string::npos) {
    std::size_t end = dot + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
      ++end;
    // Trailing zeros of the fraction are trimmed, and the dot goes too if nothing remains: ".500"
    // becomes ".5" and ".000" disappears, so millisecond padding does not count as a difference.
    std::size_t last = end;
    while (last > dot + 1 && text[last - 1] == '0')
      --last;
    text.erase(last == dot + 1 ? dot : last, end - (last == dot + 1 ? dot : last));
  }
  return text;
}

// Compares the parsed value with the corpus's expectation; fills `where` with
// the path of the first difference.
bool same(const json& actual, const json& expected, std::string& where) {
  // Floats compare by value, with any two NaNs equal. Integers compare as parsed 64-bit numbers.
  // Dates and times compare after normalising. Other types compare as exact text.
  if (is_tagged(expected)) {
    if (!is_tagged(actual) || actual["type"] != expected["type"]) {
      where += " (type)";
      return false;
    }
    const std::string type = expected["type"];
    const std::string got = actual["value"];
    const std::string want = expected["value"];
    if (type == "float") {
      const double left = float_of(got);
      const double right = float_of(want);
      if (std::isnan(left) && std::isnan(right)) return true;
      if (left == right) return true;
    } else if (type == "integer") {
      if (std::strtoll(got.c_str(), nullptr, 10) == std::strtoll(want.c_str(), nullptr, 10)) {
        return true;
      }
    } else if (type.starts_with("date") || type.starts_with("time")) {
      if (normalised_datetime(got) == normalised_datetime(want)) return true;
    } else if (got == want) {
      return true;
    }
    where += " (" + got + " vs " + want + ")";
    return false;
  }
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) {
      where += " (array size)";
      return false;
    }
    for (std::size_t index = 0; index < expected.size(); ++index) {
      // Each child builds its path on a copy, so the path of a sibling that matched never leaks
      // into the path reported for a later one.
      std::string inner = where + "[" + std::to_string(index) + "]";
      if (!same(actual[index], expected[index], inner)) {
        where = inner;
        return false;
      }
    }
    return true;
  }
  // Equal size plus every expected key being present and matching means the key sets are
  // identical.
  if (!actual.is_object() || actual.size() != expected.size()) {
    where += " (table keys differ)";
    return false;
  }
  for (const auto& [key, value] : expected.items()) {
    std::string inner = where + "." + key;
    if (!actual.contains(key) || !same(actual[key], value, inner)) {
      where = inner;
      return false;
    }
  }
  return true;
}

TEST(TomlCorpusTest, ValidFilesParseToTheirValuesAndRenderBackUnchanged) {
  VELMORAN_USE_CORPUS(corpus, kCorpus);
  const std::vector<std::string> files = listed_files(corpus, "valid/");
  // Pins the list size, so a missing or changed corpus fails loudly instead of running fewer
  // files.
  ASSERT_EQ(files.size(), 210u);
  std::size_t passed = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::string text = read_bytes(corpus / file);
    const auto document = parse(text);
    if (!document) {
      ADD_FAILURE() << document.error().to_string();
      continue;
    }
    // Swaps the five-character ".toml" ending for ".json".
    const std::string json_file = file.substr(0, file.size() - 5) + ".json";
    const json expected = json::parse(read_bytes(corpus / json_file));
    std::string where = "$";
    const bool values_match = same(to_tagged(document->root()), expected, where);
    EXPECT_TRUE(values_match) << "first difference at " << where;
    // Round-trip check: rendering the untouched document must give back the input bytes exactly.
    const bool renders_back = document->render() == text;
    EXPECT_TRUE(renders_back) << "rendered:\n" << document->render();
    if (values_match && renders_back) ++passed;
  }
  // Every file must pass both checks. The printed count helps when some fail.
  EXPECT_EQ(passed, files.size());
  std::printf("valid corpus files passed: %zu of %zu\n", passed, files.size());
}

TEST(TomlCorpusTest, InvalidFilesAreRefusedWithATomlError) {
  VELMORAN_USE_CORPUS(corpus, kCorpus);
  const std::vector<std::string> files = listed_files(corpus, "invalid/");
  ASSERT_EQ(files.size(), 499u);
  std::size_t refused = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const auto document = parse(read_bytes(corpus / file));
    if (document) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_EQ(document.error().kind(), EngineError::Kind::Toml);
    // The error kind's own prefix comes before a parser message that itself starts with "TOML
    // parse error at line", so the expected text contains the phrase twice.
    EXPECT_TRUE(
        document.error().to_string().starts_with("TOML parse error: TOML parse error at line "))
        << document.error().to_string();
    ++refused;
  }
  EXPECT_EQ(refused, files.size());
  std::printf("invalid corpus files refused: %zu of %zu\n", refused, files.size());
}

}  // namespace
}  // namespace velmoran::toml
