/*
 * Merges a freshly serialized canonical TOML document into the document parsed from disk, table by
 * table, so the file's comments, layout and key order survive a settings change. merge_table
 * recurses over the new tables with a key path and finds the current table again from the root by
 * that path. It drops keys the new table lacks, inserts missing ones, replaces sections whole and
 * rewrites changed values in place. entries_equal and the previous canonical table decide when a
 * key the file leaves out may stay out.
 */
#include "profile/document_merge.h"

#include <span>

#include "velmoran/config/toml/edit.h"
#include "velmoran/config/toml/parse.h"

namespace velmoran::app::detail {

namespace {

// An empty path gives the root; a key that is missing or not table-like anywhere along the path
// gives null.
toml::Table* table_at(toml::Document& document, std::span<const std::string> path) {
  toml::Table* table = &document.root();
  for (const std::string& key : path) {
    toml::Item* item = table->find(key);
    table = item != nullptr ? item->as_table_like() : nullptr;
    if (table == nullptr) return nullptr;
  }
  return table;
}

// A table written with a header, made by longer headers or by dotted keys,
// or an array of tables: anything but a key/value line.
bool is_section_item(const toml::Item& item) {
  return item.as_table() != nullptr || item.as_array_of_tables() != nullptr;
}

// Keys are collected first and removed afterwards, so nothing is removed from the entries while
// they are being walked.
void remove_keys_missing_from(toml::Table& table, const toml::Table& next) {
  std::vector<std::string> gone;
  for (const toml::Entry& entry : table.entries()) {
    if (!next.contains(entry.key)) gone.push_back(entry.key);
  }
  for (const std::string& key : gone)
    table.remove(key);
}

}  // namespace

// Tables are equal when they have the same size and every key matches recursively, whatever the
// entry order; a table never equals a value, and values are equal only when their written forms
// match.
bool entries_equal(const toml::Item& left, const toml::Item& right) {
  const toml::Table* left_table = left.as_table_like();
  const toml::Table* right_table = right.as_table_like();
  if (left_table != nullptr || right_table != nullptr) {
    if (left_table == nullptr || right_table == nullptr) return false;
    if (left_table->size() != right_table->size()) return false;
    for (const toml::Entry& entry : left_table->entries()) {
      const toml::Item* other = right_table->find(entry.key);
      if (other == nullptr || !entries_equal(entry.item, *other)) return false;
    }
    return true;
  }
  const toml::Value* left_value = left.as_value();
  const toml::Value* right_value = right.as_value();
  if (left_value == nullptr || right_value == nullptr) return false;
  return toml::written_form(*left_value) == toml::written_form(*right_value);
}

void merge_table(toml::Document& current, std::vector<std::string>& path, const toml::Table& next,
                 const toml::Table* previous) {
  // Dereferences without a check: callers must pass a path that names an existing table.
  remove_keys_missing_from(*table_at(current, path), next);
  for (const toml::Entry& entry : next.entries()) {
    // Re-found on every entry: an insertion may move the table's entries.
    toml::Table& table = *table_at(current, path);
    toml::Item* mine = table.find(entry.key);
    const toml::Item* before = previous != nullptr ? previous->find(entry.key) : nullptr;
    if (mine == nullptr) {
      // A setting the file leaves out and whose value did not change stays out.
      if (before != nullptr && entries_equal(*before, entry.item)) continue;
      toml::insert_entry(current, path, entry.key, entry.item);
      continue;
    }
    const toml::Table* next_table = entry.item.as_table_like();
    // When both sides are table-like the merge recurses one level down. It passes the previous
    // subtable, or null, so nested keys are compared with their own old values.
    if (mine->as_table_like() != nullptr && next_table != nullptr) {
      path.push_back(entry.key);
      merge_table(current, path, *next_table,
                  before != nullptr ? before->as_table_like() : nullptr);
      path.pop_back();
      continue;
    }
    // A section on only one side, or an array of tables, cannot be merged key by key, so the whole
    // entry is replaced.
    if (is_section_item(*mine) || is_section_item(entry.item)) {
      toml::replace_entry(current, path, entry.key, entry.item);
      continue;
    }
    toml::Value& value = *mine->as_value();
    const toml::Value& next_value = *entry.item.as_value();
    // Only a value whose written form changed is rewritten, and its surrounding whitespace and
    // comments are kept; an unchanged value keeps its exact text.
    if (toml::written_form(value) != toml::written_form(next_value)) {
      value.replace_keeping_decor(next_value);
    }
  }
}

AppResult<toml::Document> parse_canonical(std::string_view text) {
  auto document = toml::parse(text);
  if (!document) return AppError::other(document.error().to_string());
  return std::move(document).value();
}

}  // namespace velmoran::app::detail
