#include "velmoran/config/toml/edit.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "velmoran/config/toml/write.h"

namespace velmoran::toml {

namespace {

constexpr std::uint64_t kUnplaced = std::numeric_limits<std::uint64_t>::max();

// The key/value lines of a table and of its dotted sub-tables, in the order
// they render (positioned lines first, then added ones).
std::vector<KeyValue*> rendered_lines(Table& table) {
  std::vector<KeyValue*> lines;
  const auto collect = [&lines](const auto& self, Table& from) -> void {
    for (Entry& entry : from.entries()) {
      if (KeyValue* key_value = entry.item.as_key_value()) {
        lines.push_back(key_value);
      } else if (Table* child = entry.item.as_table();
                 child != nullptr && child->kind() == TableKind::Dotted) {
        self(self, *child);
      }
    }
  };
  collect(collect, table);
  std::stable_sort(lines.begin(), lines.end(), [](const KeyValue* left, const KeyValue* right) {
    return left->position.value_or(kUnplaced) < right->position.value_or(kUnplaced);
  });
  return lines;
}

std::string written_inline_table(const Table& table) {
  std::vector<KeyValue*> lines = rendered_lines(const_cast<Table&>(table));
  if (lines.empty()) return "{}";
  std::string out = "{ ";
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (index > 0) out += ", ";
    std::string key = lines[index]->key_raw;
    // Blanks around the dots of a dotted key are layout too.
    std::erase_if(key, [](char c) { return c == ' ' || c == '\t'; });
    out += key;
    out += " = ";
    out += written_form(lines[index]->value);
  }
  out += " }";
  return out;
}

// A key/value written fresh: no comment lines, one blank on each side of
// "=", nothing after the value.
KeyValue fresh_key_value(std::string key_raw, Value value, bool in_inline) {
  KeyValue line;
  line.prefix = in_inline ? " " : "";
  line.key_raw = std::move(key_raw);
  line.key_suffix = " ";
  line.value = std::move(value);
  line.value.decor() = Decor{" ", ""};
  line.line_end = in_inline ? "" : "\n";
  return line;
}

Value inline_value_of(const Item& item) {
  if (const Value* value = item.as_value()) return *value;
  if (const Table* table = item.as_table()) return inline_table_value(*table);
  Array array;
  for (const Table& element : item.as_array_of_tables()->tables) {
    Value value = inline_table_value(element);
    value.decor() = Decor{array.empty() ? "" : " ", ""};
    array.values().push_back(std::move(value));
  }
  return Value::array(std::move(array));
}

// Where an edit lands: the table at the path, how a line there must write its
// key, and the inline table (if any) whose braces hold it.
struct Place {
  Table* table = nullptr;
  std::string key_prefix;  // dotted parts from the section's table, each with its "."
  Table* inline_root = nullptr;
};

std::optional<Place> find_place(Document& document, std::span<const std::string> path) {
  Place place{&document.root(), "", nullptr};
  for (const std::string& key : path) {
    Item* item = place.table->find(key);
    if (item == nullptr) return std::nullopt;
    if (Value* value = item->as_value()) {
      Table* inline_table = value->as_inline_table();
      if (inline_table == nullptr) return std::nullopt;
      // A new line goes inside the innermost braces, its key relative to them.
      place.inline_root = inline_table;
      place.key_prefix.clear();
      place.table = inline_table;
      continue;
    }
    Table* table = item->as_table();
    if (table == nullptr) return std::nullopt;
    if (table->kind() == TableKind::Dotted) {
      place.key_prefix += write_key(key) + ".";
    } else {
      place.key_prefix.clear();
    }
    place.table = table;
  }
  return place;
}

// Gives a table that only longer headers made a header of its own, so that
// key/value lines can go under it.
void give_header(Table& table, std::span<const std::string> path) {
  table.set_kind(TableKind::Standard);
  std::string raw;
  for (const std::string& key : path) {
    if (!raw.empty()) raw += '.';
    raw += write_key(key);
  }
  table.header() = Header{"\n", std::move(raw), "", "\n"};
  table.set_position(std::nullopt);
}

// Moves the blanks before the closing brace behind the line that will now be
// last, so that `{ a = 1 }` becomes `{ a = 1, b = 2 }`.
void hand_over_closing_blanks(Table& inline_root, KeyValue& added) {
  std::vector<KeyValue*> lines = rendered_lines(inline_root);
  if (lines.empty()) {
    added.value.decor().suffix = " ";
    inline_root.set_trailing("");
    return;
  }
  KeyValue& last = *lines.back();
  added.value.decor().suffix = std::exchange(last.value.decor().suffix, "");
}

// `item` made ready for its place: written fresh, without positions.
Item fresh_item(Place& place, std::span<const std::string> path, const std::string& key,
                const Item& item, bool appended) {
  const bool in_inline = place.inline_root != nullptr;
  if (in_inline || item.as_key_value() != nullptr) {
    if (!in_inline && place.table->kind() == TableKind::Implicit && !path.empty()) {
      give_header(*place.table, path);
    }
    KeyValue line =
        fresh_key_value(place.key_prefix + write_key(key),
                        in_inline ? inline_value_of(item) : *item.as_value(), in_inline);
    if (in_inline && appended) hand_over_closing_blanks(*place.inline_root, line);
    return Item(std::move(line));
  }
  Item copy = item;
  if (Table* table = copy.as_table()) {
    table->clear_positions();
  } else if (ArrayOfTables* array = copy.as_array_of_tables()) {
    for (Table& element : array->tables)
      element.clear_positions();
  }
  return copy;
}

}  // namespace

std::string written_form(const Value& value) {
  if (const Array* array = value.as_array()) {
    std::string out = "[";
    for (std::size_t index = 0; index < array->values().size(); ++index) {
      if (index > 0) out += ", ";
      out += written_form(array->values()[index]);
    }
    out += ']';
    return out;
  }
  if (const Table* table = value.as_inline_table()) return written_inline_table(*table);
  return value.raw();
}

Value inline_table_value(const Table& table) {
  Table inline_table(TableKind::Inline);
  for (const Entry& entry : table.entries()) {
    KeyValue line = fresh_key_value(write_key(entry.key), inline_value_of(entry.item), true);
    inline_table.insert(entry.key, Item(std::move(line)));
  }
  if (!inline_table.empty()) {
    inline_table.entries().back().item.as_value()->decor().suffix = " ";
  }
  return Value::inline_table(std::move(inline_table));
}

Item* insert_entry(Document& document, std::span<const std::string> path, std::string key,
                   const Item& item) {
  std::optional<Place> place = find_place(document, path);
  if (!place || place->table->contains(key)) return nullptr;
  Item fresh = fresh_item(*place, path, key, item, true);
  return place->table->insert(std::move(key), std::move(fresh));
}

Item* replace_entry(Document& document, std::span<const std::string> path, std::string_view key,
                    const Item& item) {
  std::optional<Place> place = find_place(document, path);
  if (!place) return nullptr;
  std::vector<Entry>& entries = place->table->entries();
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const Entry& entry) { return entry.key == key; });
  if (found == entries.end()) return nullptr;
  const std::size_t index = static_cast<std::size_t>(found - entries.begin());
  const std::string entry_key = found->key;
  const Item old = std::move(found->item);
  entries.erase(found);
  Item fresh = fresh_item(*place, path, entry_key, item, false);
  // Inside braces the replacing pair takes the old one's separators (every
  // entry of an inline table is a pair).
  const KeyValue* old_line = old.as_key_value();
  KeyValue* line = fresh.as_key_value();
  if (line != nullptr && old_line != nullptr && place->inline_root != nullptr) {
    line->prefix = old_line->prefix;
    line->value.decor().suffix = old_line->value.decor().suffix;
    line->position = old_line->position;
  }
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(index),
                 Entry{entry_key, std::move(fresh)});
  return &entries[index].item;
}

}  // namespace velmoran::toml
