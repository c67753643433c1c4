// What the sidebar and the agent settings do with a project beyond the
// projects store: show its folder, move it, take it off the list after
// asking, and the warnings it carries.

import { commands, type ProjectDto } from '../bindings'
import { forgetConnectionSessions } from '../stores/sessions'
import { useProjects } from '../stores/projects'
import { invokePlugin } from './ipc'

export const HOME_FOLDER_WARNING = 'This is your home folder: the agent can read and change everything in it.'
export const SHELL_ON_WARNING = 'Shell commands are on for this agent: it can run any command in this folder.'
export const REMOVE_BUTTON = 'Remove'
export const CANCEL_BUTTON = 'Cancel'

export function alsoUsedByWarning(names: readonly string[]): string {
  return `Also used by ${names.join(', ')}: they could edit the same files at the same time.`
}

export function removeProjectTitle(name: string): string {
  return `Remove “${name}” from the list?`
}

export function removeProjectText(path: string): string {
  return `The folder ${path} and the chats started in it stay on disk. Adding the folder again brings the chats back.`
}

/** The warning lines of a project, in the order they are shown. */
export function projectWarnings(project: Pick<ProjectDto, 'isHomeDir' | 'alsoUsedBy'>): string[] {
  const lines: string[] = []
  if (project.isHomeDir) lines.push(HOME_FOLDER_WARNING)
  if (project.alsoUsedBy.length > 0) lines.push(alsoUsedByWarning(project.alsoUsedBy.map((agent) => agent.name)))
  return lines
}

/**
 * Shows the project's folder in the file manager; for null (General) the
 * active agent's own workspace. Rejects with the failure of finding or
 * showing the folder.
 */
export async function revealProject(project: ProjectDto | null): Promise<void> {
  const path = project?.path ?? (await commands.getConnectionWorkDir(useProjects().connectionIdFor(null)))
  await invokePlugin<null>('opener', 'reveal_item_in_dir', { path })
}

/**
 * Lets the user pick a new folder for the project; answers the moved project,
 * or null when the picker was cancelled. The chats listed under the old
 * folder are forgotten. Rejects with the command's error.
 */
export async function relocateProjectFolder(project: ProjectDto): Promise<ProjectDto | null> {
  const moved = await useProjects().pickAndRelocateProject(project)
  if (moved !== null) forgetConnectionSessions(project.connectionId)
  return moved
}

/**
 * Asks in a native message box whether to take the project off the list
 * (its folder and chats stay on disk); answers whether it was removed.
 * Rejects with the failure of asking or removing.
 */
export async function confirmRemoveProject(project: ProjectDto): Promise<boolean> {
  // The shell answers "Ok" for the first button, whatever its label.
  const answer = await invokePlugin<string>('dialog', 'message', {
    title: removeProjectTitle(project.name),
    message: removeProjectText(project.path),
    kind: 'warning',
    buttons: 'OkCancel',
    okLabel: REMOVE_BUTTON,
    cancelLabel: CANCEL_BUTTON,
  })
  if (answer !== 'Ok') return false
  await useProjects().removeProject(project)
  forgetConnectionSessions(project.connectionId)
  return true
}

/**
 * The lines shown after a project was added: the shell warning first when
 * the active agent may run shell commands (a failed read counts as not),
 * then the project's own warnings.
 */
export async function addedProjectLines(project: ProjectDto): Promise<string[]> {
  let allowShell = false
  try {
    allowShell = (await commands.readConfigStructured(null)).allowShell
  } catch {
    allowShell = false
  }
  return [...(allowShell ? [SHELL_ON_WARNING] : []), ...projectWarnings(project)]
}
