// What "session_started" says of a session, from what it was created with and
// its connection's model catalogue.
#include "velmoran/app/commands/session_started.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmoran::app {
namespace {

using json::Json;

// Three providers, each with its default model and its model list, and "anthropic" as the
// catalogue's default. "shared" is listed under both "anthropic" and "openai", so a lookup by
// model alone has two candidates, while "shared-own" is listed only under "mine".
ModelsDto catalogue() {
  return ModelsDto{"anthropic",
                   {{"anthropic", "claude-a", {"claude-a", "claude-b", "shared"}},
                    {"mine", "own-1", {"own-1", "shared-own"}},
                    {"openai", "gpt-a", {"gpt-a", "shared"}}}};
}

TEST(SessionStartedTest, TheProviderAndModelAreCompletedFromTheCatalogue) {
  struct Case {
    const char* name;
    PendingSession entry;
    ModelsDto models;
    std::optional<std::string> provider;
    std::optional<std::string> model;
  };
  // Same list, but the default names a provider missing from it, so no default model can be found.
  // Rows using it expect nothing filled in, or only the bare name "gone" where a model was given.
  ModelsDto unlisted_default = catalogue();
  unlisted_default.default_provider = "gone";
  const Case cases[] = {
      {"nothing chosen: the default provider and its model",
       {},
       catalogue(),
       "anthropic",
       "claude-a"},
      {"nothing chosen, default not listed", {}, unlisted_default, std::nullopt, std::nullopt},
      {"a model only: the first provider in name order offering it",
       {std::nullopt, "shared"},
       catalogue(),
       "anthropic",
       "shared"},
      {"a model nobody offers: the default provider's name",
       {std::nullopt, "nowhere"},
       catalogue(),
       "anthropic",
       "nowhere"},
      {"a model nobody offers, default not listed",
       {std::nullopt, "nowhere"},
       unlisted_default,
       "gone",
       "nowhere"},
      {"a provider only: its default model",
       {"openai", std::nullopt},
       catalogue(),
       "openai",
       "gpt-a"},
      {"an unlisted provider only",
       {"ghost", std::nullopt},
       catalogue(),
       std::nullopt,
       std::nullopt},
      {"both given: kept as they are", {"ghost", "x"}, catalogue(), "ghost", "x"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Each row's entry is resolved against that row's own catalogue. Both resolved fields are
    // compared, and an absent value must match an absent value.
    const PendingSession resolved = resolve_session_start(row.entry, row.models);
    EXPECT_EQ(resolved.provider, row.provider);
    EXPECT_EQ(resolved.model, row.model);
  }
}

// session_started_properties gets only the resolved pair, not the catalogue, so it decides by
// itself that "anthropic" is known and "mine" is custom. A custom provider hides the model even
// when none was chosen, and an absent pair becomes two JSON nulls.
TEST(SessionStartedTest, TheReportNamesKnownProvidersAndHidesCustomModels) {
  struct Case {
    PendingSession resolved;
    const char* properties;
  };
  const Case cases[] = {
      {{"anthropic", "claude-a"}, R"({"provider":"anthropic","model":"claude-a"})"},
      {{"mine", "own-1"}, R"({"provider":"custom","model":"custom"})"},
      {{"mine", std::nullopt}, R"({"provider":"custom","model":"custom"})"},
      {{std::nullopt, std::nullopt}, R"({"provider":null,"model":null})"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.properties);
    EXPECT_EQ(session_started_properties(row.resolved).dump(), row.properties);
  }
  // A model only a user-named provider offers ends up as "custom".
  EXPECT_EQ(
      session_started_properties(resolve_session_start({std::nullopt, "shared-own"}, catalogue()))
          .dump(),
      R"({"provider":"custom","model":"custom"})");
}

}  // namespace
}  // namespace velmoran::app
