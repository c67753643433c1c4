#include "velmoran/config/init_settings.h"

#include <algorithm>

#include "velmoran/config/default_config_template.h"
#include "velmoran/config/known_providers.h"
#include "velmoran/config/settings_text.h"

namespace velmoran::config {

namespace {

// Each line of `text` (which ends with a line feed) as a comment line.
std::string commented_out(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    out += line.empty() ? "#" : "# ";
    out += line;
    out += '\n';
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

// Without the catalogue's table of the template's default provider, the file
// would name a provider it does not define and could not start.
static_assert(std::ranges::any_of(kKnownProviders, [](const KnownProvider& known) {
  return known.name == kDefaultConfigTemplateProvider;
}));

}  // namespace

std::string init_settings_text() {
  const KnownProvider* default_provider = find_known_provider(kDefaultConfigTemplateProvider);
  std::string text(kDefaultConfigTemplate);
  text += '\n';
  text += provider_table_text(default_provider->name, provider_config_of(*default_provider));
  text += '\n';
  text += kInitOtherProvidersHeading;
  text += '\n';
  for (const KnownProvider& known : kKnownProviders) {
    if (&known == default_provider) continue;
    text += "#\n";
    text += commented_out(provider_table_text(known.name, provider_config_of(known)));
  }
  return text;
}

}  // namespace velmoran::config
