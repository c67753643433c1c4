/*
 * Turns a skill name into the text of its file inside the skills folder. resolve_skill_path first
 * has validate_skill_name refuse names that could leave the folder, then checks that the file
 * exists. It then compares the canonical forms of the folder and the file, and only after that
 * reads the canonical file as UTF-8.
 */
#include "velmoran/store/skill.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "store/file_io.h"
#include "velmoran/base/fixed_text.h"

namespace velmoran::store {

// Accepts only a name that splits into one component other than "/", "." or "..", with no ".."
// anywhere in it and no NUL byte; "a/b" gives two components and "x..y" fails the substring check.
Result<void> validate_skill_name(std::string_view name) {
  const std::vector<std::string> components = path_components(std::string(name));
  const bool one_plain_component = components.size() == 1 && components[0] != "/" &&
                                   components[0] != "." && components[0] != "..";
  if (!one_plain_component || name.find("..") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return EngineError::other(fill_placeholders(kInvalidSkillName, {name}));
  }
  return ok();
}

Result<std::string> resolve_skill_path(const std::filesystem::path& skills_dir,
                                       std::string_view name) {
  VELMORAN_TRY(validate_skill_name(name));
  const std::filesystem::path path = skills_dir / (std::string(name) += kSkillFileExtension);
  struct stat status {};
  // Any stat failure, not only a missing file, is reported as a skill not found, naming both the
  // skill and the full path tried.
  if (::stat(path.c_str(), &status) != 0) {
    return EngineError::other(fill_placeholders(kSkillNotFound, {name, path.native()}));
  }
  std::error_code error;
  // Both sides are compared in canonical form, so a link or dots inside the folder that lead
  // outside it are refused.
  const std::filesystem::path folder = std::filesystem::canonical(skills_dir, error);
  if (error) return IoError::from_error_code(error);
  const std::filesystem::path file = std::filesystem::canonical(path, error);
  if (error) return IoError::from_error_code(error);
  if (!path_starts_with(file, folder)) {
    return EngineError::other(fill_placeholders(kSkillOutsideFolder, {name}));
  }
  // The canonical path has no links left; one that appears in its last part
  // after the check is refused instead of followed.
  return read_utf8_file(file, O_NOFOLLOW);
}

}  // namespace velmoran::store
