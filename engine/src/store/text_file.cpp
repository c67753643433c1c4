/*
 * Reads a whole file as UTF-8 text through the shared file_io reader.
 */
#include "velmoran/store/text_file.h"

#include "store/file_io.h"

namespace velmoran::store {

Result<std::string> read_text_file(const std::filesystem::path& path) {
  return read_utf8_file(path);
}

}  // namespace velmoran::store
