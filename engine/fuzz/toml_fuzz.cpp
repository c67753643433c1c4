// Feeds arbitrary bytes to the TOML parser. Whatever parses must render back
// to exactly the input, and the settings reader must turn every input into a
// Config or an error without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmoran/config/settings_file.h"
#include "velmoran/config/toml/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = velmoran::toml::parse(text);
  if (document && document->render() != text) std::abort();
  (void)velmoran::config::parse_config(text);
  return 0;
}
