// The fixed texts of the agent settings tabs that depend on values, and the
// mapping of a project's shell setting to its select.

export const NAME_REQUIRED = 'Give the agent a name.'
export const SHARED_MEMORY_STATS_FAILED = 'Failed to read shared memory stats:'
export const SETUP_AGAIN_FAILED = 'Failed to run the setup again:'
export const NO_API_KEY = ' · no API key'
export const ACTIVE_AGENT_SWITCH = "You'll be switched to the default agent first."

export function unknownProviderLine(name: string): string {
  return `${name} isn't one of the providers. Add it in Settings → Providers or pick another here.`
}

export function sharedMemoryText(notes: number): string {
  return (
    'Agents with shared memory on keep their own memory and also share one: whatever one of them saves there, ' +
    'the others can find. Shared memory works with any model and holds ' +
    `${notes} ${notes === 1 ? 'note' : 'notes'}. Remote servers keep their own memory.`
  )
}

export function deleteTitle(name: string): string {
  return `Delete ${name}?`
}

export function projectsIntro(agentName: string | null): string {
  return (
    `Folders ${agentName ?? 'this agent'} works in, each with its own chats. Its config, skills and memory are ` +
    'shared across them. Removing a project only takes it off this list: the folder is never touched.'
  )
}

export const SHELL_ON_FOR_AGENT =
  'Shell commands are on for this agent, so it can run any command inside these folders unless a project turns them off.'

/** The shell select's choices: follow the agent, or on or off for this project only. */
export type ShellChoice = 'agent' | 'on' | 'off'

export function shellChoice(allowShell: boolean | null): ShellChoice {
  if (allowShell === null) return 'agent'
  return allowShell ? 'on' : 'off'
}

export function shellSetting(choice: ShellChoice): boolean | null {
  if (choice === 'agent') return null
  return choice === 'on'
}

export function shellOptions(agentAllowsShell: boolean): { value: ShellChoice; label: string }[] {
  return [
    { value: 'agent', label: `Shell: agent (${agentAllowsShell ? 'on' : 'off'})` },
    { value: 'on', label: 'Shell: on' },
    { value: 'off', label: 'Shell: off' },
  ]
}

/** A project's warning lines as the Projects tab words them. */
export function projectTabWarnings(project: { isHomeDir: boolean; alsoUsedBy: readonly { name: string }[] }): string[] {
  const lines: string[] = []
  if (project.isHomeDir) lines.push('Your home folder: the agent can read and change everything in it.')
  if (project.alsoUsedBy.length > 0) {
    const names = project.alsoUsedBy.map((agent) => agent.name).join(', ')
    lines.push(`Also used by ${names}: they could edit the same files at the same time.`)
  }
  return lines
}
