// The remote-servers store. A stub until the servers subsystem fills it in.

import { readonly, ref } from 'vue'

/** The fields of a server record the root relies on. */
export interface ServerSummary {
  id: string
  connectionId: string
}

const activeServer = ref<ServerSummary | null>(null)

/**
 * Start-up, stage two: lists the servers, connects all of them at once and
 * waits only for the active one. Stub: does nothing.
 */
async function connectServersAtStartup(): Promise<void> {}

export function useServers() {
  return {
    activeServer: readonly(activeServer),
    connectServersAtStartup,
  }
}
