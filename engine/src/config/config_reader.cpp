// Maps a parsed settings document onto `Config`: one pass over each table's
// entries, reading the keys a record knows and skipping all others; required
// fields are checked after the table's last entry.
#include <algorithm>
#include <string>
#include <vector>

#include "velmoran/config/settings_file.h"
#include "velmoran/config/toml/parse.h"
#include "velmoran/config/toml/read.h"

namespace velmoran::config {

namespace {

using toml::Read;

// These texts name the expected shape in the type-mismatch error that toml::read_table returns
// when a record is not a table.
constexpr std::string_view kExpectProviderConfig = "struct ProviderConfig";
constexpr std::string_view kExpectMcpServerConfig = "struct McpServerConfig";
constexpr std::string_view kExpectMemoryConfig = "struct MemoryConfig";
constexpr std::string_view kExpectTuiConfig = "struct TuiConfig";

// Key paths whose values are secrets: a provider's api_key and an MCP server's
// headers (which carry tokens). Errors on their lines do not quote the line.
bool is_secret_path(std::span<const std::string> path) {
  // Matches providers.<name>.api_key with exactly three parts. Under mcp_servers, every path from
  // headers down counts, so mcp_servers.<name>.headers.Authorization (four parts) is secret too.
  if (path.size() == 3 && path[0] == "providers" && path[2] == "api_key") return true;
  return path.size() >= 3 && path[0] == "mcp_servers" && path[2] == "headers";
}

// A scalar value adds its own span, and a table-like item adds the spans of every value inside it,
// at any depth. An item that is neither adds nothing.
void add_value_spans(const toml::Item& item, std::vector<toml::Span>& spans) {
  if (const toml::Value* value = item.as_value()) {
    spans.push_back(value->span());
  } else if (const toml::Table* table = item.as_table_like()) {
    for (const toml::Entry& entry : table->entries())
      add_value_spans(entry.item, spans);
  }
}

// Where the secrets of a parsed settings file stand (see is_secret_path).
std::vector<toml::Span> secret_spans(const toml::Document& document) {
  std::vector<toml::Span> spans;
  // For each record under `map_key`, adds the spans of its `field`. A missing map, a record that
  // is not a table, or an absent field is skipped rather than treated as an error.
  const auto each_record = [&](std::string_view map_key, std::string_view field) {
    const toml::Item* map = document.root().find(map_key);
    const toml::Table* records = map ? map->as_table_like() : nullptr;
    if (records == nullptr) return;
    for (const toml::Entry& record : records->entries()) {
      const toml::Table* fields = record.item.as_table_like();
      const toml::Item* secret = fields ? fields->find(field) : nullptr;
      if (secret != nullptr) add_value_spans(*secret, spans);
    }
  };
  each_record("providers", "api_key");
  each_record("mcp_servers", "headers");
  return spans;
}

// Whether two spans of `text` touch a common line.
bool share_a_line(std::string_view text, toml::Span left, toml::Span right) {
  // Turns a span into the zero-based indexes of its first and last line by counting line feeds
  // before and inside it, with offsets clamped to the text. Example: in "a\nb = 1\n", offset 2 and
  // length 5 give first 1 and last 1.
  const auto lines = [text](toml::Span span) {
    const std::size_t start = std::min(span.offset, text.size());
    const std::size_t end = std::min(span.offset + span.length, text.size());
    const auto first =
        std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(start), '\n');
    const auto last = first + std::count(text.begin() + static_cast<std::ptrdiff_t>(start),
                                         text.begin() + static_cast<std::ptrdiff_t>(end), '\n');
    return std::pair(first, last);
  };
  const auto [left_first, left_last] = lines(left);
  const auto [right_first, right_last] = lines(right);
  // Closed ranges overlap exactly when each one starts no later than the other ends.
  return left_first <= right_last && right_first <= left_last;
}

std::filesystem::path to_path(std::string text) {
  return std::filesystem::path(std::move(text));
}

// Unknown keys are ignored. A known key with a wrong type returns its error at once through
// VELMORAN_TRY, so later entries are not read.
Read<ProviderConfig> read_provider(const toml::Item& item) {
  const toml::Table* table = VELMORAN_TRY(toml::read_table(item, kExpectProviderConfig));
  ProviderConfig provider;
  // Required fields are only checked after the loop, since they may appear in any order. When
  // several are missing, api_base is reported first, then default_model, then models.
  bool has_api_base = false;
  bool has_default_model = false;
  bool has_models = false;
  for (const toml::Entry& entry : table->entries()) {
    const std::string& key = entry.key;
    const toml::Item& value = entry.item;
    if (key == "kind") {
      provider.kind =
          static_cast<ProviderKind>(VELMORAN_TRY(toml::read_enum(value, kProviderKindTexts)));
    } else if (key == "api_base") {
      provider.api_base = VELMORAN_TRY(toml::read_string(value));
      has_api_base = true;
    } else if (key == "default_model") {
      provider.default_model = VELMORAN_TRY(toml::read_string(value));
      has_default_model = true;
    } else if (key == "models") {
      provider.models = VELMORAN_TRY(toml::read_string_list(value));
      has_models = true;
    } else if (key == "env_var") {
      provider.env_var = VELMORAN_TRY(toml::read_string(value));
    } else if (key == "api_key") {
      provider.api_key = VELMORAN_TRY(toml::read_string(value, toml::kExpectString, true));
    } else if (key == "timeout_secs") {
      provider.timeout_secs = VELMORAN_TRY(toml::read_u64(value));
    } else if (key == "max_tokens") {
      provider.max_tokens = VELMORAN_TRY(toml::read_u32(value));
    } else if (key == "context_window") {
      provider.context_window = VELMORAN_TRY(toml::read_u64(value));
    } else if (key == "effort") {
      provider.effort = static_cast<Effort>(VELMORAN_TRY(toml::read_enum(value, kEffortTexts)));
    } else if (key == "replay_thinking") {
      provider.replay_thinking = VELMORAN_TRY(toml::read_bool(value));
    }
  }
  // Missing-field errors point at the whole provider table's span, because the absent key has no
  // span of its own.
  if (!has_api_base) return toml::missing_field("api_base", table->span());
  if (!has_default_model) return toml::missing_field("default_model", table->span());
  if (!has_models) return toml::missing_field("models", table->span());
  return provider;
}

// No field is required here. A server with neither url nor command is rejected later, by
// check_mcp_connection.
Read<McpServerConfig> read_mcp_server(const toml::Item& item) {
  const toml::Table* table = VELMORAN_TRY(toml::read_table(item, kExpectMcpServerConfig));
  McpServerConfig server;
  for (const toml::Entry& entry : table->entries()) {
    const std::string& key = entry.key;
    const toml::Item& value = entry.item;
    if (key == "command") {
      server.command = VELMORAN_TRY(toml::read_string(value));
    } else if (key == "args") {
      server.args = VELMORAN_TRY(toml::read_string_list(value));
    } else if (key == "env") {
      server.env = VELMORAN_TRY(toml::read_string_map(value));
    } else if (key == "url") {
      server.url = VELMORAN_TRY(toml::read_string(value));
    } else if (key == "headers") {
      server.headers = VELMORAN_TRY(toml::read_string_map(value, true));
    } else if (key == "tool_timeout_secs") {
      server.tool_timeout_secs = VELMORAN_TRY(toml::read_u64(value));
    }
  }
  return server;
}

// Every field is optional. Whether provider and model are set together is checked by
// resolve_memory_settings, not here.
Read<MemoryConfig> read_memory(const toml::Item& item) {
  const toml::Table* table = VELMORAN_TRY(toml::read_table(item, kExpectMemoryConfig));
  MemoryConfig memory;
  for (const toml::Entry& entry : table->entries()) {
    const std::string& key = entry.key;
    const toml::Item& value = entry.item;
    if (key == "embedding_provider") {
      memory.embedding_provider = VELMORAN_TRY(toml::read_string(value));
    } else if (key == "embedding_model") {
      memory.embedding_model = VELMORAN_TRY(toml::read_string(value));
    } else if (key == "db_path") {
      // The path is kept as read; it is not made absolute or checked for existence.
      memory.db_path = to_path(VELMORAN_TRY(toml::read_string(value, toml::kExpectPath)));
    } else if (key == "top_k") {
      memory.top_k = VELMORAN_TRY(toml::read_u64(value));
    }
  }
  return memory;
}

Read<TuiConfig> read_tui(const toml::Item& item) {
  const toml::Table* table = VELMORAN_TRY(toml::read_table(item, kExpectTuiConfig));
  TuiConfig tui;
  for (const toml::Entry& entry : table->entries()) {
    // theme_color is the only key read; any other key in the tui table is ignored.
    if (entry.key == "theme_color") tui.theme_color = VELMORAN_TRY(toml::read_string(entry.item));
  }
  return tui;
}

// A table of named records, ordered by name.
template <class Record>
Read<std::map<std::string, Record>> read_named(const toml::Item& item,
                                               Read<Record> (*read_record)(const toml::Item&)) {
  // Every entry must itself be a record. The first record that fails aborts the whole map with
  // that record's error, and the resulting std::map is ordered by name.
  const toml::Table* table = VELMORAN_TRY(toml::read_table(item, toml::kExpectMap));
  std::map<std::string, Record> out;
  for (const toml::Entry& entry : table->entries()) {
    out.emplace(entry.key, VELMORAN_TRY(read_record(entry.item)));
  }
  return out;
}

// Only default_provider is required at the root. Absent sections keep the defaults of a fresh
// Config.
Read<Config> read_config(const toml::Table& root) {
  Config config;
  bool has_default_provider = false;
  for (const toml::Entry& entry : root.entries()) {
    const std::string& key = entry.key;
    const toml::Item& value = entry.item;
    if (key == "default_provider") {
      config.default_provider = VELMORAN_TRY(toml::read_string(value));
      has_default_provider = true;
    } else if (key == "max_iterations") {
      config.max_iterations = VELMORAN_TRY(toml::read_u64(value));
    } else if (key == "tui") {
      config.tui = VELMORAN_TRY(read_tui(value));
    } else if (key == "providers") {
      config.providers = VELMORAN_TRY(read_named<ProviderConfig>(value, read_provider));
    } else if (key == "mcp_servers") {
      config.mcp_servers = VELMORAN_TRY(read_named<McpServerConfig>(value, read_mcp_server));
    } else if (key == "default_skills") {
      config.default_skills = VELMORAN_TRY(toml::read_string_list(value));
    } else if (key == "work_dir") {
      config.work_dir = to_path(VELMORAN_TRY(toml::read_string(value, toml::kExpectPath)));
    } else if (key == "allow_shell") {
      config.allow_shell = VELMORAN_TRY(toml::read_bool(value));
    } else if (key == "always_allowed_tools") {
      config.always_allowed_tools = VELMORAN_TRY(toml::read_string_list(value));
    } else if (key == "memory") {
      config.memory = VELMORAN_TRY(read_memory(value));
    } else if (key == "data_dir") {
      config.data_dir = to_path(VELMORAN_TRY(toml::read_string(value, toml::kExpectPath)));
    }
  }
  // Checked after the loop, so a file missing default_provider still reports any type error in an
  // earlier entry first.
  if (!has_default_provider) return toml::missing_field("default_provider", root.span());
  return config;
}

// Reads a parsed settings text with `read`, naming the place of a failure
// without quoting a line that holds a secret.
template <class T>
Result<T> read_document(std::string_view text, Read<T> (*read)(const toml::Table&)) {
  toml::ParseOptions options;
  // The parser gets the secret-path rule, so its own syntax errors on a secret value's line are
  // not quoted either.
  options.is_secret = is_secret_path;
  const toml::Document document = VELMORAN_TRY(toml::parse(text, options));
  // Read errors carry the failing span and a quote_line flag, which is cleared below when the line
  // holds a secret.
  auto value = read(document.root());
  if (!value) {
    toml::ReadError error = std::move(value).error();
    // An error about another value of a line that holds a secret (an inline
    // table) must not quote that line either.
    for (const toml::Span secret : secret_spans(document)) {
      if (share_a_line(text, secret, error.span)) error.quote_line = false;
    }
    // Formats the read error against the full text, which is needed to place the span.
    return toml::to_toml_error(text, error);
  }
  return std::move(value).value();
}

// Only the providers table is read. Other root keys, including default_provider, are not checked,
// so this succeeds on files that parse_config rejects.
Read<std::map<std::string, ProviderConfig>> read_provider_tables(const toml::Table& root) {
  const toml::Item* providers = root.find("providers");
  // A file with no providers table yields an empty map rather than an error.
  if (providers == nullptr) return std::map<std::string, ProviderConfig>();
  return read_named<ProviderConfig>(*providers, read_provider);
}

}  // namespace

// Parse and read errors come back as config errors that never quote a secret's line.
Result<Config> parse_config(std::string_view text) {
  return read_document<Config>(text, read_config);
}

// The same secret handling as parse_config, applied to the provider tables alone.
Result<std::map<std::string, ProviderConfig>> parse_provider_tables(std::string_view text) {
  return read_document<std::map<std::string, ProviderConfig>>(text, read_provider_tables);
}

}  // namespace velmoran::config
