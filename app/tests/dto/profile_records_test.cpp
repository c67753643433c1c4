/*
 * Checks the profile and project records. Their written text is compared whole, ProfileSettings is
 * read from objects or four-element arrays and refused with exact messages, and
 * list_profile_templates is checked against the single built-in template. Type descriptions are
 * checked for modules, nullable fields and integer widths, and random values are round-tripped.
 * never_opened_project supplies a base ProjectDto that the cases change field by field.
 */
#include "velmoran/app/dto/profile_records.h"

#include <gtest/gtest.h>

#include <string>

#include "random_values.h"
#include "velmoran/app/dto/profile_templates.h"
#include "velmoran/app/dto/type_description.h"
#include "velmoran/base/json.h"
#include "velmoran/base/json_record.h"

namespace velmoran::app {
namespace {

template <class T>
std::string written(const T& value) {
  return json::to_compact(wire::to_wire(value));
}

ProjectDto never_opened_project() {
  // Not yet opened and with no shell setting of its own: lastOpenedAt and allowShell are the only
  // empty optionals, and they are written as null, while alsoUsedBy is an empty list and all flags
  // are false.
  return ProjectDto{"p1",  "research", "Site", "/home/u/site", 1700000000, {}, "local:research/p1",
                    false, {},         false,  false,          {}};
}

// shared_folder fills both optionals and lists two other agents, while home keeps lastOpenedAt
// empty and sets both folder flags. Between them they write the null and non-null forms of every
// optional project key.
TEST(ProfileRecords, EveryKeyIsWrittenInOrderWithAbsentValuesAsNull) {
  ProjectDto shared_folder = never_opened_project();
  shared_folder.last_opened_at = 1700000500;
  shared_folder.is_open = true;
  shared_folder.also_used_by = {{"writer", "Writer"}, {"coder", "Coder"}};
  shared_folder.allow_shell = false;
  ProjectDto home = never_opened_project();
  home.is_home_dir = true;
  home.folder_missing = true;
  home.allow_shell = true;

  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  // 18446744073709551615 is the largest unsigned 64-bit value, so this case shows notes is written
  // as an exact integer; an empty colour is written as "", not null.
  const Case cases[] = {
      {"active profile with the neutral colour",
       written(ProfileDto{"research", "Research", "", "ai-brain", "", "general", 1700000000, true,
                          false, "local:research", "/data/profiles/research", true}),
       R"({"id":"research","name":"Research","description":"","icon":"ai-brain","color":"",)"
       R"("template":"general","createdAt":1700000000,"isActive":true,"onboarded":false,)"
       R"("embeddedConnectionId":"local:research","dir":"/data/profiles/research",)"
       R"("sharedMemory":true})"},
      {"template",
       written(
           ProfileTemplateDto{"general", "General", "A general-purpose assistant.", "ai-brain"}),
       R"({"id":"general","name":"General","description":"A general-purpose assistant.","icon":"ai-brain"})"},
      {"settings", written(ProfileSettings{"Coder", "writes code", "source-code", "teal"}),
       R"({"name":"Coder","description":"writes code","icon":"source-code","color":"teal"})"},
      {"shared store not open", written(SharedMemoryStatsDto{false, 0}),
       R"({"available":false,"notes":0})"},
      {"shared store with the largest count",
       written(SharedMemoryStatsDto{true, 18446744073709551615ULL}),
       R"({"available":true,"notes":18446744073709551615})"},
      {"other agent", written(OtherAgentDto{"writer", "Writer"}),
       R"({"id":"writer","name":"Writer"})"},
      {"never opened, no other agent, agent's shell setting", written(never_opened_project()),
       R"({"id":"p1","profileId":"research","name":"Site","path":"/home/u/site",)"
       R"("createdAt":1700000000,"lastOpenedAt":null,"connectionId":"local:research/p1",)"
       R"("isOpen":false,"alsoUsedBy":[],"isHomeDir":false,"folderMissing":false,)"
       R"("allowShell":null})"},
      {"opened, shared folder, shell refused", written(shared_folder),
       R"({"id":"p1","profileId":"research","name":"Site","path":"/home/u/site",)"
       R"("createdAt":1700000000,"lastOpenedAt":1700000500,"connectionId":"local:research/p1",)"
       R"("isOpen":true,"alsoUsedBy":[{"id":"writer","name":"Writer"},{"id":"coder","name":"Coder"}],)"
       R"("isHomeDir":false,"folderMissing":false,"allowShell":false})"},
      {"home folder gone missing, shell allowed", written(home),
       R"({"id":"p1","profileId":"research","name":"Site","path":"/home/u/site",)"
       R"("createdAt":1700000000,"lastOpenedAt":null,"connectionId":"local:research/p1",)"
       R"("isOpen":false,"alsoUsedBy":[],"isHomeDir":true,"folderMissing":true,)"
       R"("allowShell":true})"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.json, row.expected);
  }
}

// Object keys may come in any order and extra keys are ignored, while an array is read by
// position: name, description, icon, color.
TEST(ProfileRecords, SettingsReadFromAnObjectOrAnArrayIgnoringUnknownKeys) {
  const ProfileSettings expected{"Coder", "", "robot", ""};
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"object", R"({"name":"Coder","description":"","icon":"robot","color":""})"},
      {"object in another order", R"({"color":"","icon":"robot","description":"","name":"Coder"})"},
      {"object with an extra key",
       R"({"name":"Coder","description":"","icon":"robot","color":"","template":"general"})"},
      {"array of four texts", R"(["Coder","","robot",""])"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto read = json::read_text<ProfileSettings>(row.text);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read.value(), expected);
  }
}

// The messages come from the same json helpers the reader uses. color may be neither absent nor
// null, and an array must have all four elements; three gives a length error.
TEST(ProfileRecords, SettingsRefuseMissingRepeatedAndMistypedKeys) {
  struct Case {
    const char* name;
    const char* text;
    std::string error;
  };
  const Case cases[] = {
      {"without color", R"({"name":"a","description":"","icon":"bot"})",
       json::missing_field("color").message},
      {"without name", R"({"description":"","icon":"bot","color":""})",
       json::missing_field("name").message},
      {"name given twice", R"({"name":"a","name":"b","description":"","icon":"bot","color":""})",
       json::duplicate_field("name").message},
      {"icon not a text", R"({"name":"a","description":"","icon":5,"color":""})",
       json::invalid_type(json::Json(5), "a string").message},
      {"color null", R"({"name":"a","description":"","icon":"bot","color":null})",
       json::invalid_type(json::Json(nullptr), "a string").message},
      {"array of three", R"(["a","","bot"])",
       json::invalid_length(3, "struct ProfileSettings with 4 elements").message},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto read = json::read_text<ProfileSettings>(row.text);
    ASSERT_FALSE(read.has_value());
    // The error must be a JSON error, because the next line dereferences the pointer to compare
    // its message.
    ASSERT_NE(read.error().json(), nullptr) << read.error().to_string();
    EXPECT_EQ(read.error().json()->message, row.error);
  }
}

TEST(ProfileRecords, OutputRecordsReadBackFromTheirWrittenForm) {
  // One other agent and a refused shell, so a nested record list and a false (not null) allowShell
  // both survive a write and a read.
  ProjectDto sent = never_opened_project();
  sent.also_used_by = {{"writer", "Writer"}};
  sent.allow_shell = false;
  auto project = json::read_text<ProjectDto>(written(sent));
  ASSERT_TRUE(project.has_value()) << project.error().to_string();
  EXPECT_EQ(project.value(), sent);
}

// The template keeps a system prompt, but what list_profile_templates writes has only id, name,
// description and icon.
TEST(ProfileTemplates, TheOneBuiltInTemplateIsListedWithoutItsSystemPrompt) {
  ASSERT_EQ(kBuiltInTemplates.size(), 1u);
  EXPECT_EQ(kBuiltInTemplates[0].system_prompt,
            "You are Velmoran, a general purpose, multiprovider LLM agent.");
  EXPECT_EQ(
      written(list_profile_templates()),
      R"([{"id":"general","name":"General","description":"A general-purpose assistant.","icon":"ai-brain"}])");
}

TEST(ProfileRecords, DescribeNamesModulesAndNullableFields) {
  wire::TypeCollection types;
  // ProjectDto reaches OtherAgentDto through also_used_by, and that type is collected ahead of the
  // project, so it takes index 0.
  const wire::TypeRef ref = wire::type_ref<ProjectDto>(types);
  EXPECT_EQ(ref.name, "ProjectDto");
  // The project and the record its list reaches, each once.
  ASSERT_EQ(types.types().size(), 2u);
  const wire::NamedType& other = types.types()[0];
  EXPECT_EQ(other.name, "OtherAgentDto");
  EXPECT_EQ(other.module, "commands::projects");
  const wire::NamedType& project = types.types()[1];
  EXPECT_EQ(project.module, "commands::projects");
  EXPECT_EQ(project.rename, wire::Rename::CamelCase);
  ASSERT_EQ(project.fields.size(), 12u);
  // No project field may be absent on read, and only last_opened_at and allow_shell accept null,
  // the two keys written as null in the first test.
  for (const wire::FieldDescription& field : project.fields) {
    SCOPED_TRACE(field.name);
    EXPECT_FALSE(field.optional);
    EXPECT_EQ(field.nullable, field.name == "last_opened_at" || field.name == "allow_shell");
  }
  EXPECT_EQ(project.fields[4].type, (wire::TypeRef{wire::TypeRef::Kind::Integer, "i64", {}}));
  EXPECT_EQ(project.fields[8].name, "also_used_by");
  EXPECT_EQ(project.fields[8].type.kind, wire::TypeRef::Kind::List);
  EXPECT_EQ(project.fields[8].type.params.at(0).name, "OtherAgentDto");

  // The four further registrations land at indices 2 to 5 in call order. The settings record's
  // module is app_db rather than one under commands.
  wire::type_ref<ProfileDto>(types);
  wire::type_ref<ProfileTemplateDto>(types);
  wire::type_ref<ProfileSettings>(types);
  wire::type_ref<SharedMemoryStatsDto>(types);
  ASSERT_EQ(types.types().size(), 6u);
  const wire::NamedType& profile = types.types()[2];
  EXPECT_EQ(profile.module, "commands::profiles");
  EXPECT_EQ(profile.fields[5].name, "template");
  EXPECT_EQ(profile.fields[5].doc, "The template it was created from.");
  EXPECT_EQ(types.types()[3].module, "profile::template");
  EXPECT_EQ(types.types()[4].module, "app_db");
  EXPECT_FALSE(types.types()[4].doc.empty());
  // The shared-store note count is described as u64, which is why the maximum unsigned value
  // written earlier reads back.
  EXPECT_EQ(types.types()[5].fields[1].type,
            (wire::TypeRef{wire::TypeRef::Kind::Integer, "u64", {}}));
}

template <class... Records>
void expect_random_values_survive(std::tuple<Records...>*) {
  std::mt19937_64 rng(20261107);
  for (int round = 0; round < 200; ++round) {
    (
        [&] {
          const auto sent = wire::testing::random_value<Records>(rng);
          auto read = json::read_text<Records>(written(sent));
          ASSERT_TRUE(read.has_value()) << read.error().to_string();
          EXPECT_EQ(read.value(), sent) << written(sent);
        }(),
        ...);
  }
}

TEST(ProfileRecords, RandomValuesSurviveWritingAndReadingBack) {
  // The null pointer only carries the ProfileRecords type into the template.
  expect_random_values_survive(static_cast<ProfileRecords*>(nullptr));
}

}  // namespace
}  // namespace velmoran::app
