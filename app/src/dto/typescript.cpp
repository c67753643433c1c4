// Renders the typed description as the front end's bindings file.
#include <cctype>
#include <string>
#include <string_view>

#include "velmoran/app/dto/bindings.h"
#include "velmoran/app/dto/command_table.h"
#include "velmoran/app/dto/events.h"

namespace velmoran::app::wire {

namespace {

// A doc text inside /** … */: a "*/" would end the comment early.
std::string doc_text(std::string_view doc) {
  std::string out;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (doc[i] == '*' && i + 1 < doc.size() && doc[i + 1] == '/') {
      out += "*\\/";
      ++i;
    } else if (doc[i] == '\n') {
      out += ' ';
    } else {
      out += doc[i];
    }
  }
  return out;
}

void append_doc(std::string& out, std::string_view doc, std::string_view indent) {
  if (doc.empty()) return;
  out += indent;
  out += "/** ";
  out += doc_text(doc);
  out += " */\n";
}

// A TypeScript string literal in single quotes.
std::string ts_string(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

bool is_union(const std::string& type) {
  return type.find(" | ") != std::string::npos;
}

std::string ts_type(const TypeRef& ref) {
  using Kind = TypeRef::Kind;
  switch (ref.kind) {
    case Kind::String:
      return "string";
    case Kind::JsonValue:
      return "JsonValue";
    case Kind::Bool:
      return "boolean";
    case Kind::Integer:
    case Kind::Float:
      return "number";
    case Kind::Unit:
      return "null";
    case Kind::List: {
      const std::string element = ts_type(ref.params.at(0));
      return is_union(element) ? "(" + element + ")[]" : element + "[]";
    }
    case Kind::Map:
      return "{ [key in string]: " + ts_type(ref.params.at(1)) + " }";
    case Kind::Result:
      // The bindings resolve with the value and reject with the error.
      return ts_type(ref.params.at(0));
    case Kind::Nullable:
      return ts_type(ref.params.at(0)) + " | null";
    case Kind::Named:
      return ref.name;
  }
  return "unknown";
}

std::string field_type(const FieldDescription& field) {
  return field.ts_type.empty() ? ts_type(field.type) : field.ts_type;
}

void render_fields(std::string& out, const std::vector<FieldDescription>& fields,
                   std::string_view indent) {
  for (const FieldDescription& field : fields) {
    append_doc(out, field.doc, indent);
    out += indent;
    out += camel_case_of(field.name);
    out += field.optional || field.omit_when_absent ? "?: " : ": ";
    out += field_type(field);
    out += '\n';
  }
}

void render_record(std::string& out, const NamedType& type) {
  out += "export type " + type.name + " = {\n";
  render_fields(out, type.fields, "  ");
  out += "}\n";
}

void render_enumeration(std::string& out, const NamedType& type) {
  out += "export type " + type.name + " =\n";
  for (const VariantDescription& variant : type.variants) {
    append_doc(out, variant.doc, "  ");
    if (type.tag.empty()) {
      out += "  | " + ts_string(variant.wire) + "\n";
      continue;
    }
    out += "  | {\n    " + type.tag + ": " + ts_string(variant.wire) + "\n";
    render_fields(out, variant.fields, "    ");
    out += "  }\n";
  }
}

void render_types(std::string& out, const TypeCollection& types) {
  out += "/** Any JSON value, passed through unchanged. */\n";
  out +=
      "export type JsonValue =\n  | null\n  | boolean\n  | number\n  | string\n"
      "  | JsonValue[]\n  | { [key in string]: JsonValue }\n";
  for (const NamedType& type : types.types()) {
    out += '\n';
    append_doc(out, type.doc, "");
    if (type.shape == NamedType::Shape::Record) {
      render_record(out, type);
    } else {
      render_enumeration(out, type);
    }
  }
}

// Optional arguments at the end may be left out; one in the middle is passed
// as null (or undefined) so that the later ones keep their places.
std::string parameter_list(const CommandDescription& command) {
  std::size_t first_trailing_optional = command.args.size();
  while (first_trailing_optional > 0 &&
         command.args[first_trailing_optional - 1].type.kind == TypeRef::Kind::Nullable) {
    --first_trailing_optional;
  }
  std::string out;
  for (std::size_t index = 0; index < command.args.size(); ++index) {
    const ArgumentDescription& arg = command.args[index];
    if (index > 0) out += ", ";
    out += camel_case_of(arg.name);
    if (index >= first_trailing_optional) {
      out += "?: " + ts_type(arg.type);
    } else if (arg.type.kind == TypeRef::Kind::Nullable) {
      out += ": " + ts_type(arg.type) + " | undefined";
    } else {
      out += ": " + ts_type(arg.type);
    }
  }
  return out;
}

void render_commands(std::string& out, const std::vector<CommandDescription>& commands) {
  out += "export const commands = {\n";
  for (const CommandDescription& command : commands) {
    append_doc(out, command.doc, "  ");
    const std::string result = command.result.has_value() ? ts_type(*command.result) : "null";
    out += "  " + camel_case_of(command.name) + "(" + parameter_list(command) + "): Promise<" +
           result + "> {\n";
    out += "    return invoke<" + result + ">(" + ts_string(command.name) + ", {";
    for (std::size_t index = 0; index < command.args.size(); ++index) {
      out += index == 0 ? " " : ", ";
      out += camel_case_of(command.args[index].name);
    }
    out += command.args.empty() ? "})\n" : " })\n";
    out += "  },\n";
  }
  out += "}\n";
}

void render_events(std::string& out, const std::vector<EventDescription>& events) {
  out += "export const events = makeEvents<{\n";
  for (const EventDescription& event : events) {
    out += "  " + camel_case_of(event.name) + ": " + ts_type(event.payload) + "\n";
  }
  out += "}>({\n";
  for (const EventDescription& event : events) {
    out += "  " + camel_case_of(event.name) + ": " + ts_string(event.name) + ",\n";
  }
  out += "})\n";
}

}  // namespace

std::string camel_case_of(std::string_view name) {
  std::string out;
  bool upper_next = false;
  for (const char c : name) {
    if (c == '_' || c == ':') {
      upper_next = !out.empty();
      continue;
    }
    out += upper_next ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper_next = false;
  }
  return out;
}

std::string render_typescript(const BindingsDescription& description,
                              std::string_view runtime_module) {
  std::string out =
      "// Generated by velmoran_bindings from the back end's command table and records.\n"
      "// Do not edit: change the declarations and run `make bindings`.\n\n";
  out += "import { invoke, makeEvents } from " + ts_string(runtime_module) + "\n\n";
  render_commands(out, description.commands);
  out += '\n';
  render_events(out, description.events);
  out += '\n';
  render_types(out, description.types);
  return out;
}

BindingsDescription describe_bindings() {
  BindingsDescription out;
  // The page's error handling is typed even where no command reaches it.
  type_ref<AppError>(out.types);
  out.commands = collect_command_types<CommandTable>(out.types);
  out.events = collect_event_types<EventPayloads>(out.types);
  return out;
}

}  // namespace velmoran::app::wire
