// Which provider an embedded engine starts with.
//
// A profile's settings file is edited by hand and by the settings pages, so
// its default_provider may name a provider that is not in its table, or one
// without a key. `choose_default_provider` picks the one to start with; the
// embedded connect puts it in place of the configured name before it builds
// the engine.
//
// Threading: pure functions of their arguments and the process environment;
// any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "velmoran/config/config.h"

namespace velmoran::app {

// True when env_var names a variable set to valid UTF-8 that is not blank
// after trimming Unicode white space, or else when api_key is present and not
// blank. Reads the environment.
bool has_credential(const config::ProviderConfig& provider);

// The provider to start with: `configured` when the table has that exact
// name (key or not); else the first name, in ascending byte order, whose
// entry has a credential or names no key variable; else the first name; with
// an empty table `configured` unchanged. Never fails.
std::string choose_default_provider(const std::map<std::string, config::ProviderConfig>& providers,
                                    std::string_view configured);

}  // namespace velmoran::app
