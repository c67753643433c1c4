/*
 * Loads sub-agent definitions from a folder of Markdown files, one agent per file, named after the
 * file. A file may open with a TOML front matter block that ends at a line starting with "+++".
 * The block's known keys fill the definition, and the text after it, trimmed, becomes the system
 * prompt. load_subagent_definitions parses every matching file with parse_subagent_definition,
 * silently drops files that cannot be read or parsed, and sorts the rest by name.
 */
#include "velmoran/subagents/definition.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "velmoran/base/regular_file.h"
#include "velmoran/base/utf8.h"
#include "velmoran/config/toml/parse.h"
#include "velmoran/config/toml/read.h"

namespace velmoran::subagents {

namespace {

// Compared with the text after the last dot, so "notes.draft.md" gives the agent name
// "notes.draft".
constexpr std::string_view kDefinitionExtension = "md";
// The closing marker begins a line.
constexpr std::string_view kClosingMarker = "\n+++";

// The whole file as UTF-8 text, or nothing when it cannot be read (a folder,
// a FIFO, no permission) or is not UTF-8; the loader skips such files either
// way.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  Result<std::string> bytes = read_regular_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(bytes).value();
}

// Known keys overwrite fields of the definition passed in by value and other keys are ignored; the
// first value of the wrong type ends the read with its error. The effort value is read against
// kEffortTexts and cast to config::Effort.
toml::Read<SubagentDefinition> read_front_matter(const toml::Document& document,
                                                 SubagentDefinition definition) {
  for (const toml::Entry& entry : document.root().entries()) {
    const std::string& key = entry.key;
    const toml::Item& value = entry.item;
    if (key == "description") {
      definition.description = VELMORAN_TRY(toml::read_string(value));
    } else if (key == "model") {
      definition.model = VELMORAN_TRY(toml::read_string(value));
    } else if (key == "provider") {
      definition.provider = VELMORAN_TRY(toml::read_string(value));
    } else if (key == "tools") {
      definition.tools = VELMORAN_TRY(toml::read_string_list(value));
    } else if (key == "max_iterations") {
      definition.max_iterations = VELMORAN_TRY(toml::read_u64(value));
    } else if (key == "effort") {
      definition.effort =
          static_cast<config::Effort>(VELMORAN_TRY(toml::read_enum(value, config::kEffortTexts)));
    }
  }
  return definition;
}

EngineError invalid_front_matter(std::string_view toml_message) {
  return EngineError::parse(std::string(kInvalidFrontMatter) += toml_message);
}

}  // namespace

Result<SubagentDefinition> parse_subagent_definition(std::string name, std::string_view text) {
  SubagentDefinition definition;
  definition.name = std::move(name);
  const std::string_view unindented = trim_start_white_space(text);
  // Without the opening marker after any leading white space, the whole text, trimmed, is the
  // prompt and no field but the name is set.
  if (!unindented.starts_with(kFrontMatterMarker)) {
    definition.system_prompt = std::string(trim_white_space(text));
    return definition;
  }
  std::string_view rest = unindented.substr(kFrontMatterMarker.size());
  if (rest.starts_with('\n')) rest.remove_prefix(1);

  const std::size_t closing = rest.find(kClosingMarker);
  if (closing == std::string_view::npos) {
    return EngineError::parse(std::string(kUnterminatedFrontMatter));
  }
  const std::string_view front_matter = rest.substr(0, closing);
  // The body starts after the newline that ends the closing marker's line, so anything after "+++"
  // on that line is dropped. For rest = 'model = "x"\n+++\nHello', closing is 11, the front matter
  // is 'model = "x"' and the body is "Hello".
  const std::size_t body_start = rest.find('\n', closing + 1);
  const std::string_view body =
      body_start == std::string_view::npos ? std::string_view() : rest.substr(body_start + 1);

  Result<toml::Document> document = toml::parse(front_matter);
  if (!document) {
    const TomlError* error = document.error().toml();
    return invalid_front_matter(error != nullptr ? error->message : document.error().to_string());
  }
  toml::Read<SubagentDefinition> read = read_front_matter(*document, std::move(definition));
  // Read errors are located against the front matter text, not against the whole file.
  if (!read) return invalid_front_matter(toml::to_toml_error(front_matter, read.error()).message);
  read->system_prompt = std::string(trim_white_space(body));
  return std::move(read).value();
}

Result<std::vector<SubagentDefinition>> load_subagent_definitions(
    const std::filesystem::path& folder) {
  struct stat status {};
  // Any stat failure, such as a missing folder, yields an empty list rather than an error.
  if (::stat(folder.c_str(), &status) != 0) return std::vector<SubagentDefinition>();

  std::vector<SubagentDefinition> definitions;
  std::error_code error;
  std::filesystem::directory_iterator entry(folder, error);
  if (error) return IoError::from_error_code(error);
  for (; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const std::string file_name = entry->path().filename().native();
    const std::size_t dot = file_name.rfind('.');
    // A name whose only point is its first character has no extension.
    if (dot == std::string::npos || dot == 0) continue;
    if (std::string_view(file_name).substr(dot + 1) != kDefinitionExtension) continue;
    std::string name = file_name.substr(0, dot);
    // File names are raw bytes, so a name that is not UTF-8 is skipped before its file is read.
    if (!is_valid_utf8(name)) continue;
    const std::optional<std::string> text = read_text_file(entry->path());
    if (!text) continue;
    Result<SubagentDefinition> definition = parse_subagent_definition(std::move(name), *text);
    // An invalid file is left out without a word; the others still load.
    if (!definition) continue;
    definitions.push_back(std::move(definition).value());
  }
  // An error set while advancing the iterator fails the whole load and discards the definitions
  // read so far.
  if (error) return IoError::from_error_code(error);
  // Sorting by name makes the order independent of directory order, and so is the listing built
  // from it.
  std::stable_sort(definitions.begin(), definitions.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return definitions;
}

}  // namespace velmoran::subagents
