// The toml-test corpus through the edit path: every valid file is parsed,
// one of its values replaced in place, written and read back; the edited
// value reads as the new one and every other value as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "profile/profile_test_support.h"
#include "support/corpus.h"
#include "support/temp_dir.h"
#include "velmoran/app/profile/settings_files.h"
#include "velmoran/config/toml/edit.h"
#include "velmoran/config/toml/parse.h"

namespace velmoran::app {
namespace {

using Values = std::map<std::string, std::string>;

// Every value of the tree under its key path, in written form.
void collect(const toml::Table& table, const std::string& path, Values& values) {
  for (const toml::Entry& entry : table.entries()) {
    const std::string key = path + "/" + entry.key;
    if (const toml::Value* value = entry.item.as_value()) {
      values[key] = toml::written_form(*value);
    } else if (const toml::Table* child = entry.item.as_table()) {
      values[key] = "table";
      collect(*child, key, values);
    } else if (const toml::ArrayOfTables* array = entry.item.as_array_of_tables()) {
      for (std::size_t index = 0; index < array->tables.size(); ++index) {
        collect(array->tables[index], key + "[" + std::to_string(index) + "]", values);
      }
    }
  }
}

// The last key/value of the document outside arrays of tables, with its path.
toml::KeyValue* last_key_value(toml::Table& table, const std::string& path, std::string& found) {
  toml::KeyValue* last = nullptr;
  for (toml::Entry& entry : table.entries()) {
    const std::string key = path + "/" + entry.key;
    if (toml::KeyValue* line = entry.item.as_key_value()) {
      last = line;
      found = key;
    } else if (toml::Table* child = entry.item.as_table()) {
      std::string inner;
      if (toml::KeyValue* deeper = last_key_value(*child, key, inner)) {
        last = deeper;
        found = inner;
      }
    }
  }
  return last;
}

TEST(SettingsEditCorpusTest, EditingOneValueLeavesEveryOtherValue) {
  VELMORAN_USE_CORPUS(corpus, "toml-test/tests");
  const velmoran::testing::TempDir dir;
  const toml::Document replacement = *toml::parse("v = \"edited \\u00e9\" # new\n");
  const toml::Value& new_value = replacement.find({"v"})->as_key_value()->value;
  std::ifstream list(corpus / "files-toml-1.0.0");
  int edited = 0;
  for (std::string line; std::getline(list, line);) {
    if (!line.starts_with("valid/") || !line.ends_with(".toml")) continue;
    SCOPED_TRACE(line);
    const std::string text = testing::file_text(corpus / line);
    auto document = toml::parse(text);
    ASSERT_TRUE(document.has_value());
    Values expected;
    collect(document->root(), "", expected);
    std::string path;
    toml::KeyValue* target = last_key_value(document->root(), "", path);
    if (target == nullptr) continue;
    target->value.replace_keeping_decor(new_value);
    expected[path] = toml::written_form(new_value);

    const std::filesystem::path file = dir.path() / "config.toml";
    ASSERT_TRUE(write_settings_text(file, document->render()).has_value());
    const AppResult<std::string> written = read_settings_text(file);
    ASSERT_TRUE(written.has_value());
    auto reread = toml::parse(*written);
    ASSERT_TRUE(reread.has_value()) << reread.error().to_string() << "\n" << *written;
    Values found;
    collect(reread->root(), "", found);
    EXPECT_EQ(found, expected);
    ++edited;
  }
  EXPECT_GT(edited, 100);
}

}  // namespace
}  // namespace velmoran::app
