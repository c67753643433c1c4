// The agent information behind the chat's pickers (models, skills, default
// skills). A stub until the settings subsystem fills it in.

/**
 * Start-up, stage three: loads the models and skills of the current
 * connection, then the default skills, and reloads them when the current
 * session's connection changes. Stub: does nothing.
 */
async function initAgentInfo(): Promise<void> {}

export function useAgentConfig() {
  return { initAgentInfo }
}
