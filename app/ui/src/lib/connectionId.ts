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

/** A connection id taken apart: an agent's (and maybe a project's) or a server's. */
export type ParsedConnectionId =
  | { kind: 'local'; profileId: string; projectId: string | null }
  | { kind: 'remote'; serverId: string }

const LOCAL_PREFIX = 'local:'
const REMOTE_PREFIX = 'remote:'

/**
 * "local:<agent>" and "local:<agent>/<project>" (the project is everything
 * after the first "/"), or "remote:<server>"; null for anything else.
 */
export function parseConnectionId(id: string): ParsedConnectionId | null {
  if (id.startsWith(LOCAL_PREFIX)) {
    const rest = id.slice(LOCAL_PREFIX.length)
    const slash = rest.indexOf('/')
    if (slash < 0) return { kind: 'local', profileId: rest, projectId: null }
    return { kind: 'local', profileId: rest.slice(0, slash), projectId: rest.slice(slash + 1) }
  }
  if (id.startsWith(REMOTE_PREFIX)) return { kind: 'remote', serverId: id.slice(REMOTE_PREFIX.length) }
  return null
}

/** True for a local connection id of that agent (its own or one of its projects'). */
export function isConnectionOfProfile(connectionId: string, profileId: string): boolean {
  const parsed = parseConnectionId(connectionId)
  return parsed?.kind === 'local' && parsed.profileId === profileId
}

/** Equal ids, or a local first id and a second id of the same agent. */
export function sameAgentConnection(first: string, second: string): boolean {
  if (first === second) return true
  const parsed = parseConnectionId(first)
  return parsed?.kind === 'local' && isConnectionOfProfile(second, parsed.profileId)
}
