// The projects of the active agent, which project each agent last worked in,
// and which sidebar groups are collapsed. One instance per page; the last two
// survive restarts in local storage.

import { computed, readonly, ref } from 'vue'
import { commands, events, type ProjectDto } from '../bindings'
import { parseConnectionId } from '../lib/connectionId'
import { invokePlugin } from '../lib/ipc'
import { useConnections } from './connections'
import { useProfiles } from './profiles'

export const ACTIVE_PROJECTS_KEY = 'velmoran-studio.activeProjects'
export const COLLAPSED_PROJECTS_KEY = 'velmoran-studio.sidebar.collapsedProjects'
export const PROJECTS_LOAD_FAILED = 'Failed to list projects:'
export const PROJECT_OPEN_FAILED = 'Failed to open project:'
export const CHOOSE_PROJECT_FOLDER = 'Choose a project folder'

/** The title of the folder picker that moves a project elsewhere. */
export function relocateTitle(name: string): string {
  return `Choose a folder for ${name}`
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

function readStored(key: string, fallback: string): unknown {
  try {
    return JSON.parse(storage()?.getItem(key) ?? fallback)
  } catch {
    return undefined
  }
}

function writeStored(key: string, value: unknown): void {
  try {
    storage()?.setItem(key, JSON.stringify(value))
  } catch {
    // A refused write only loses the choice at the next start.
  }
}

function readActiveProjectIds(): Record<string, string | null> {
  const stored = readStored(ACTIVE_PROJECTS_KEY, '{}')
  if (typeof stored !== 'object' || stored === null || Array.isArray(stored)) return {}
  const ids: Record<string, string | null> = {}
  for (const [agent, project] of Object.entries(stored)) {
    if (typeof project === 'string' || project === null) ids[agent] = project
  }
  return ids
}

function readCollapsedGroups(): Set<string> {
  const stored = readStored(COLLAPSED_PROJECTS_KEY, '[]')
  if (!Array.isArray(stored)) return new Set()
  return new Set(stored.filter((id): id is string => typeof id === 'string'))
}

const profilesStore = useProfiles()
const projects = ref<ProjectDto[]>([])
const activeProjectIds = ref<Record<string, string | null>>(readActiveProjectIds())
const collapsedGroups = ref<Set<string>>(readCollapsedGroups())

function recordActiveProject(profileId: string, projectId: string | null): void {
  activeProjectIds.value = { ...activeProjectIds.value, [profileId]: projectId }
  writeStored(ACTIVE_PROJECTS_KEY, activeProjectIds.value)
}

const activeProject = computed<ProjectDto | null>(() => {
  const profile = profilesStore.activeProfile.value
  if (profile === null) return null
  const projectId = activeProjectIds.value[profile.id]
  if (projectId === undefined || projectId === null) return null
  return projects.value.find((project) => project.id === projectId) ?? null
})

const activeProjectConnectionId = computed(
  () => activeProject.value?.connectionId ?? profilesStore.embeddedConnectionId.value,
)

function isCollapsed(connectionId: string): boolean {
  return collapsedGroups.value.has(connectionId)
}

function setCollapsed(connectionId: string, collapsed: boolean): void {
  if (collapsed === collapsedGroups.value.has(connectionId)) return
  const next = new Set(collapsedGroups.value)
  if (collapsed) next.add(connectionId)
  else next.delete(connectionId)
  collapsedGroups.value = next
  writeStored(COLLAPSED_PROJECTS_KEY, [...next])
}

/** Lists the active agent's projects; a failure is logged. Never rejects. */
export async function refreshProjects(): Promise<void> {
  const profileId = profilesStore.activeProfile.value?.id
  if (profileId === undefined) {
    projects.value = []
    return
  }
  let listed: ProjectDto[]
  try {
    listed = await commands.listProjects(profileId)
  } catch (error) {
    console.error(PROJECTS_LOAD_FAILED, error)
    return
  }
  // The answer belongs to an agent that is no longer the active one.
  if (profilesStore.activeProfile.value?.id !== profileId) return
  projects.value = listed
  const recorded = activeProjectIds.value[profileId]
  if (recorded === undefined) {
    recordActiveProject(profileId, listed[0]?.id ?? null)
  } else if (recorded !== null && !listed.some((project) => project.id === recorded)) {
    recordActiveProject(profileId, null)
  }
}

function setOpen(connectionId: string, isOpen: boolean): void {
  const project = projects.value.find((entry) => entry.connectionId === connectionId)
  if (project !== undefined) project.isOpen = isOpen
}

/** Starts the project's agent if needed; answers its connection id. Rejects with the command's error. */
async function openProject(project: ProjectDto): Promise<string> {
  const connectionId = await commands.openProject(project.id)
  const entry = projects.value.find((candidate) => candidate.id === project.id)
  if (entry !== undefined) entry.isOpen = true
  return connectionId
}

/** Opens every project neither open, missing nor collapsed, all at once. Never rejects. */
export async function openIdleProjects(): Promise<void> {
  const idle = projects.value.filter(
    (project) => !project.isOpen && !project.folderMissing && !isCollapsed(project.connectionId),
  )
  await Promise.all(
    idle.map((project) =>
      openProject(project).catch((error: unknown) => {
        console.error(PROJECT_OPEN_FAILED, project.name, error)
      }),
    ),
  )
}

/** Start-up: keeps the open marks in step with the agents that start and stop. */
export async function installProjectListeners(): Promise<void> {
  await Promise.all([
    events.projectStopped.listen((event) => setOpen(event.payload.connectionId, false)),
    events.embeddedReady.listen((event) => setOpen(event.payload.connectionId, true)),
  ])
}

/**
 * What a connection id selects among the active agent's groups: "general"
 * (its own workspace), one of its projects, or null (no match: another
 * agent's, a server's, or an unknown project).
 */
function projectForConnection(connectionId: string): ProjectDto | 'general' | null {
  const profile = profilesStore.activeProfile.value
  const parsed = parseConnectionId(connectionId)
  if (profile === null || parsed?.kind !== 'local' || parsed.profileId !== profile.id) return null
  if (parsed.projectId === null) return 'general'
  return projects.value.find((project) => project.id === parsed.projectId) ?? null
}

function connectionIdFor(project: ProjectDto | null): string {
  return project?.connectionId ?? profilesStore.embeddedConnectionId.value
}

/** Records the choice and opens the project; on failure the old choice comes back unless replaced since. */
async function setActiveProject(project: ProjectDto | null): Promise<void> {
  const profileId = profilesStore.activeProfile.value?.id
  if (profileId === undefined) return
  const previous = activeProjectIds.value[profileId]
  recordActiveProject(profileId, project?.id ?? null)
  if (project === null) return
  try {
    await openProject(project)
  } catch (error) {
    if (activeProjectIds.value[profileId] === project.id) {
      if (previous === undefined) {
        const { [profileId]: _dropped, ...rest } = activeProjectIds.value
        activeProjectIds.value = rest
        writeStored(ACTIVE_PROJECTS_KEY, rest)
      } else {
        recordActiveProject(profileId, previous)
      }
    }
    throw error
  }
}

/** Opening a chat of a project (or of General) makes that group the active one. */
function followSession(connectionId: string): void {
  const match = projectForConnection(connectionId)
  const profileId = profilesStore.activeProfile.value?.id
  if (match === null || profileId === undefined) return
  recordActiveProject(profileId, match === 'general' ? null : match.id)
}

async function pickFolder(title: string): Promise<string | null> {
  const picked = await invokePlugin<string | null>('dialog', 'open', {
    directory: true,
    multiple: false,
    title,
  })
  return typeof picked === 'string' ? picked : null
}

async function pickAndAddProject(): Promise<ProjectDto | null> {
  const profileId = profilesStore.activeProfile.value?.id
  if (profileId === undefined) return null
  const path = await pickFolder(CHOOSE_PROJECT_FOLDER)
  if (path === null) return null
  const added = await commands.addProject(profileId, null, path)
  await refreshProjects()
  setCollapsed(added.connectionId, false)
  recordActiveProject(profileId, added.id)
  return projects.value.find((project) => project.id === added.id) ?? added
}

// The chats of a project that left the list or moved are no longer its own.
// Imported when needed: the sessions store depends on this one.
function forgetSessions(connectionId: string): void {
  void import('./sessions').then((sessions) => sessions.forgetConnectionSessions(connectionId))
}

async function pickAndRelocateProject(project: ProjectDto): Promise<ProjectDto | null> {
  const path = await pickFolder(relocateTitle(project.name))
  if (path === null) return null
  const moved = await commands.relocateProject(project.id, path)
  forgetSessions(project.connectionId)
  await Promise.all([refreshProjects(), useConnections().refreshConnections()])
  return projects.value.find((entry) => entry.id === moved.id) ?? moved
}

async function setProjectAllowShell(project: ProjectDto, allowShell: boolean | null): Promise<void> {
  await commands.setProjectAllowShell(project.id, allowShell)
  // The back end stops a running project agent so that its next start reads the setting.
  await Promise.all([refreshProjects(), useConnections().refreshConnections()])
}

async function renameProject(project: ProjectDto, name: string): Promise<void> {
  await commands.renameProject(project.id, name)
  await refreshProjects()
}

async function removeProject(project: ProjectDto): Promise<void> {
  await commands.removeProject(project.id)
  setCollapsed(project.connectionId, false)
  forgetSessions(project.connectionId)
  await refreshProjects()
}

export function useProjects() {
  return {
    projects: readonly(projects),
    activeProjectIds: readonly(activeProjectIds),
    collapsedGroups: readonly(collapsedGroups),
    activeProject,
    activeProjectConnectionId,
    setActiveProject,
    followSession,
    connectionIdFor,
    projectForConnection,
    pickAndAddProject,
    pickAndRelocateProject,
    setProjectAllowShell,
    renameProject,
    removeProject,
    refreshProjects,
    openProject,
    isCollapsed,
    setCollapsed,
  }
}

/** The projects of any agent, the active one or not. Rejects with the command's error. */
export function listAgentProjects(profileId: string): Promise<ProjectDto[]> {
  return commands.listProjects(profileId)
}

/**
 * Lets the user pick a folder and adds it to the projects of an agent that
 * need not be the active one; the sidebar's list is left alone. Answers the
 * project, or null when the picker was cancelled. Rejects with the failure
 * of picking or adding.
 */
export async function pickAndAddAgentProject(profileId: string): Promise<ProjectDto | null> {
  const path = await pickFolder(CHOOSE_PROJECT_FOLDER)
  if (path === null) return null
  return commands.addProject(profileId, null, path)
}
