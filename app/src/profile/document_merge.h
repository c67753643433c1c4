// The table step of the in-place settings writer, shared by the settings
// file and the providers file: merges the tables of a new canonical document
// into the document on disk (see config_writer.h for the rules).
#pragma once

#include <string>
#include <vector>

#include "velmoran/app/error/app_error.h"
#include "velmoran/config/toml/document.h"

namespace velmoran::app::detail {

// Merges `next` (the new canonical table) into the table of `current` at
// `path`, with `previous` (the canonical table of what the file held) or
// null. The table at `path` must exist.
void merge_table(toml::Document& current, std::vector<std::string>& path, const toml::Table& next,
                 const toml::Table* previous);

// Whether two entries of canonical documents hold the same: values by
// written form, tables by equal entries under the same keys.
bool entries_equal(const toml::Item& left, const toml::Item& right);

// Parses a canonical text this module wrote; a failure is a fault of the
// serializer, reported as AppError other.
AppResult<toml::Document> parse_canonical(std::string_view text);

}  // namespace velmoran::app::detail
