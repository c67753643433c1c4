// Edits that a settings writer makes to a parsed document: adding an entry
// taken from another document (usually the canonical text of the settings,
// parsed), putting one in place of an entry, and comparing two values by how
// they are written. Everything the edit does not touch keeps its text.
//
// An added or replacing entry is written fresh, whatever table it goes into:
//   - into a header table or the root, a key/value is the line
//     `key = value` (the key as `write_key` writes it) after the table's last
//     line; a table keeps its header text and renders right after the table
//     that precedes it in key order (document.h);
//   - into a dotted table (a.b = 1 made `a`), a key/value line writes the
//     whole dotted key from its section (`a.c = 2`);
//   - into a table that only longer headers made ([a.b] made `a`), a key/value
//     first gives that table a header of its own (`[a]`, after the table that
//     precedes it in key order);
//   - into an inline table ({ }), or a table inside one, the entry becomes
//     `key = value` inside the braces, a table an inline table itself.
// Comment lines and positions the entry had in its own document are dropped.
// A table entry's header text is kept as it was, so it must come from a
// document where it sits at the same key path.
//
//   Document current = ..., canonical = ...;
//   const std::vector<std::string> path{"providers"};
//   toml::insert_entry(current, path, "local", *canonical.find({"providers", "local"}));
//
// Threading: the document is changed in place; callers serialise edits.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "velmoran/config/toml/document.h"

namespace velmoran::toml {

// The value as written, without the blanks and comments around it and with
// its layout normalised: an array is written on one line, "[" then its
// elements (each in this same form) joined by ", " then "]", whatever line
// breaks, comments, blanks or trailing comma it had; an inline table as
// "{ " then its `key = value` pairs (keys as written) joined by ", " then
// " }", or "{}" when empty. Every other value is its raw text, so 0x10 and 16,
// or 'a' and "a", differ.
std::string written_form(const Value& value);

// The inline-table value holding what `table` holds (a table of any form):
// `{ key = value, ... }` with every sub-table and array of tables made inline
// too. Values keep their written form; comments are dropped.
Value inline_table_value(const Table& table);

// Adds the entry `key` holding a copy of `item` to the table at `path` (keys
// from the document's root; empty for the root), written fresh as described
// at the top of this file. Returns the added item, or null (and nothing
// changed) when no table is at `path`, the path goes through an array of
// tables, or `key` is taken.
Item* insert_entry(Document& document, std::span<const std::string> path, std::string key,
                   const Item& item);

// Puts a copy of `item`, written fresh, in place of the entry `key` of the
// table at `path`; the entry keeps its place in the key order, and its old
// text (comment lines, header, lines, sub-tables) goes. Returns the new item,
// or null (and nothing changed) when there is no such entry.
Item* replace_entry(Document& document, std::span<const std::string> path, std::string_view key,
                    const Item& item);

}  // namespace velmoran::toml
