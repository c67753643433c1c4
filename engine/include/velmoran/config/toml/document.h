// The TOML document tree.
//
// A parsed document keeps every byte of its text: each key/value line keeps the
// comment and blank lines above it, its indent, its key as written, the blanks
// around "=", its value as written and the blanks and comment after it; arrays
// keep their inner comments and trailing comma; headers keep their text. So
// `Document::render()` of an unchanged tree gives back the parsed text byte for
// byte, and a tree edited in place renders with everything it did not touch.
//
// The tree is logical: tables nest as TOML defines them, whichever way they were
// written ([a.b] headers, a.b = 1 dotted keys, { } inline tables, [[a]] arrays of
// tables). Where each part goes in the text is recorded separately:
//   - A table with a header has a `position`; headers render in position order.
//   - A key/value line has a `position` too; the lines of one section (a header
//     and everything up to the next header) render in position order.
//   - Something without a position (added by an edit) renders after the
//     positioned lines of its section; a table without one renders right after
//     the table that precedes it in key order, that table's sub-tables included.
// Comment and blank lines belong to the line below them (`KeyValue::prefix`,
// `Header::prefix`), so removing an entry removes its comments; lines after the
// last entry of the file are the document's `trailing` text and stay last.
//
//   auto document = VELMORAN_TRY(toml::parse(text));
//   const toml::Item* model = document.find({"providers", "local", "default_model"});
//   if (model && model->as_value()->as_string()) ...
//   assert(document.render() == text);
//
// Threading: plain values; a document may be read from several threads when no
// thread changes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmoran/config/toml/datetime.h"
#include "velmoran/config/toml/integer.h"

namespace velmoran::toml {

// A stretch of the parsed text, in bytes; used to name the place of a reading
// error. Meaningless for parts added by edits (they keep a zero span).
struct Span {
  std::size_t offset = 0;
  std::size_t length = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// Text around a value. In a key/value line: `prefix` holds the blanks after
// "=", `suffix` the blanks and comment after the value (not the line end). In
// an array: `prefix` holds blanks, comments and line breaks before the element,
// `suffix` those between the element and its comma or the closing bracket. In
// an inline table the value's decor holds the blanks around it.
struct Decor {
  std::string prefix;
  std::string suffix;
  friend bool operator==(const Decor&, const Decor&) = default;
};

class Value;
class Item;
struct Entry;

// The elements of an array value, with the text that has no element to belong to.
class Array {
 public:
  Array();
  Array(const Array&);
  Array(Array&&) noexcept;
  Array& operator=(const Array&);
  Array& operator=(Array&&) noexcept;
  ~Array();

  const std::vector<Value>& values() const { return values_; }
  std::vector<Value>& values() { return values_; }
  std::size_t size() const;
  bool empty() const;

  // A comma after the last element ([1, 2,]).
  bool has_trailing_comma() const { return trailing_comma_; }
  void set_trailing_comma(bool value) { trailing_comma_ = value; }
  // Blanks, comments and line breaks after the trailing comma, or inside an
  // empty array.
  const std::string& trailing() const { return trailing_; }
  void set_trailing(std::string text) { trailing_ = std::move(text); }

 private:
  std::vector<Value> values_;
  bool trailing_comma_ = false;
  std::string trailing_;
};

// An edit that puts key/values into an Implicit table must first make it a
// Standard one with a header; an Implicit table renders no lines of its own.
enum class TableKind : std::uint8_t {
  Implicit,      // made by a longer header ([a.b] makes a) and never defined itself; no text
  Standard,      // defined by a [header]
  ArrayElement,  // one [[header]] element of an array of tables
  Dotted,        // made by dotted keys (a.b = 1 makes a); its lines belong to the enclosing section
  Inline,        // a { } value
};

// The header line of a Standard or ArrayElement table.
struct Header {
  std::string prefix;    // comment and blank lines above, and the indent
  std::string raw;       // the key between the brackets, blanks included
  std::string suffix;    // blanks and comment after the closing bracket
  std::string line_end;  // "\n", "\r\n", or "" on the last line of the file
};

// A table of any kind: the document's root, a header table, an implicit or
// dotted table, or the contents of an inline-table value. Entries keep the
// order in which their keys first appeared.
class Table {
 public:
  explicit Table(TableKind kind = TableKind::Implicit);
  Table(const Table&);
  Table(Table&&) noexcept;
  Table& operator=(const Table&);
  Table& operator=(Table&&) noexcept;
  ~Table();

  TableKind kind() const { return kind_; }
  void set_kind(TableKind kind) { kind_ = kind; }
  // Standard and ArrayElement tables render a header line.
  bool has_header() const;

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }
  std::size_t size() const;
  bool empty() const;

  // The entry under `key` (exact, byte-wise), or null.
  const Item* find(std::string_view key) const;
  Item* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Appends an entry and returns it; null (and nothing changed) when the key
  // is taken. Pointers to this table's entries are invalidated.
  Item* insert(std::string key, Item item);
  // Removes the entry under `key` with all its text (its comment lines, and for
  // a table its header, lines and sub-tables). False when there is none.
  bool remove(std::string_view key);

  const Header& header() const { return header_; }
  Header& header() { return header_; }
  // Blanks inside an empty inline table ({ }).
  const std::string& trailing() const { return trailing_; }
  void set_trailing(std::string text) { trailing_ = std::move(text); }

  const std::optional<std::uint64_t>& position() const { return position_; }
  void set_position(std::optional<std::uint64_t> position) { position_ = position; }
  // Drops the positions of this table and everything in it, so that it renders
  // where an added table goes.
  void clear_positions();

  // Header key, first dotted key, or braces, in the parsed text.
  Span span() const { return span_; }
  void set_span(Span span) { span_ = span; }

 private:
  TableKind kind_;
  std::vector<Entry> entries_;
  Header header_;
  std::string trailing_;
  std::optional<std::uint64_t> position_;
  Span span_;
};

// A value: string, integer, float, boolean, date-time, array or inline table,
// with the text it was written as and the text around it.
class Value {
 public:
  enum class Kind : std::uint8_t { String, Integer, Float, Boolean, Datetime, Array, InlineTable };

  // An empty basic string ("").
  Value();

  // `raw` is the value as written (quotes, escapes, underscores, base prefix);
  // arrays and inline tables render from their parts and keep no raw text.
  static Value string(std::string text, std::string raw);
  static Value integer(Integer value, std::string raw);
  static Value floating(double value, std::string raw);
  static Value boolean(bool value);
  static Value datetime(Datetime value, std::string raw);
  static Value array(Array value);
  static Value inline_table(Table value);

  Kind kind() const;

  // The datum, or null when the value is of another kind.
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Integer* as_integer() const { return std::get_if<Integer>(&data_); }
  const double* as_float() const { return std::get_if<double>(&data_); }
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  const Datetime* as_datetime() const { return std::get_if<Datetime>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  const Table* as_inline_table() const { return std::get_if<Table>(&data_); }
  Table* as_inline_table() { return std::get_if<Table>(&data_); }

  const std::string& raw() const { return raw_; }
  const Decor& decor() const { return decor_; }
  Decor& decor() { return decor_; }

  // Puts `replacement` in place of this value, keeping this value's decor (the
  // blanks around it and a comment after it).
  void replace_keeping_decor(Value replacement);

  Span span() const { return span_; }
  void set_span(Span span) { span_ = span; }

 private:
  using Data = std::variant<std::string, Integer, double, bool, Datetime, Array, Table>;
  Value(Data data, std::string raw) : data_(std::move(data)), raw_(std::move(raw)) {}

  Data data_;
  std::string raw_;
  Decor decor_;
  Span span_;
};

// One `key = value` line of a section, or one `key = value` of an inline table.
// Under dotted keys (a.b.c = 1) it sits in the dotted tables a and b, and
// `key_raw` holds the whole dotted key; a line added to a dotted table must
// write the whole dotted key too.
struct KeyValue {
  std::string prefix;      // comment and blank lines above, and the indent
  std::string key_raw;     // the key as written: quotes, dots and blanks between the parts
  std::string key_suffix;  // blanks between the key and "="
  Value value;             // with the blanks after "=" and the comment after the value
  std::string line_end;    // "\n", "\r\n", or "" (last line of the file, inline tables)
  std::optional<std::uint64_t> position;
  Span key_span;
};

struct ArrayOfTables {
  std::vector<Table> tables;  // ArrayElement tables, in order
};

// What a key of a table holds: a key/value, a table (header, implicit or
// dotted), or an array of tables.
class Item {
 public:
  explicit Item(KeyValue key_value) : data_(std::move(key_value)) {}
  explicit Item(Table table) : data_(std::move(table)) {}
  explicit Item(ArrayOfTables array) : data_(std::move(array)) {}

  const KeyValue* as_key_value() const { return std::get_if<KeyValue>(&data_); }
  KeyValue* as_key_value() { return std::get_if<KeyValue>(&data_); }
  // The value of a key/value, or null.
  const Value* as_value() const;
  Value* as_value();
  // A table that is not an inline-table value, or null.
  const Table* as_table() const { return std::get_if<Table>(&data_); }
  Table* as_table() { return std::get_if<Table>(&data_); }
  // A table of any form: header, implicit, dotted or inline.
  const Table* as_table_like() const;
  Table* as_table_like();
  const ArrayOfTables* as_array_of_tables() const { return std::get_if<ArrayOfTables>(&data_); }
  ArrayOfTables* as_array_of_tables() { return std::get_if<ArrayOfTables>(&data_); }

 private:
  std::variant<KeyValue, Table, ArrayOfTables> data_;
};

struct Entry {
  std::string key;  // the key's text, after unquoting
  Item item;
};

class Document {
 public:
  Document() : root_(TableKind::Implicit) {}

  const Table& root() const { return root_; }
  Table& root() { return root_; }

  // The entry at a key path, going through tables of every form (not into
  // arrays), or null.
  const Item* find(std::initializer_list<std::string_view> path) const;
  Item* find(std::initializer_list<std::string_view> path);

  // A byte-order mark before the first line.
  bool has_bom() const { return bom_; }
  void set_bom(bool bom) { bom_ = bom; }
  // Comment and blank lines after the last line with a key or header.
  const std::string& trailing() const { return trailing_; }
  void set_trailing(std::string text) { trailing_ = std::move(text); }

  // The document's text: the parsed text when nothing changed.
  std::string render() const;

 private:
  Table root_;
  bool bom_ = false;
  std::string trailing_;
};

// The text of one value (with its decor).
std::string render_value(const Value& value);

}  // namespace velmoran::toml
