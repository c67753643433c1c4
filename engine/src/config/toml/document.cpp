/*
 * Implements the TOML document tree. Table keeps its entries in a vector in insertion order and
 * looks keys up by linear scan. Value holds one of seven kinds in a variant, together with its raw
 * source text and the decor around it. Item is a key/value line, a table or an array of tables.
 * Document::find walks a key path from the root and steps into inline tables as well as section
 * tables, and position numbers recorded at parse time can be wiped recursively.
 */
#include "velmoran/config/toml/document.h"

#include <algorithm>
#include <utility>

namespace velmoran::toml {

Array::Array() = default;
Array::Array(const Array&) = default;
Array::Array(Array&&) noexcept = default;
Array& Array::operator=(const Array&) = default;
Array& Array::operator=(Array&&) noexcept = default;
Array::~Array() = default;

std::size_t Array::size() const {
  return values_.size();
}
bool Array::empty() const {
  return values_.empty();
}

Table::Table(TableKind kind) : kind_(kind) {}
Table::Table(const Table&) = default;
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(const Table&) = default;
Table& Table::operator=(Table&&) noexcept = default;
Table::~Table() = default;

bool Table::has_header() const {
  // Every other kind, such as Implicit, Dotted or Inline, reports no header line of its own.
  return kind_ == TableKind::Standard || kind_ == TableKind::ArrayElement;
}

std::size_t Table::size() const {
  return entries_.size();
}
bool Table::empty() const {
  return entries_.empty();
}

const Item* Table::find(std::string_view key) const {
  for (const Entry& entry : entries_) {
    if (entry.key == key) return &entry.item;
  }
  return nullptr;
}

Item* Table::find(std::string_view key) {
  for (Entry& entry : entries_) {
    if (entry.key == key) return &entry.item;
  }
  return nullptr;
}

// Returns null and drops the item when the key already exists, which keeps keys unique. The
// returned pointer points into the vector, so a later insert or remove on this table can leave it
// dangling.
Item* Table::insert(std::string key, Item item) {
  if (contains(key)) return nullptr;
  entries_.push_back(Entry{std::move(key), std::move(item)});
  return &entries_.back().item;
}

bool Table::remove(std::string_view key) {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.key == key; });
  if (found == entries_.end()) return false;
  entries_.erase(found);
  return true;
}

namespace {

// Declared ahead because table and value clearing call each other through inline tables and
// arrays.
void clear_value_positions(Value& value);

void clear_table_positions(Table& table) {
  table.set_position(std::nullopt);
  for (Entry& entry : table.entries()) {
    // A key/value line loses its position, and its value is searched for nested inline tables.
    if (KeyValue* key_value = entry.item.as_key_value()) {
      key_value->position.reset();
      clear_value_positions(key_value->value);
    } else if (Table* child = entry.item.as_table()) {
      clear_table_positions(*child);
    } else if (ArrayOfTables* array = entry.item.as_array_of_tables()) {
      for (Table& element : array->tables)
        clear_table_positions(element);
    }
  }
}

void clear_value_positions(Value& value) {
  if (Table* table = value.as_inline_table()) {
    clear_table_positions(*table);
  } else if (Array* array = value.as_array()) {
    for (Value& element : array->values())
      clear_value_positions(element);
  }
}

}  // namespace

void Table::clear_positions() {
  clear_table_positions(*this);
}

// A default value is an empty string whose raw form is two quote characters, so it still writes as
// a valid string.
Value::Value() : data_(std::string()), raw_("\"\"") {}

Value Value::string(std::string text, std::string raw) {
  return Value(std::move(text), std::move(raw));
}

Value Value::integer(Integer value, std::string raw) {
  return Value(value, std::move(raw));
}

Value Value::floating(double value, std::string raw) {
  return Value(value, std::move(raw));
}

Value Value::boolean(bool value) {
  return Value(value, value ? "true" : "false");
}

Value Value::datetime(Datetime value, std::string raw) {
  return Value(value, std::move(raw));
}

// Arrays and inline tables get no raw text. written_form rebuilds their text from their elements.
Value Value::array(Array value) {
  return Value(std::move(value), std::string());
}

Value Value::inline_table(Table value) {
  // The kind is forced, so a section table passed in behaves as an inline one once wrapped.
  value.set_kind(TableKind::Inline);
  return Value(std::move(value), std::string());
}

Value::Kind Value::kind() const {
  // The alternative order of data_ must match these cases. Any index past 5 is taken to be an
  // inline table.
  switch (data_.index()) {
    case 0:
      return Kind::String;
    case 1:
      return Kind::Integer;
    case 2:
      return Kind::Float;
    case 3:
      return Kind::Boolean;
    case 4:
      return Kind::Datetime;
    case 5:
      return Kind::Array;
    default:
      return Kind::InlineTable;
  }
}

void Value::replace_keeping_decor(Value replacement) {
  // The decor is moved out first because the assignment overwrites it. Replacing 1 with 2 in `a =
  // 1 # note` keeps the blank before the value and the comment after it.
  Decor decor = std::move(decor_);
  *this = std::move(replacement);
  decor_ = std::move(decor);
}

const Value* Item::as_value() const {
  const KeyValue* key_value = as_key_value();
  return key_value ? &key_value->value : nullptr;
}

Value* Item::as_value() {
  KeyValue* key_value = as_key_value();
  return key_value ? &key_value->value : nullptr;
}

// A header table and a value holding an inline table both count; any other item gives null.
const Table* Item::as_table_like() const {
  if (const Table* table = as_table()) return table;
  const Value* value = as_value();
  return value ? value->as_inline_table() : nullptr;
}

Table* Item::as_table_like() {
  if (Table* table = as_table()) return table;
  Value* value = as_value();
  return value ? value->as_inline_table() : nullptr;
}

const Item* Document::find(std::initializer_list<std::string_view> path) const {
  const Table* table = &root_;
  const Item* item = nullptr;
  for (const std::string_view key : path) {
    if (table == nullptr) return nullptr;
    item = table->find(key);
    if (item == nullptr) return nullptr;
    table = item->as_table_like();
  }
  return item;
}

Item* Document::find(std::initializer_list<std::string_view> path) {
  // Reuses the const walk. The const_cast only undoes the constness that std::as_const added to
  // this non-const document.
  return const_cast<Item*>(std::as_const(*this).find(path));
}

}  // namespace velmoran::toml
