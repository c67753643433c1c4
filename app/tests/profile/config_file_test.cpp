/*
 * Tests reading a profile's config.toml with load_config_file, and the provider label, effective
 * default provider and credential checks built on the same settings. Each test gets a fresh
 * temporary folder and writes the file text itself, so results depend only on what that test puts
 * there. Error cases check the kind, a message prefix and a message fragment. They also check that
 * a failed read leaves the file as it was and does not create a missing one.
 */
#include "velmoran/app/profile/config_file.h"

#include <gtest/gtest.h>

#include <string>

#include "profile/profile_test_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmoran::app {
namespace {

using testing::file_text;
using testing::put_file;

class ConfigFileTest : public ::testing::Test {
 protected:
  std::filesystem::path config() const { return dir_.path() / "config.toml"; }
  velmoran::testing::TempDir dir_;
};

// Unknown keys such as colour and memory.shade are accepted, and so is a provider with a blank
// api_base and a zero context window. Only absent settings are filled in: max_iterations reads 10
// and allow_shell reads false. A [memory] table holding only an unknown key still yields top_k 5.
TEST_F(ConfigFileTest, ReadsWithTheEnginesDefaultsAndChecksNothingMore) {
  put_file(config(),
           "default_provider = \"nobody\"\ncolour = 1\n[memory]\nshade = 2\n"
           "[providers.p]\napi_base = \"\"\ndefault_model = \"x\"\nmodels = []\n"
           "context_window = 0\n");
  const AppResult<config::Config> settings = load_config_file(dir_.path());
  ASSERT_TRUE(settings.has_value()) << settings.error().debug_string();
  EXPECT_EQ(settings->max_iterations, 10u);
  EXPECT_FALSE(settings->allow_shell);
  EXPECT_EQ(settings->providers.at("p").context_window, 0u);
  ASSERT_TRUE(settings->memory.has_value());
  EXPECT_EQ(settings->memory->top_k, 5u);
}

TEST_F(ConfigFileTest, BadFilesGiveTheirErrorsAndStayAsTheyWere) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    AppError::Kind kind;
    std::string message_start;
    std::string message_part;
  };
  // The missing-file case expects the same message an ENOENT I/O error produces, and its empty
  // message_part always matches because find of an empty string returns 0. The UTF-8 case has its
  // own prefix rather than kConfigDoesNotParse.
  const Case cases[] = {
      {"missing", std::nullopt, AppError::Kind::NotFound,
       app_error_from_io(IoError::from_errno(ENOENT)).message(), ""},
      {"no default_provider", "max_iterations = 3\n", AppError::Kind::Other,
       std::string(kConfigDoesNotParse), "missing field `default_provider`"},
      {"provider without models",
       "default_provider = \"a\"\n[providers.a]\napi_base = \"x\"\ndefault_model = \"m\"\n",
       AppError::Kind::Other, std::string(kConfigDoesNotParse), "missing field `models`"},
      {"negative iterations", "default_provider = \"a\"\nmax_iterations = -1\n",
       AppError::Kind::Other, std::string(kConfigDoesNotParse), "invalid value: integer `-1`"},
      {"not TOML", "default_provider = = 1\n", AppError::Kind::Other,
       std::string(kConfigDoesNotParse), "TOML parse error"},
      {"not UTF-8", "default_provider = \"\xc3\"\n", AppError::Kind::Other,
       "stream did not contain valid UTF-8", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Removing the file first keeps one case's file from turning the next no-file case into a
    // successful open.
    std::filesystem::remove(config());
    if (test.text) put_file(config(), *test.text);
    const AppResult<config::Config> settings = load_config_file(dir_.path());
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().kind(), test.kind);
    EXPECT_TRUE(settings.error().message().starts_with(test.message_start))
        << settings.error().message();
    EXPECT_NE(settings.error().message().find(test.message_part), std::string::npos)
        << settings.error().message();
    if (test.text) {
      EXPECT_EQ(file_text(config()), *test.text);
    } else {
      EXPECT_FALSE(std::filesystem::exists(config()));
    }
  }
}

TEST_F(ConfigFileTest, UnreadableFileIsKindOther) {
  // Permission bits do not stop root, so the read would succeed and the expectation would not
  // hold.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  put_file(config(), "default_provider = \"a\"\n");
  std::filesystem::permissions(config(), std::filesystem::perms::none);
  const AppResult<config::Config> settings = load_config_file(dir_.path());
  ASSERT_FALSE(settings.has_value());
  // With every permission bit cleared the open fails with EACCES, and the result equals the
  // generic mapping of that I/O error.
  EXPECT_EQ(settings.error(), app_error_from_io(IoError::from_errno(EACCES)));
}

TEST_F(ConfigFileTest, DefaultProviderLabelFollowsTheEffectiveProvider) {
  const velmoran::testing::ScopedEnv unset("VELMORAN_TEST_UNSET_KEY", std::nullopt);
  ProvidersMap providers;
  providers.emplace("b", testing::provider("https://b", {"m"}));
  config::ProviderConfig a = testing::provider("https://a", {"m"});
  a.env_var = "VELMORAN_TEST_UNSET_KEY";
  providers.emplace("a", a);

  // The test's own comment explains the outcome: the configured name matches no provider, and the
  // effective provider becomes b, the one needing no key. The label for that case reads custom.
  put_file(config(), "default_provider = \"nobody\"\n");
  // "a" names a variable that is not set, "b" needs none.
  EXPECT_EQ(default_provider_label(dir_.path(), providers), "custom");
  EXPECT_EQ(effective_default_provider(providers, "nobody"), "b");
  put_file(config(), "default_provider = \"anthropic\"\n");
  // With no providers given, a configured anthropic keeps its own name as the label, while mine
  // reads as custom. A file that does not parse gives no label at all.
  EXPECT_EQ(default_provider_label(dir_.path(), {}), "anthropic");
  put_file(config(), "default_provider = \"mine\"\n");
  EXPECT_EQ(default_provider_label(dir_.path(), {}), "custom");
  put_file(config(), "broken\n");
  EXPECT_EQ(default_provider_label(dir_.path(), providers), std::nullopt);
}

TEST_F(ConfigFileTest, CredentialNeedsANonBlankKeyFromEitherPlace) {
  const velmoran::testing::ScopedEnv set("VELMORAN_TEST_KEY", "secret");
  const velmoran::testing::ScopedEnv blank("VELMORAN_TEST_BLANK_KEY", " \t");
  struct Case {
    const char* name;
    std::optional<std::string> env_var;
    std::optional<std::string> api_key;
    bool expected;
  };
  // Either source counts when it holds a non-blank value, so a set variable rescues a blank key
  // and a set key rescues a blank variable. A space or tab alone is blank, and a variable that is
  // not set counts as absent.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, false},
      {"variable set, key blank", "VELMORAN_TEST_KEY", " ", true},
      {"variable blank, key set", "VELMORAN_TEST_BLANK_KEY", "k", true},
      {"variable missing, key blank", "VELMORAN_TEST_NO_SUCH_KEY", "  ", false},
      {"variable blank, no key", "VELMORAN_TEST_BLANK_KEY", std::nullopt, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    config::ProviderConfig entry;
    entry.env_var = test.env_var;
    entry.api_key = test.api_key;
    EXPECT_EQ(has_credential(entry), test.expected);
  }
}

}  // namespace
}  // namespace velmoran::app
