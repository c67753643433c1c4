// The remote servers: the list, which one is being dialed, the last failed
// dial of each, and the connection of the current selection. One instance per
// page. A server's status is derived: online while the live connections list
// its connection, connecting while a dial runs, offline otherwise.

import { computed, readonly, ref } from 'vue'
import { commands, type ServerDto, type ToolSummaryDto } from '../bindings'
import { currentConnectionId as selectionConnectionId } from '../lib/connectionId'
import { errorMessage } from '../lib/ipc'
import { useConnections } from './connections'
import { useProfiles } from './profiles'
import { useProjects } from './projects'

export const SERVERS_LOAD_FAILED = 'Failed to list servers:'

const servers = ref<ServerDto[]>([])
const serverErrors = ref<Record<string, string>>({})
const connecting = ref<Set<string>>(new Set())

const activeServer = computed(() => servers.value.find((server) => server.isActive) ?? null)

const connections = useConnections()
const profiles = useProfiles()
const projects = useProjects()

/**
 * The connection new chats, the pickers and the navigation talk to: the
 * selected server's, else the active agent's active project's, else the
 * agent's own; "local:default" before the agents have loaded.
 */
export const currentConnectionId = computed(() =>
  selectionConnectionId({
    activeServer: activeServer.value,
    activeProject: projects.activeProject.value,
    activeProfile: profiles.activeProfile.value,
  }),
)

function isOnline(server: Pick<ServerDto, 'connectionId'>): boolean {
  return connections.isLive(server.connectionId)
}

function isConnecting(id: string): boolean {
  return connecting.value.has(id)
}

function setConnecting(id: string, on: boolean): void {
  const next = new Set(connecting.value)
  if (on) next.add(id)
  else next.delete(id)
  connecting.value = next
}

export function serverForConnection(connectionId: string): ServerDto | null {
  return servers.value.find((server) => server.connectionId === connectionId) ?? null
}

/** Lists the servers again; a failure is logged and the old list stays. Never rejects. */
export async function refreshServers(): Promise<void> {
  try {
    servers.value = await commands.listServers()
  } catch (error) {
    console.error(SERVERS_LOAD_FAILED, error)
  }
}

/** Dials the server; answers whether it connected. A failure is kept in `serverErrors`, never thrown. */
export async function connectServer(id: string): Promise<boolean> {
  setConnecting(id, true)
  try {
    await commands.connectServer(id)
    delete serverErrors.value[id]
    await connections.refreshConnections()
    return true
  } catch (error) {
    serverErrors.value[id] = errorMessage(error)
    // A failed redial drops the server's old connection in the back end.
    await connections.refreshConnections().catch(() => {})
    return false
  } finally {
    setConnecting(id, false)
  }
}

/** Start-up: lists the servers, dials all at once and waits only for the selected one. */
export async function connectAllServers(): Promise<void> {
  await refreshServers()
  const dials = servers.value.map((server) => ({ id: server.id, dial: connectServer(server.id) }))
  const selected = activeServer.value
  if (selected === null) return
  await dials.find((entry) => entry.id === selected.id)?.dial
}

async function refreshServersAndConnections(): Promise<void> {
  await Promise.all([refreshServers(), connections.refreshConnections()])
}

async function addServer(name: string, url: string, token: string | null): Promise<ServerDto> {
  const added = await commands.addServer(name, url, token)
  await refreshServersAndConnections()
  return added
}

async function updateServer(id: string, name: string, url: string, token: string | null): Promise<void> {
  await commands.updateServer(id, name, url, token)
  await refreshServersAndConnections()
  // The back end leaves an edited server disconnected.
  await connectServer(id)
}

async function removeServer(id: string): Promise<void> {
  await commands.removeServer(id)
  delete serverErrors.value[id]
  await refreshServersAndConnections()
}

async function disconnectServer(id: string): Promise<void> {
  await commands.disconnectServer(id)
  await connections.refreshConnections()
}

/** The tools of a server's agent, for its settings pane. Failures propagate. */
async function listServerTools(connectionId: string): Promise<ToolSummaryDto[]> {
  return await commands.listAvailableTools(connectionId)
}

export function useServers() {
  return {
    servers: readonly(servers),
    activeServer,
    serverErrors: readonly(serverErrors),
    isOnline,
    isConnecting,
    addServer,
    updateServer,
    removeServer,
    connectServer,
    disconnectServer,
    listServerTools,
  }
}
