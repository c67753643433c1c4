// Rendering walks the logical tree and puts each piece back where its position
// says it was written (see document.h for the rules).
#include <algorithm>
#include <limits>

#include "velmoran/config/toml/document.h"

namespace velmoran::toml {

namespace {

constexpr std::uint64_t kUnplaced = std::numeric_limits<std::uint64_t>::max();

void append_value(const Value& value, std::string& out);

// The key/value lines a table contributes to its section: its own and those of
// its dotted sub-tables, in the order they were written; lines added by edits
// come after them.
std::vector<const KeyValue*> section_lines(const Table& table) {
  std::vector<const KeyValue*> lines;
  const auto collect = [&lines](const auto& self, const Table& from) -> void {
    for (const Entry& entry : from.entries()) {
      if (const KeyValue* key_value = entry.item.as_key_value()) {
        lines.push_back(key_value);
      } else if (const Table* child = entry.item.as_table();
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

void append_inline_table(const Table& table, std::string& out) {
  out += '{';
  const std::vector<const KeyValue*> lines = section_lines(table);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const KeyValue& line = *lines[index];
    if (index > 0) out += ',';
    out += line.prefix;
    out += line.key_raw;
    out += line.key_suffix;
    out += '=';
    append_value(line.value, out);
  }
  out += table.trailing();
  out += '}';
}

void append_array(const Array& array, std::string& out) {
  out += '[';
  const std::vector<Value>& values = array.values();
  for (std::size_t index = 0; index < values.size(); ++index) {
    append_value(values[index], out);
    if (index + 1 < values.size() || array.has_trailing_comma()) out += ',';
  }
  out += array.trailing();
  out += ']';
}

void append_value(const Value& value, std::string& out) {
  out += value.decor().prefix;
  if (const Array* array = value.as_array()) {
    append_array(*array, out);
  } else if (const Table* table = value.as_inline_table()) {
    append_inline_table(*table, out);
  } else {
    out += value.raw();
  }
  out += value.decor().suffix;
}

struct Section {
  const Table* table;
  std::uint64_t order;
};

// Header tables in key order, each with the position it renders at: its own,
// or that of the header table visited before it, so an added table follows its
// predecessor and that predecessor's sub-tables.
void collect_sections(const Table& table, std::uint64_t& last, std::vector<Section>& sections) {
  for (const Entry& entry : table.entries()) {
    if (const Table* child = entry.item.as_table()) {
      if (child->has_header()) {
        last = child->position().value_or(last);
        sections.push_back({child, last});
      }
      collect_sections(*child, last, sections);
    } else if (const ArrayOfTables* array = entry.item.as_array_of_tables()) {
      for (const Table& element : array->tables) {
        last = element.position().value_or(last);
        sections.push_back({&element, last});
        collect_sections(element, last, sections);
      }
    }
  }
}

// Appends one line. Only the last line of a parsed file lacks a line end, so
// a line break is added only when an edit put something after that line.
class LineWriter {
 public:
  explicit LineWriter(std::string& out) : out_(out) {}

  void begin_line() {
    if (open_) out_ += '\n';
    open_ = false;
  }
  void end_line(const std::string& line_end) {
    out_ += line_end;
    open_ = line_end.empty();
  }
  void finish(const std::string& trailing) {
    if (!trailing.empty()) begin_line();
    out_ += trailing;
  }

 private:
  std::string& out_;
  bool open_ = false;
};

void append_section_lines(const Table& table, std::string& out, LineWriter& writer) {
  for (const KeyValue* line : section_lines(table)) {
    writer.begin_line();
    out += line->prefix;
    out += line->key_raw;
    out += line->key_suffix;
    out += '=';
    append_value(line->value, out);
    writer.end_line(line->line_end);
  }
}

}  // namespace

std::string Document::render() const {
  std::string out;
  if (bom_) out += "\xEF\xBB\xBF";
  LineWriter writer(out);
  append_section_lines(root_, out, writer);

  std::vector<Section> sections;
  std::uint64_t last = 0;
  collect_sections(root_, last, sections);
  std::stable_sort(sections.begin(), sections.end(), [](const Section& left, const Section& right) {
    return left.order < right.order;
  });
  for (const Section& section : sections) {
    const Header& header = section.table->header();
    const bool is_element = section.table->kind() == TableKind::ArrayElement;
    writer.begin_line();
    out += header.prefix;
    out += is_element ? "[[" : "[";
    out += header.raw;
    out += is_element ? "]]" : "]";
    out += header.suffix;
    writer.end_line(header.line_end);
    append_section_lines(*section.table, out, writer);
  }
  writer.finish(trailing_);
  return out;
}

std::string render_value(const Value& value) {
  std::string out;
  append_value(value, out);
  return out;
}

}  // namespace velmoran::toml
