// The live-connections store. A stub until the connections subsystem fills it in.

/**
 * Start-up: lists the live connections, then relists on "project:stopped" and
 * "embedded:ready". Stub: does nothing.
 */
async function initConnections(): Promise<void> {}

export function useConnections() {
  return { initConnections }
}
