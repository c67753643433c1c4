/*
 * Defines the page-to-shell message protocol and its guards. A posted JSON text becomes a command
 * name and an argument object, and "plugin:<name>|<command>" names are split so they can be
 * checked against a Capability allow-list. Answers go back as {"ok":…} or {"err":…} text, and
 * queued events are packed into calls of the page's delivery function. The URL checks decide
 * whether a navigation stays in the view, opens outside or is refused.
 */
#include "velmoran/app/shell/bridge.h"

#include <algorithm>
#include <cctype>

#include "velmoran/base/fixed_text.h"
#include "velmoran/base/json_record.h"

namespace velmoran::app::shell {

namespace {

std::string malformed(std::string_view reason) {
  return fill_placeholders(kMalformedMessage, {reason});
}

std::string lower_scheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

}  // namespace

Result<PageMessage, std::string> parse_page_message(std::string_view text) {
  // Parsing that keeps repeated keys is what lets the loop below reject {"cmd":"a","cmd":"b"}
  // instead of quietly keeping one of them.
  auto parsed = json::parse_keeping_duplicates(text);
  if (!parsed.has_value()) {
    const JsonError* error = parsed.error().json();
    return malformed(error != nullptr ? error->message : parsed.error().to_string());
  }
  json::Json& message = parsed.value();
  if (!message.is_object()) return malformed("expected a JSON object");
  const json::Json* command = nullptr;
  json::Json* args = nullptr;
  // The tree keeps repeated keys as separate entries: walk them all.
  for (auto& [key, value] : message.items()) {
    if (key == "cmd") {
      if (command != nullptr) return malformed(json::duplicate_field("cmd").message);
      command = &value;
    } else if (key == "args") {
      if (args != nullptr) return malformed(json::duplicate_field("args").message);
      args = &value;
    }
  }
  if (command == nullptr) return malformed(json::missing_field("cmd").message);
  if (!command->is_string()) return malformed(json::invalid_type(*command, "a string").message);
  PageMessage result;
  result.command = command->get<std::string>();
  // Absent args become an empty object, so handlers can always look keys up. Args of any other
  // type, such as [1], fail with kArgsNotObject naming the command and what was found.
  if (args == nullptr) {
    result.args = json::Json::object();
  } else if (!args->is_object()) {
    return fill_placeholders(kArgsNotObject, {result.command, json::describe_found(*args)});
  } else {
    result.args = std::move(*args);
  }
  return result;
}

std::string ok_reply(const json::Json& value) {
  // The page runtime resolves its promise with the ok member and rejects it with err.
  return "{\"ok\":" + json::to_compact(value) + "}";
}

std::string error_reply(const json::Json& error) {
  return "{\"err\":" + json::to_compact(error) + "}";
}

std::string error_reply_text(std::string_view message) {
  std::string reply = "{\"err\":\"";
  json::append_escaped(reply, message);
  reply += "\"}";
  return reply;
}

// Example: "plugin:dialog|open" gives {"dialog", "open"}; "plugin:|open", "plugin:dialog|" and
// "plugin:dialog" give nullopt; only the first bar splits, so "plugin:a|b|c" gives {"a", "b|c"}.
std::optional<PluginCommand> split_plugin_command(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  const std::size_t bar = name.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return PluginCommand{name.substr(0, bar), name.substr(bar + 1)};
}

void Capability::allow(std::string_view plugin, std::initializer_list<std::string_view> commands) {
  for (const std::string_view command : commands) {
    std::string key(plugin);
    key += '|';
    key += command;
    allowed_.insert(std::move(key));
  }
}

bool Capability::allows(std::string_view plugin, std::string_view command) const {
  std::string key(plugin);
  key += '|';
  key += command;
  return allowed_.contains(key);
}

// The fixed allow-list of plugin commands the page may call; the test plugin adds its own commands
// when test mode registers it.
Capability application_capability() {
  Capability capability;
  // The shell's own plugins: their default (read-only or harmless) sets.
  capability.allow("app", {"version", "name", "identifier"});
  capability.allow("event", {"emit", "emit_to"});
  capability.allow("window", {"is_visible", "is_minimized", "is_maximized", "is_focused", "title",
                              "inner_size", "scale_factor"});
  // Beyond the defaults, the three requests that bring the window forward.
  capability.allow("window", {"show", "unminimize", "set_focus"});
  capability.allow("dialog", {"message", "open", "save"});
  capability.allow("notification",
                   {"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
                    "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
                    "permission_state", "register_action_types", "register_listener",
                    "remove_active", "remove_listener", "request_permission", "show"});
  capability.allow("opener", {"open_url", "reveal_item_in_dir"});
  capability.allow("process", {"exit", "restart"});
  capability.allow("updater", {"check", "download", "install", "download_and_install"});
  return capability;
}

// Each script applies kDeliverFunction to an array of [name, id, payload] entries, and events are
// packed into as few scripts as fit. An empty span yields no script at all, and an event too large
// on its own still gets a script to itself.
std::vector<std::string> delivery_scripts(std::span<const QueuedEvent> events,
                                          std::size_t max_script_bytes) {
  std::vector<std::string> scripts;
  std::string script;
  const auto open = [&] {
    script.assign(kDeliverFunction);
    script += "([";
  };
  open();
  bool empty = true;
  for (const QueuedEvent& event : events) {
    // The 32 leaves room for an entry's brackets, quotes, commas and decimal id (at most 20
    // digits) plus the closing "])". The check runs only on a non-empty script, so a split never
    // produces an empty call.
    if (!empty &&
        script.size() + event.payload_json.size() + event.name.size() + 32 > max_script_bytes) {
      script += "])";
      scripts.push_back(std::move(script));
      open();
      empty = true;
    }
    if (!empty) script += ',';
    script += "[\"";
    json::append_escaped(script, event.name);
    script += "\",";
    script += std::to_string(event.id);
    script += ',';
    script += event.payload_json;
    script += ']';
    empty = false;
  }
  if (!empty) {
    script += "])";
    scripts.push_back(std::move(script));
  }
  return scripts;
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Accepts only characters isalnum accepts plus - / : _, so "notification:action" passes while
  // "my event" and "a.b" fail.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

bool is_openable_url(std::string_view url) {
  const std::string scheme = lower_scheme(url);
  if (scheme == "mailto" || scheme == "tel") return url.size() > scheme.size() + 1;
  if (scheme == "http" || scheme == "https") {
    const std::string_view rest = url.substr(scheme.size() + 1);
    return rest.starts_with("//") && rest.size() > 2;
  }
  return false;
}

bool is_app_url(std::string_view url) {
  if (!url.starts_with(kAppOrigin)) return false;
  const std::string_view rest = url.substr(kAppOrigin.size());
  // The origin must end here: "velmoran://localhost.evil/" is another host.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

NavigationVerdict decide_navigation(std::string_view url, bool user_gesture) {
  // App URLs are allowed whether or not a person started the navigation; anything not opened
  // outside is refused.
  if (is_app_url(url)) return NavigationVerdict::Allow;
  // Only a person's click may start another program: a script looping over
  // links must not be able to flood the desktop with browser windows.
  if (user_gesture && is_openable_url(url)) return NavigationVerdict::OpenOutside;
  return NavigationVerdict::Refuse;
}

}  // namespace velmoran::app::shell
