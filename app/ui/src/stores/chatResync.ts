// After a settings change restarted an agent, the chat catches up: the
// pickers' catalogue and skills, and the active agent's sessions (the
// selected one re-activated on the restarted connection).

import { refreshAgentConfig } from './agentConfig'
import { refreshProfileSessions } from './sessions'

/** Both refreshes together; rejects when either does. */
export async function resyncChat(): Promise<void> {
  await Promise.all([refreshAgentConfig(), refreshProfileSessions()])
}
