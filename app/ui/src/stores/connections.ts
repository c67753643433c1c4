// The back end's live connections, and the work folder of each connection the
// user looks at (or why it could not be found).
//
// One instance for the whole page. The list is replaced by every
// `list_connections` answer, never patched; after "embedded:ready" and
// "project:stopped" it is listed again. Work folders are kept per connection
// id in one of four states: unknown (no entry, no request), fetching (a
// request running, no entry), known (`workDirs`) or failed (`workDirErrors`);
// entries of connections that stopped stay until a later fetch replaces them.

import { readonly, ref } from 'vue'
import { commands, events, type ConnectionDescriptor } from '../bindings'
import { errorMessage } from '../lib/ipc'

const connections = ref<ConnectionDescriptor[]>([])
const workDirs = ref<Record<string, string>>({})
const workDirErrors = ref<Record<string, string>>({})

// Every work-folder request gets the next number; per id, only the answer of
// the newest request still running is kept, so a refresh started during an
// older request wins whichever answer arrives first.
let requestCounter = 0
const newestRequest = new Map<string, number>()

function isLive(connectionId: string): boolean {
  return connections.value.some((connection) => connection.id === connectionId)
}

/** Lists the live connections again; never rejects (failures go to the console). */
async function refreshConnections(): Promise<void> {
  const known = new Set(connections.value.map((connection) => connection.id))
  let listed: ConnectionDescriptor[]
  try {
    listed = await commands.listConnections()
  } catch (error) {
    console.error('Failed to list connections:', error)
    return
  }
  connections.value = listed
  // A server that just came online: fetch its folder once, when first listed.
  for (const connection of listed) {
    if (connection.kind !== 'remote_ws' || known.has(connection.id)) continue
    refreshWorkDir(connection.id).catch((error: unknown) =>
      console.error('Failed to load work dir for server:', connection.id, error),
    )
  }
}

async function fetchWorkDir(connectionId: string): Promise<void> {
  const request = ++requestCounter
  newestRequest.set(connectionId, request)
  let folder: string | null = null
  let failure = ''
  try {
    folder = await commands.getConnectionWorkDir(connectionId)
  } catch (error) {
    failure = errorMessage(error)
  }
  // A newer request for this id was started meanwhile: its answer counts.
  if (newestRequest.get(connectionId) !== request) return
  newestRequest.delete(connectionId)
  if (folder !== null) {
    workDirs.value[connectionId] = folder
    delete workDirErrors.value[connectionId]
  } else {
    workDirErrors.value[connectionId] = failure
    delete workDirs.value[connectionId]
  }
}

/** Fetches the connection's work folder unless it is known, failed or being fetched. */
async function loadWorkDir(connectionId: string): Promise<void> {
  if (connectionId in workDirs.value || connectionId in workDirErrors.value) return
  if (newestRequest.has(connectionId)) return
  await fetchWorkDir(connectionId)
}

/** Forgets what is known of the connection's work folder and fetches it anew. */
async function refreshWorkDir(connectionId: string): Promise<void> {
  delete workDirs.value[connectionId]
  delete workDirErrors.value[connectionId]
  await fetchWorkDir(connectionId)
}

/**
 * Start-up: lists the connections while the "project:stopped" listener is
 * installed, then installs the "embedded:ready" listener. Rejects only when a
 * listener cannot be installed; the listeners stay for the page's life.
 */
export async function initConnections(): Promise<void> {
  await Promise.all([
    refreshConnections(),
    events.projectStopped.listen(() => {
      // The stopped connection's work folder stays: a later start refreshes it.
      refreshConnections().catch((error: unknown) =>
        console.error('Failed to refresh connections after a project stopped:', error),
      )
    }),
  ])
  await events.embeddedReady.listen((event) => {
    refreshConnections().catch((error: unknown) =>
      console.error('Failed to refresh connections after embedded connection became ready:', error),
    )
    refreshWorkDir(event.payload.connectionId).catch((error: unknown) =>
      console.error('Failed to load work dir after embedded connection became ready:', error),
    )
  })
}

export function useConnections() {
  return {
    connections: readonly(connections),
    isLive,
    refreshConnections,
    workDirs: readonly(workDirs),
    workDirErrors: readonly(workDirErrors),
    loadWorkDir,
    refreshWorkDir,
  }
}
