/*
 * Checks that models_info turns a parsed config into its default provider plus a map of every
 * provider keyed by name, each entry holding that provider's default model and its model list in
 * config order.
 */
#include "velmoran/client/models_info.h"

#include <gtest/gtest.h>

#include "velmoran/config/settings_file.h"

namespace velmoran::client {
namespace {

TEST(ModelsInfoTest, ListsEveryProviderByNameWithItsModelsInTheirOrder) {
  // The api_base values are never contacted here; only names, default models and model lists are
  // checked, and Alpha's empty list covers the empty case.
  auto config = config::parse_config(R"(
default_provider = "zeta"

[providers.zeta]
api_base = "http://127.0.0.1:1/v1"
default_model = "z-2"
models = ["z-2", "z-1"]

[providers.Alpha]
api_base = "http://127.0.0.1:1/v1"
default_model = "a"
models = []
)");
  ASSERT_TRUE(config.has_value()) << config.error().message();

  const ModelsInfo info = models_info(*config);

  EXPECT_EQ(info.default_provider, "zeta");
  ASSERT_EQ(info.providers.size(), 2u);
  // Byte order puts the capitalised name first.
  EXPECT_EQ(info.providers.begin()->first, "Alpha");
  EXPECT_EQ(info.providers.at("Alpha"), (ProviderModels{"a", {}}));
  // The expected list keeps "z-2" before "z-1", so models are not re-sorted.
  EXPECT_EQ(info.providers.at("zeta"), (ProviderModels{"z-2", {"z-2", "z-1"}}));
}

}  // namespace
}  // namespace velmoran::client
