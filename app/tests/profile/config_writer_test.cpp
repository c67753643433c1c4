/*
 * Tests writing a profile's config.toml: the default template, mirroring providers into it,
 * replacing files that cannot be read as settings with canonical text, and editing hand-written
 * files while keeping their untouched lines. Most tests put a starting text in a temporary folder,
 * call update_config_document or write_config_document, and compare the whole resulting file byte
 * for byte. Each hand-edit case also re-reads the result and writes the same settings again to
 * check nothing further changes. The last tests cover failed writes, file modes, symlinks and the
 * key trimming of hash_map_from_entries.
 */
#include "velmoran/app/profile/config_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "profile/profile_test_support.h"
#include "support/temp_dir.h"
#include "velmoran/app/profile/config_file.h"

namespace velmoran::app {
namespace {

using testing::file_mode;
using testing::file_text;
using testing::put_file;
using testing::settings_of;

// Mirrored providers are inserted right after this line, so the template's remaining lines follow
// them.
constexpr std::string_view kTemplateSettingsEnd = "default_skills = []\n";

// The expected rendering of testing::two_providers. The two-model list takes the multi-line form
// with a trailing comma, the one-model list stays inline, and each table opens after a blank line.
constexpr std::string_view kMirroredProviders =
    "\n[providers.hosted]\n"
    "api_base = \"https://api.example.com/v1\"\n"
    "default_model = \"big\"\n"
    "models = [\n    \"big\",\n    \"small\",\n]\n"
    "env_var = \"EXAMPLE_API_KEY\"\n"
    "effort = \"high\"\n"
    "\n[providers.local]\n"
    "api_base = \"http://127.0.0.1:8080/v1\"\n"
    "default_model = \"qwen\"\n"
    "models = [\"qwen\"]\n"
    "effort = \"default\"\n";

class ConfigWriterTest : public ::testing::Test {
 protected:
  std::filesystem::path config() const { return dir_.path() / "config.toml"; }

  // Writes `text`, stores `change` of what it reads as, and returns the file.
  std::string written_after(std::string_view text,
                            const std::function<void(config::Config&)>& change) {
    put_file(config(), text);
    const AppResult<void> written = update_config_document(dir_.path(), change);
    // On failure the debug string is printed, and the file text is still returned so the caller's
    // comparison shows what the file holds.
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().debug_string());
    return file_text(config());
  }

  velmoran::testing::TempDir dir_;
};

TEST_F(ConfigWriterTest, TemplateIsTheEnginesThirtyThreeLines) {
  // Counting newline characters pins the template at 33 lines. The equality below shows that every
  // value it sets matches the Config defaults apart from default_provider.
  EXPECT_EQ(std::count(kDefaultConfigTemplate.begin(), kDefaultConfigTemplate.end(), '\n'), 33);
  const config::Config settings = settings_of(kDefaultConfigTemplate);
  EXPECT_EQ(settings.default_provider, "anthropic");
  EXPECT_EQ(settings.max_iterations, 10u);
  EXPECT_TRUE(settings.default_skills.empty());
  EXPECT_EQ(settings, config::Config{.default_provider = "anthropic"});
}

TEST_F(ConfigWriterTest, MirroredProvidersGoBetweenTheTemplatesSettingsAndItsComments) {
  ASSERT_TRUE(write_default_config(dir_.path()).has_value());
  ASSERT_TRUE(write_providers_into_config(dir_.path(), testing::two_providers()).has_value());
  // The split falls just past the default_skills line, and the expected file is the template with
  // the providers text spliced in at that point.
  const std::size_t split =
      kDefaultConfigTemplate.find(kTemplateSettingsEnd) + kTemplateSettingsEnd.size();
  const std::string expected = std::string(kDefaultConfigTemplate.substr(0, split)) +
                               std::string(kMirroredProviders) +
                               std::string(kDefaultConfigTemplate.substr(split));
  EXPECT_EQ(file_text(config()), expected);
  EXPECT_EQ(settings_of(file_text(config())).providers, testing::two_providers());

  // Mirroring again changes nothing; mirroring none removes them again.
  ASSERT_TRUE(write_providers_into_config(dir_.path(), testing::two_providers()).has_value());
  EXPECT_EQ(file_text(config()), expected);
  // Unchanged providers leave the text identical, and an empty map restores the template byte for
  // byte, so the mirrored block leaves nothing behind.
  ASSERT_TRUE(write_providers_into_config(dir_.path(), {}).has_value());
  EXPECT_EQ(file_text(config()), kDefaultConfigTemplate);
}

TEST_F(ConfigWriterTest, FileThatCannotBeEditedIsReplacedByTheCanonicalText) {
  config::Config settings{.default_provider = "local"};
  settings.providers = testing::two_providers();
  // Every case expects the serializer's output for the same settings, so a file that cannot be
  // read as settings is replaced whole instead of being patched.
  const std::string canonical = *serialize_config(settings);
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
  };
  // Even text that parses as TOML counts as unreadable when default_provider is missing or is a
  // number. Its comment is not kept either.
  const Case cases[] = {
      {"missing file", std::nullopt},
      {"empty file", ""},
      {"no default_provider", "max_iterations = 3 # kept?\n"},
      {"not TOML", "default_provider = \n"},
      {"not UTF-8", "default_provider = \"\xff\"\n"},
      {"wrong type", "default_provider = 5\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::filesystem::remove(config());
    if (test.text) put_file(config(), *test.text);
    ASSERT_TRUE(write_config_document(dir_.path(), settings).has_value());
    EXPECT_EQ(file_text(config()), canonical);
  }
  // With providers present, only their [providers.name] tables are written, without a bare
  // [providers] header. An empty Config still writes that header. The canonical text also carries
  // [tui] and [mcp_servers] headers.
  EXPECT_TRUE(canonical.starts_with("default_provider = \"local\"\n"));
  EXPECT_NE(canonical.find("\n[tui]\n"), std::string::npos);
  EXPECT_NE(canonical.find("\n[mcp_servers]\n"), std::string::npos);
  EXPECT_EQ(canonical.find("\n[providers]\n"), std::string::npos);
  EXPECT_NE(serialize_config(config::Config{}).value().find("\n[providers]\n"), std::string::npos);
}

// A settings file as people edit it by hand.
constexpr std::string_view kHandEdited =
    "# My research agent\n"
    "\n"
    "default_provider = \"local\"\n"
    "max_iterations = 0x10   # hex on purpose\n"
    "# my own note\n"
    "colour = \"red\"\n"
    "default_skills = []\n"
    "\n"
    "[providers.local]   # the llama box\n"
    "api_base = \"http://127.0.0.1:8080/v1\"\n"
    "default_model = \"qwen\"\n"
    "models = [\"qwen\",\"llama\"]\n"
    "# not a setting\n"
    "temperature = 0.2\n"
    "\n"
    "[mcp_servers.files]\n"
    "command = \"npx\"\n"
    "args = [\"-y\", \"server-filesystem\"]\n"
    "\n"
    "# closing words\n"
    "# stay last\n";

TEST_F(ConfigWriterTest, HandEditedFileKeepsEveryUnchangedLineByteForByte) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
    std::string expected;
  };
  // Replaces only the first occurrence and flags a missing search text, so a mistyped case fails
  // instead of comparing against the unedited file.
  const auto replaced = [](std::string_view from, std::string_view to) {
    std::string text(kHandEdited);
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Unknown keys and settings that reading filled in go on the first write.
  const std::string cleaned = [&] {
    // An unknown key leaves together with the comment line directly above it, so both lines are
    // cut.
    std::string text = replaced("# my own note\ncolour = \"red\"\n", "");
    const std::string temperature = "# not a setting\ntemperature = 0.2\n";
    return text.erase(text.find(temperature), temperature.size());
  }();
  const auto in_cleaned = [&](std::string_view from, std::string_view to) {
    std::string text = cleaned;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Every write re-renders max_iterations, so 0x10 becomes 16 even when nothing changed. A changed
  // number takes that spot and keeps the spacing and trailing comment. A setting moved off its
  // default is added right after default_skills, the last top-level line, ahead of the first
  // table.
  const Case cases[] = {
      {"nothing changed: only the hex number and unknown keys go", [](config::Config&) {},
       in_cleaned("0x10", "16")},
      {"a changed number keeps the blanks and comment",
       [](config::Config& settings) { settings.max_iterations = 40; }, in_cleaned("0x10", "40")},
      {"three models become the multi-line form",
       [](config::Config& settings) {
         // Changing the list replaces its compact inline spelling with the multi-line form, one
         // item per line with a trailing comma.
         settings.providers["local"].models = {"qwen", "llama", "mistral"};
       },
       in_cleaned("0x10", "16")
           .replace(in_cleaned("0x10", "16").find("models = [\"qwen\",\"llama\"]"),
                    std::string_view("models = [\"qwen\",\"llama\"]").size(),
                    "models = [\n    \"qwen\",\n    \"llama\",\n    \"mistral\",\n]")},
      {"a default set by the user goes after the last top-level line",
       [](config::Config& settings) { settings.allow_shell = true; },
       in_cleaned("0x10", "16")
           .replace(in_cleaned("0x10", "16").find("default_skills = []\n") +
                        std::string_view("default_skills = []\n").size(),
                    0, "allow_shell = true\n")},
      {"one skill on one line",
       [](config::Config& settings) { settings.default_skills = {"shared-memory"}; },
       in_cleaned("0x10", "16")
           .replace(in_cleaned("0x10", "16").find("default_skills = []"),
                    std::string_view("default_skills = []").size(),
                    "default_skills = [\"shared-memory\"]")},
      {"a removed server takes its table and comment lines",
       [](config::Config& settings) { settings.mcp_servers.clear(); },
       in_cleaned("0x10", "16")
           .replace(in_cleaned("0x10", "16").find("\n[mcp_servers.files]"),
                    std::string_view("\n[mcp_servers.files]\ncommand = \"npx\"\n"
                                     "args = [\"-y\", \"server-filesystem\"]\n")
                        .size(),
                    "")},
      {"an added server follows the existing one with its lone sub-table headers",
       [](config::Config& settings) {
         // The new server goes before the closing comment lines with args = [] and bare headers
         // for its empty env and headers sub-tables. Clearing the servers instead removes the
         // files table and the blank line before it.
         settings.mcp_servers["web"].url = "http://127.0.0.1:9000/mcp";
       },
       in_cleaned("0x10", "16")
           .replace(in_cleaned("0x10", "16").find("\n# closing words"), 0,
                    "\n[mcp_servers.web]\nargs = []\nurl = \"http://127.0.0.1:9000/mcp\"\n"
                    "\n[mcp_servers.web.env]\n\n[mcp_servers.web.headers]\n")},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string result = written_after(kHandEdited, test.change);
    EXPECT_EQ(result, test.expected);
    // The re-read result must equal the original text's settings with the same change applied, so
    // dropping unknown keys and rewriting the hex number loses no setting.
    config::Config expected_settings = settings_of(kHandEdited);
    test.change(expected_settings);
    EXPECT_EQ(settings_of(result), expected_settings);
    // The writer also adds the server's empty env and headers tables back
    // only when they changed; a second write of the same settings is a no-op.
    const AppResult<void> again = write_config_document(dir_.path(), expected_settings);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(file_text(config()), result);
  }
}

TEST_F(ConfigWriterTest, SettingDeletedByHandStaysOutWhileItsValueIsTheDefault) {
  const std::string text = "default_provider = \"a\"\nmax_iterations = 7\n";
  // A write keeps a file to the lines it has. Settings at their default stay absent, unlike
  // allow_shell set to true above, which gains a line.
  EXPECT_EQ(written_after(text, [](config::Config&) {}), text);
}

TEST_F(ConfigWriterTest, FailuresLeaveTheFileAsItWas) {
  // A folder that does not exist is not created.
  const std::filesystem::path missing = dir_.path() / "gone";
  const AppResult<void> no_folder =
      write_config_document(missing, config::Config{.default_provider = "a"});
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind(), AppError::Kind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(missing));

  // A path the serializer cannot write.
  put_file(config(), "default_provider = \"a\" # mine\n");
  config::Config bad_path{.default_provider = "a"};
  // This path is not valid UTF-8, so serializing fails with kPathNotUtf8, and the file stays as it
  // was, comment included.
  bad_path.work_dir = std::filesystem::path("/tmp/\xff");
  const AppResult<void> not_utf8 = write_config_document(dir_.path(), bad_path);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error(), AppError::other(std::string(kPathNotUtf8)));
  EXPECT_EQ(file_text(config()), "default_provider = \"a\" # mine\n");

  // An update of a file that does not read writes nothing.
  put_file(config(), "max_iterations = 1\n");
  // write_config_document replaces such a file with canonical text. An update needs the current
  // settings instead, so it fails with kConfigDoesNotParse when default_provider is missing.
  const AppResult<void> unread = update_config_document(dir_.path(), [](config::Config&) {});
  ASSERT_FALSE(unread.has_value());
  EXPECT_TRUE(unread.error().message().starts_with(kConfigDoesNotParse));
  EXPECT_EQ(file_text(config()), "max_iterations = 1\n");
}

TEST_F(ConfigWriterTest, NewFilesArePrivateAndExistingOnesKeepTheirModeAndLinks) {
  // Under umask 022 a plain create would give 0644, so the 0600 result shows the writer sets the
  // mode itself. umask is process-wide, hence restored right after.
  const mode_t mask = ::umask(022);
  const AppResult<void> created = write_default_config(dir_.path());
  ::umask(mask);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(file_mode(config()), 0600u);

  // An existing file's 0640 survives a rewrite.
  ASSERT_EQ(::chmod(config().c_str(), 0640), 0);
  ASSERT_TRUE(
      write_config_document(dir_.path(), config::Config{.default_provider = "b"}).has_value());
  EXPECT_EQ(file_mode(config()), 0640u);

  // A settings file kept elsewhere and linked in stays linked.
  const std::filesystem::path elsewhere = dir_.path() / "dotfiles";
  std::filesystem::create_directory(elsewhere);
  // The real file moves aside and a symlink takes its name. After the write the link remains and
  // the new content is in the target, so the link is followed, not replaced.
  std::filesystem::rename(config(), elsewhere / "config.toml");
  std::filesystem::create_symlink(elsewhere / "config.toml", config());
  ASSERT_TRUE(
      write_config_document(dir_.path(), config::Config{.default_provider = "c"}).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(config()));
  EXPECT_EQ(settings_of(file_text(elsewhere / "config.toml")).default_provider, "c");
}

TEST(HashMapFromEntriesTest, KeysAreTrimmedValuesKept) {
  std::map<std::string, std::string> entries{
      {" PATH\t", " /usr/bin "}, {"\u3000", "dropped"}, {"EMPTY", ""}, {"\u00a0KEY", "v"}};
  const std::unordered_map<std::string, std::string> trimmed = hash_map_from_entries(entries);
  EXPECT_EQ(trimmed, (std::unordered_map<std::string, std::string>{
                         {"PATH", " /usr/bin "}, {"EMPTY", ""}, {"KEY", "v"}}));
  // Keys that trim to the same text collapse into one entry, and which value wins is left open, so
  // both are accepted.
  const auto merged = hash_map_from_entries({{"A", "1"}, {" A ", "2"}});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_TRUE(merged.at("A") == "1" || merged.at("A") == "2");
}

}  // namespace
}  // namespace velmoran::app
