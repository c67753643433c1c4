/*
 * Looks up, adds and removes agent connections in a registry keyed by connection id, under a
 * reader-writer lock. When the lock cannot be taken (read or write gives no value), lookups and
 * removals answer null and registration does nothing.
 */
#include "velmoran/app/connection/agent_connection.h"

#include <utility>

namespace velmoran::app {

std::shared_ptr<AgentConnection> get_connection(const RwLock<ConnectionRegistry>& registry,
                                                const std::string& id) {
  auto connections = registry.read();
  if (!connections.has_value()) return nullptr;
  auto found = (*connections)->find(id);
  return found == (*connections)->end() ? nullptr : found->second;
}

void register_connection(RwLock<ConnectionRegistry>& registry,
                         std::shared_ptr<AgentConnection> connection) {
  std::string id = connection->id();
  // Declared before the write guard, so it is destroyed after the guard and the lock is already
  // free when the old connection goes.
  std::shared_ptr<AgentConnection> replaced;
  auto connections = registry.write();
  if (!connections.has_value()) return;
  auto& slot = (**connections)[std::move(id)];
  // The replaced connection is released after the lock: its teardown may
  // join threads.
  replaced = std::exchange(slot, std::move(connection));
}

std::shared_ptr<AgentConnection> unregister_connection(RwLock<ConnectionRegistry>& registry,
                                                       const std::string& id) {
  auto connections = registry.write();
  if (!connections.has_value()) return nullptr;
  const auto found = (**connections).find(id);
  if (found == (**connections).end()) return nullptr;
  // The connection is moved out and returned, so it outlives the write guard and the caller
  // decides when it is destroyed.
  std::shared_ptr<AgentConnection> removed = std::move(found->second);
  (**connections).erase(found);
  return removed;
}

}  // namespace velmoran::app
