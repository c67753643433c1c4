// Which connection the chat talks to when nothing more specific is chosen.

/** The default connection id while no agent has loaded or none is active. */
export const LOCAL_DEFAULT_CONNECTION_ID = 'local:default'

/** The default connection: the active agent's own embedded connection. */
export function defaultConnectionId(activeProfile: { embeddedConnectionId: string } | null): string {
  return activeProfile?.embeddedConnectionId ?? LOCAL_DEFAULT_CONNECTION_ID
}

/**
 * The chat's current connection: the active remote server's when one is
 * active, else the connection of the active agent's active project, else the
 * default connection.
 */
export function currentConnectionId(selection: {
  activeServer: { connectionId: string } | null
  activeProject: { connectionId: string } | null
  activeProfile: { embeddedConnectionId: string } | null
}): string {
  if (selection.activeServer !== null) return selection.activeServer.connectionId
  if (selection.activeProject !== null) return selection.activeProject.connectionId
  return defaultConnectionId(selection.activeProfile)
}
