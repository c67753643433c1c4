// The compiled-in templates a new agent is made from. The first four fields
// are what the front end sees of a template; `system_prompt` never leaves the
// back end and is only written into a new profile's "system.md".
//
// Threading: constants and a pure function; safe on any thread.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "velmoran/app/dto/profile_records.h"

namespace velmoran::app {

struct ProfileTemplate {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view icon;  // an icon id of the front end
  std::string_view system_prompt;
};

// Every profile runtime refers to the first entry, whatever template its row
// names.
inline constexpr std::array<ProfileTemplate, 1> kBuiltInTemplates{{
    {"general", "General", "A general-purpose assistant.", "ai-brain",
     "You are Velmoran, a general purpose, multiprovider LLM agent."},
}};

// The templates as `list_profile_templates` answers them, in table order,
// without their system prompts. Cannot fail.
std::vector<ProfileTemplateDto> list_profile_templates();

}  // namespace velmoran::app
