// The settings file `velmoran init` writes: one that the engine starts from
// as it is.
//
// The text is the settings template (default_config_template.h) unchanged,
// then, after an empty line, the live table of the template's default provider
// as the catalogue of known providers gives it (known_providers.h), then a
// heading comment and every other known provider's table in catalogue order,
// commented out ("# " before each line, a "#" line between tables), for the
// user to take up by removing the comment marks. Tables are written in their
// canonical form (settings_text.h).
//
// Threading: pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace velmoran::config {

// The comment line above the commented-out providers.
inline constexpr std::string_view kInitOtherProvidersHeading =
    "# --- Other known providers: remove the \"# \" before a table's lines to use it ---";

// The whole text of the file; the same on every call.
std::string init_settings_text();

}  // namespace velmoran::config
