/*
 * Implements a tool that replaces a whole text file at a path kept inside the work directory.
 * `execute` parses the JSON arguments into path and content, confines the path, writes, and
 * returns a message that names the shown path. `write_whole_file` first offers the write to the
 * client's file system. Only when the client answers without an error and without `Written` does
 * the engine write the file itself, atomically, in the confined folder. `definition` publishes a
 * schema in which both string fields are required.
 */
#include "velmoran/tools/write_file_tool.h"

#include <cerrno>
#include <string>

#include "tools/file_access.h"
#include "velmoran/base/atomic_file.h"
#include "velmoran/tools/fixed_text.h"
#include "velmoran/tools/tool_arguments.h"

namespace velmoran::tools {

namespace {

struct WriteFileArgs {
  std::string path;
  std::string content;
};

// Any missing or non-string field ends parsing with that error before `args` is returned.
Result<WriteFileArgs> read_args(const json::Json& value) {
  const auto record =
      VELMORAN_TRY(json::RecordReader::open(value, "WriteFileArgs", {"path", "content"}));
  WriteFileArgs args;
  args.path = VELMORAN_TRY(record.required<std::string>("path"));
  args.content = VELMORAN_TRY(record.required<std::string>("content"));
  return args;
}

json::Json string_property(std::string_view description) {
  json::Json property = json::Json::object();
  property["type"] = "string";
  property["description"] = description;
  return property;
}

}  // namespace

Result<void> write_whole_file(const ConfinedPath& confined, std::string_view text,
                              const ToolContext& ctx) {
  const Result<ClientWrite> answer =
      ctx.client_fs->write_text_file(confined.path.native(), text, ctx.cancel_token);
  // Cancellation is checked before the client's answer, so a cancelled write reports the cancelled
  // text even when the client also returned an error.
  if (ctx.cancel_token.is_cancelled()) {
    return EngineError::tool_execution(std::string(kFileWriteCancelledText));
  }
  if (!answer) return answer.error();
  if (*answer == ClientWrite::Written) return ok();

  // From here the client did not write the file, so the engine writes it through the confined
  // folder.
  const ConfinedEntry entry = VELMORAN_TRY(open_confined_entry(confined, true));
  // The target is the work directory itself, which no file can replace.
  if (entry.name == ".") return IoError::from_errno(EISDIR);
  return write_file_atomically_at(entry.folder.get(), entry.name, text);
}

ToolDefinition WriteFileTool::definition() const {
  json::Json properties = json::Json::object();
  properties["path"] = string_property(kWriteFilePathDescription);
  properties["content"] = string_property(kWriteFileContentDescription);
  json::Json parameters = json::Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = json::Json::array({"path", "content"});
  return make_tool_definition(std::string(kWriteFileToolName), std::string(kWriteFileDescription),
                              std::move(parameters));
}

ToolTraits WriteFileTool::traits() const {
  return ToolTraits{false, false, ToolKind::Edit};
}

Result<std::string> WriteFileTool::execute(std::string_view arguments,
                                           const ToolContext& ctx) const {
  const WriteFileArgs args = VELMORAN_TRY(read_tool_arguments(arguments, read_args));
  const ConfinedPath confined = VELMORAN_TRY(confine_tool_path(ctx, args.path));
  VELMORAN_TRY(write_whole_file(confined, args.content, ctx));
  // The message names `shown_path(confined.path)`, not the raw argument path.
  return fill_placeholders(kWroteFileText, {shown_path(confined.path)});
}

}  // namespace velmoran::tools
