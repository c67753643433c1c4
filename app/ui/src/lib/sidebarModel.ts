// The sidebar's decisions that do not need the page: which chat groups it
// shows and in what order, which connections are busy, which chats a group
// lists, and the checks of the names typed into its dialogs.

import { sameAgentConnection } from './connectionId'

export const GENERAL_GROUP_NAME = 'General'
export const AGENT_NAME_REQUIRED = 'Give the agent a name.'
export const PROJECT_NAME_REQUIRED = 'Give the project a name.'

/** The fields of a project the grouping reads. */
export interface GroupedProject {
  name: string
  connectionId: string
  createdAt: number
  lastOpenedAt: number | null
}

export interface SidebarGroup<P> {
  connectionId: string
  /** Null for the agent's own workspace ("General") and for a server. */
  project: P | null
  name: string
}

/**
 * Projects newest first by their last opening, or their creation for one
 * never opened (both Unix seconds); equal keys keep the listed order.
 */
export function orderProjects<P extends GroupedProject>(projects: readonly P[]): P[] {
  const key = (project: P) => project.lastOpenedAt ?? project.createdAt
  // Array.prototype.sort is stable, so ties keep their listed order.
  return [...projects].sort((a, b) => key(b) - key(a))
}

/**
 * The chat groups: the selected server's alone, else the agent's own
 * workspace followed by its projects in `orderProjects` order.
 */
export function sidebarGroups<P extends GroupedProject>(selection: {
  server: { connectionId: string; name: string } | null
  generalConnectionId: string
  projects: readonly P[]
}): SidebarGroup<P>[] {
  if (selection.server !== null) {
    return [{ connectionId: selection.server.connectionId, project: null, name: selection.server.name }]
  }
  return [
    { connectionId: selection.generalConnectionId, project: null, name: GENERAL_GROUP_NAME },
    ...orderProjects(selection.projects).map((project) => ({
      connectionId: project.connectionId,
      project,
      name: project.name,
    })),
  ]
}

/** Groups get headers (and can collapse) only for an agent that has projects. */
export function isGroupedMode(serverSelected: boolean, projectCount: number): boolean {
  return !serverSelected && projectCount > 0
}

export type Activity = 'streaming' | 'waiting'

/**
 * What each connection is doing: "streaming" where a chat streams, "waiting"
 * where a permission request is pending (which wins over streaming).
 */
export function activityByConnection(
  streamingConnections: Iterable<string>,
  waitingConnections: Iterable<string>,
): Map<string, Activity> {
  const activity = new Map<string, Activity>()
  for (const id of streamingConnections) activity.set(id, 'streaming')
  for (const id of waitingConnections) activity.set(id, 'waiting')
  return activity
}

/** An agent's activity over all its connections: waiting if any waits, else streaming if any streams. */
export function combinedActivity(
  activity: ReadonlyMap<string, Activity>,
  belongs: (connectionId: string) => boolean,
): Activity | null {
  let combined: Activity | null = null
  for (const [connectionId, state] of activity) {
    if (!belongs(connectionId)) continue
    if (state === 'waiting') return 'waiting'
    combined = 'streaming'
  }
  return combined
}

/** The fields of a chat the rows read. */
export interface RowSession {
  id: string
  connectionId: string
  updatedAt: Date
  draft?: true
}

/** A group's chats: its connection's, without drafts, most recently updated first. */
export function sessionRows<S extends RowSession>(sessions: readonly S[], connectionId: string): S[] {
  return sessions
    .filter((session) => session.connectionId === connectionId && session.draft !== true)
    .sort((a, b) => b.updatedAt.getTime() - a.updatedAt.getTime())
}

/**
 * The model a new chat on `target` starts with: the chat's selected model
 * when the chat's connection belongs to the same agent, else the agent's
 * default (null). Another agent's or server's model may not exist there.
 */
export function modelForNewSession(
  chatConnectionId: string,
  target: string,
  selectedModel: string | null,
): string | null {
  return sameAgentConnection(chatConnectionId, target) ? selectedModel : null
}

/** The trimmed name, or the error to show for a blank one. */
export function checkedName(name: string, blankError: string): { name: string } | { error: string } {
  const trimmed = name.trim()
  return trimmed === '' ? { error: blankError } : { name: trimmed }
}
