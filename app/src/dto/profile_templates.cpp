/*
 * Copies every built-in profile template's id, name, description and icon into owned-string
 * records for the front end, keeping table order.
 */
#include "velmoran/app/dto/profile_templates.h"

#include <string>

namespace velmoran::app {

std::vector<ProfileTemplateDto> list_profile_templates() {
  std::vector<ProfileTemplateDto> out;
  out.reserve(kBuiltInTemplates.size());
  for (const ProfileTemplate& entry : kBuiltInTemplates) {
    out.push_back({std::string(entry.id), std::string(entry.name), std::string(entry.description),
                   std::string(entry.icon)});
  }
  return out;
}

}  // namespace velmoran::app
