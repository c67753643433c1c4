// What travels between the page and the back end, as text.
//
// The page's runtime (`window.__VELMORAN__`) posts one JSON text per command
// call, {"cmd": <name>, "args": <object>}, to the script message handler and
// gets one JSON text back: {"ok": <result>} or {"err": <error>}, where the
// error is the command's `AppError` object or a plain string from the shell
// for a failure found before any command ran. Events go the other way in
// batches: one script call hands the page every event queued so far.
//
// Everything stays JSON text end to end: a JavaScript object handed to WebKit
// would be converted key by key and lose the order of keys and repeated keys,
// which the command readers check.
//
// This header holds the pure parts (parsing, reply and script texts, the
// capability list, the navigation rules) so they can be tested without a
// window. Threading: pure functions and immutable values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "velmoran/base/json.h"
#include "velmoran/base/result.h"

namespace velmoran::app::shell {

// --- Fixed texts the shell answers with (plain strings, not AppError) -------

// A name that is neither a command nor a plugin command; the name fills "{}".
inline constexpr std::string_view kCommandNotFound = "Command {} not found";
// A plugin command the application's capability does not list.
inline constexpr std::string_view kCommandNotAllowedByAcl = "Command {} not allowed by ACL";
// A command that needs the application state before setup has published it:
// the parameter name ("state") and the command name.
inline constexpr std::string_view kStateNotManaged =
    "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
    "this command";
// An argument that is missing or does not fit: the key, the command, the reason.
inline constexpr std::string_view kInvalidArgs = "invalid args `{}` for command `{}`: {}";
// The reason inside kInvalidArgs for a required key that is absent.
inline constexpr std::string_view kMissingRequiredKey = "command {} missing required key {}";
// The message text is not a call: the JSON reader's or the shape's reason.
inline constexpr std::string_view kMalformedMessage = "malformed IPC message: {}";
// The arguments of a call are not a JSON object: the command, what was found.
inline constexpr std::string_view kArgsNotObject =
    "invalid args for command `{}`: expected a JSON object, found {}";
// A call from a page that is not the application's own (the page's address).
inline constexpr std::string_view kForeignPage =
    "IPC call refused: the page {} is not the application's";
// A command whose handler let go of the call without answering it.
inline constexpr std::string_view kCommandDropped = "Command {} ended without an answer";
// The prefix of the line written when the setup step fails; the error follows.
inline constexpr std::string_view kFailedToSetupApp = "Failed to setup app: ";

// --- Command calls ------------------------------------------------------------

// The scheme and host the front end is served from.
inline constexpr std::string_view kAppScheme = "velmoran";
inline constexpr std::string_view kAppOrigin = "velmoran://localhost";
inline constexpr std::string_view kAppEntryUrl = "velmoran://localhost/index.html";

struct PageMessage {
  std::string command;
  // An object, parsed keeping repeated keys (json::parse_keeping_duplicates)
  // so that the command's record reader can refuse them. {} when the call
  // carried no "args".
  json::Json args;
};

// Reads one message text. Errors (the text to answer with): kMalformedMessage
// with the JSON reader's message, or "expected a JSON object" / "missing
// field `cmd`" / "duplicate field `cmd`" / the type error of "cmd";
// kArgsNotObject when "args" is present and not an object. Keys other than
// "cmd" and "args" are ignored.
Result<PageMessage, std::string> parse_page_message(std::string_view text);

// The reply texts the runtime turns into a resolved or rejected promise.
std::string ok_reply(const json::Json& value);
std::string error_reply(const json::Json& error);  // an AppError object
std::string error_reply_text(std::string_view message);

// "plugin:<plugin>|<command>" split into its two names; nullopt for any other
// name (no "plugin:" prefix, no '|', or an empty part).
struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
};
std::optional<PluginCommand> split_plugin_command(std::string_view name);

// Which plugin commands the page may call. Application commands are not in
// it: the page may call every one of them.
class Capability {
 public:
  void allow(std::string_view plugin, std::initializer_list<std::string_view> commands);
  bool allows(std::string_view plugin, std::string_view command) const;

 private:
  std::set<std::string, std::less<>> allowed_;  // "plugin|command"
};

// The application's capability: the window's show, unminimize and set_focus
// and its read-only state, application information, events, and the dialog,
// notification, opener, process and updater commands the front end uses.
Capability application_capability();

// --- Events -----------------------------------------------------------------

// One emitted event as it waits for delivery.
struct QueuedEvent {
  std::string name;
  std::uint64_t id = 0;      // increasing in emission order, from 1
  std::string payload_json;  // compact JSON text
};

// The runtime's delivery function the shell calls with each batch.
inline constexpr std::string_view kDeliverFunction = "window.__VELMORAN_DELIVER__";

// The scripts that hand `events` to the page, in order: each a call of
// kDeliverFunction with a JSON array of [name, id, payload] triples, cut so
// that no script exceeds about `max_script_bytes` (one event never splits).
std::vector<std::string> delivery_scripts(std::span<const QueuedEvent> events,
                                          std::size_t max_script_bytes = 4u << 20);

// Event names are what the page can listen to: non-empty, ASCII letters,
// digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);
// The refusal of an event name that is not valid.
inline constexpr std::string_view kInvalidEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// --- Navigation -------------------------------------------------------------

// What becomes of a navigation the page (or a user's click) starts.
enum class NavigationVerdict : std::uint8_t {
  Allow,        // stays inside the application's own pages
  OpenOutside,  // a link the opener hands to the desktop's default program
  Refuse,       // neither: nothing happens
};

// The URL schemes the opener hands to the desktop: http, https, mailto, tel.
bool is_openable_url(std::string_view url);

// Pages stay on kAppOrigin. A person's click on an openable URL opens it
// outside; every other URL (file:, data:, about:, javascript:, another scheme
// or host, a navigation a script started) is refused, so no foreign page ever
// reaches the bridge. WebKit does not say which frame a navigation targets,
// so frames are held to the same rule.
NavigationVerdict decide_navigation(std::string_view url, bool user_gesture);

// True when `url` is a page of the application (scheme and host exactly).
bool is_app_url(std::string_view url);

}  // namespace velmoran::app::shell
