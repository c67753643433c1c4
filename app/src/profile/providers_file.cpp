#include "velmoran/app/profile/providers_file.h"

#include <utility>
#include <vector>

#include "profile/document_merge.h"
#include "velmoran/app/profile/settings_files.h"
#include "velmoran/config/settings_file.h"
#include "velmoran/config/settings_text.h"
#include "velmoran/config/toml/edit.h"
#include "velmoran/config/toml/parse.h"

namespace velmoran::app {

namespace {

std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// The file's providers table in canonical form: each provider's table after
// an empty line, or the lone header when there is none.
std::string providers_text(const ProvidersMap& providers) {
  if (providers.empty()) return "[providers]\n";
  std::string out;
  for (const auto& [name, provider] : providers) {
    if (!out.empty()) out += '\n';
    out += config::provider_table_text(name, provider);
  }
  return out;
}

AppError providers_read_error(const EngineError& error) {
  if (const TomlError* toml = error.toml()) return app_error_from_toml(*toml);
  return AppError::other(error.to_string());
}

// The current text with `providers` merged in, or nothing when the text does
// not read as a providers file.
// The comment lines a file opens with, up to and including the first empty
// line: the file's own header, which belongs to no provider table.
std::size_t header_paragraph_size(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && text[at] == '#') {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return 0;
    at = end + 1;
  }
  if (at == 0 || at >= text.size() || text[at] != '\n') return 0;
  return at + 1;
}

// The current text with the new providers table merged in, or nothing when
// the text does not read as a providers file.
AppResult<std::optional<std::string>> merged_providers_text(const std::string& text,
                                                            const std::string& next_text) {
  if (!parse_providers_file(text)) return std::optional<std::string>();
  const ProvidersMap before = *parse_providers_file(text);
  // The header is kept apart, so that removing the first provider does not
  // take it along as that table's comment lines.
  const std::size_t header_size = header_paragraph_size(text);
  auto current = toml::parse(std::string_view(text).substr(header_size));
  if (!current) return std::optional<std::string>();
  const toml::Document previous = VELMORAN_TRY(detail::parse_canonical(providers_text(before)));
  const toml::Document next = VELMORAN_TRY(detail::parse_canonical(next_text));
  const toml::Item& next_providers = *next.root().find("providers");
  if (current->root().empty() && !current->trailing().empty() &&
      !current->trailing().starts_with('\n')) {
    // Comments alone (a new file's commented-out tables) follow the tables
    // after an empty line.
    current->set_trailing("\n" + current->trailing());
  }
  if (current->root().find("providers") == nullptr) {
    toml::insert_entry(*current, {}, "providers", next_providers);
  } else {
    std::vector<std::string> path{"providers"};
    detail::merge_table(*current, path, *next_providers.as_table_like(),
                        previous.root().find("providers")->as_table_like());
  }
  return std::optional<std::string>(text.substr(0, header_size) + current->render());
}

}  // namespace

std::string render_known_provider(const config::KnownProvider& known) {
  std::string out = "[providers." + std::string(known.name) + "]\n";
  out += "api_base = " + quoted(known.api_base) + "\n";
  out += "default_model = " + quoted(known.default_model) + "\n";
  out += "models = [";
  for (std::size_t index = 0; index < known.models.size(); ++index) {
    if (index > 0) out += ", ";
    out += quoted(known.models[index]);
  }
  out += "]\n";
  if (known.env_var) out += "env_var = " + quoted(*known.env_var) + "\n";
  if (known.effort != config::Effort::Default) {
    out += "effort = " + quoted(config::to_text(known.effort)) + "\n";
  }
  out += kTimeoutHintLine;
  out += '\n';
  out += kContextWindowHintLine;
  out += '\n';
  return out;
}

std::string providers_file_template() {
  std::string out;
  for (const std::string_view line :
       {kProvidersHeaderTitle, kProvidersHeaderDefault, kProvidersHeaderDocs, std::string_view()}) {
    out += line;
    out += '\n';
  }
  for (const config::KnownProvider& known : config::kKnownProviders) {
    if (known.seeded) {
      out += render_known_provider(known);
      out += '\n';
    } else if (known.name == "gemini") {
      out += kGeminiHeading;
      out += '\n';
      const std::string table = render_known_provider(known);
      std::size_t start = 0;
      while (start < table.size()) {
        const std::size_t end = table.find('\n', start);
        out += "# ";
        out.append(table, start, end - start);
        out += '\n';
        start = end + 1;
      }
      out += '\n';
    }
  }
  return out;
}

Result<ProvidersMap> parse_providers_file(std::string_view text) {
  return config::parse_provider_tables(text);
}

std::string analytics_provider_name(std::string_view name) {
  if (config::find_known_provider(name) != nullptr) return std::string(name);
  return std::string(kCustomProviderLabel);
}

AppResult<ProvidersMap> load_providers_file(const std::filesystem::path& path) {
  const auto held = lock_settings_file(path);
  AppResult<std::string> text = read_settings_text(path);
  if (!text && text.error().kind() == AppError::Kind::NotFound) {
    const std::string created = providers_file_template();
    VELMORAN_TRY(write_settings_text(path, created));
    text = created;
  }
  if (!text) return std::move(text).error();
  Result<ProvidersMap> providers = parse_providers_file(*text);
  if (!providers) return providers_read_error(providers.error());
  return std::move(providers).value();
}

AppResult<void> write_providers_file(const std::filesystem::path& path,
                                     const ProvidersMap& providers) {
  const auto held = lock_settings_file(path);
  AppResult<std::string> current = read_settings_text(path);
  const std::string text = current ? std::move(current).value() : std::string();
  const std::string next_text = providers_text(providers);
  std::optional<std::string> merged = VELMORAN_TRY(merged_providers_text(text, next_text));
  return write_settings_text(path, merged ? *merged : next_text);
}

}  // namespace velmoran::app
