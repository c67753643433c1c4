/*
 * Decides whether a tool call may run. PermissionPolicy first checks the always-allowed tool
 * names, then the decisions remembered under a key, and only then asks the handler, storing
 * answers that say "always". permission_key builds the key from the tool name alone, unless the
 * tool's traits ask for approval per call. In that case the key also holds the arguments as
 * canonical JSON, so argument objects that differ only in member order share one decision.
 * RememberedDecisions is a mutex-guarded map held through shared_ptr, so concurrent requests can
 * look up and store in it.
 */
#include "velmoran/core/permission.h"

#include <algorithm>
#include <cassert>
#include <utility>
#include <vector>

#include "velmoran/tools/fixed_text.h"

namespace velmoran::core {

std::optional<PermissionDecision> RememberedDecisions::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto found = decisions_.find(key);
  if (found == decisions_.end()) return std::nullopt;
  return found->second;
}

// insert_or_assign lets a later answer for the same key replace an earlier one.
void RememberedDecisions::remember(std::string key, PermissionDecision decision) {
  std::lock_guard lock(mutex_);
  decisions_.insert_or_assign(std::move(key), decision);
}

std::size_t RememberedDecisions::size() const {
  std::lock_guard lock(mutex_);
  return decisions_.size();
}

namespace {

// Rebuilds objects with members sorted by key bytes, recursing into arrays and objects; arrays
// keep their order. For example, {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
json::Json canonical_value(const json::Json& value) {
  if (value.is_object()) {
    const auto& object = value.get_ref<const json::Json::object_t&>();
    std::vector<const json::Json::object_t::value_type*> members;
    members.reserve(object.size());
    for (const auto& pair : object)
      members.push_back(&pair);
    // std::string's < compares bytes as unsigned values, a prefix first.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    json::Json sorted = json::Json::object();
    for (const auto* member : members)
      sorted[member->first] = canonical_value(member->second);
    return sorted;
  }
  if (value.is_array()) {
    json::Json elements = json::Json::array();
    for (const json::Json& element : value)
      elements.push_back(canonical_value(element));
    return elements;
  }
  return value;
}

}  // namespace

std::string canonical_json(const json::Json& value) {
  return json::to_compact(canonical_value(value));
}

std::string permission_key(std::string_view name, std::string_view arguments,
                           const tools::ToolTraits& traits) {
  // Without per-call approval, one decision covers every call of the tool, whatever its arguments.
  if (!traits.per_call_approval) return std::string(name);
  Result<json::Json> parsed = json::parse(arguments);
  // Unparsable arguments still get a key, built from the name and the raw text, so only identical
  // raw text shares that decision.
  if (!parsed) return tools::fill_placeholders(kUnparsedKeyText, {name, arguments});
  std::string key(name);
  key += ':';
  key += canonical_json(*parsed);
  return key;
}

PermissionPolicy::PermissionPolicy(std::shared_ptr<PermissionHandler> handler,
                                   std::shared_ptr<RememberedDecisions> remembered,
                                   std::shared_ptr<const AlwaysAllowedTools> always_allowed,
                                   std::shared_ptr<const tools::ToolExecutor> tools)
    : handler_(std::move(handler)),
      remembered_(std::move(remembered)),
      always_allowed_(std::move(always_allowed)),
      tools_(std::move(tools)) {
  assert(handler_ && remembered_ && always_allowed_ && tools_);
}

PermissionDecision PermissionPolicy::request_permission(const PermissionRequest& request,
                                                        const CancellationToken& cancel) {
  // Skips both lookup and handler, and since AllowOnce is returned nothing is remembered.
  if (always_allowed_->contains(request.name)) return PermissionDecision::AllowOnce;

  std::string key = permission_key(request.name, request.arguments, tools_->traits(request.name));
  if (auto remembered = remembered_->find(key)) return *remembered;

  // No lock is held here: the user may take as long as they like, and other
  // calls of the same reply must be able to look up and store meanwhile.
  const PermissionDecision decision = handler_->request_permission(request, cancel);
  // Only answers that say "always" are stored; a once answer makes the next identical call ask the
  // handler again.
  if (decision == PermissionDecision::AllowAlways || decision == PermissionDecision::RejectAlways) {
    remembered_->remember(std::move(key), decision);
  }
  return decision;
}

}  // namespace velmoran::core
