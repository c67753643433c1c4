// The sessions store. A stub until the chat subsystem fills it in.

import { readonly, ref } from 'vue'

/** The connection of the selected session; null while none is selected. */
const activeConnectionForSession = ref<string | null>(null)

/**
 * Start-up, stage three: lists the sessions of the current connection and
 * installs the stream and session listeners once. Stub: does nothing.
 */
async function initSessions(): Promise<void> {}

export function useSessions() {
  return {
    activeConnectionForSession: readonly(activeConnectionForSession),
    initSessions,
  }
}
