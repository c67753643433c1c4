// The agents and projects stores over the real bindings: the stored choices
// in local storage, the listing that arrives after the agent changed, and the
// choice put back when opening a project fails.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ProfileDto, ProjectDto } from '../bindings'
import { installGatedBridge, settle } from '../testdata/gatedBridge'
import { installMemoryStorage } from '../testdata/memoryStorage'

const ACTIVE = 'velmoran-studio.activeProjects'
const COLLAPSED = 'velmoran-studio.sidebar.collapsedProjects'

let bridge: ReturnType<typeof installGatedBridge>

function profile(id: string, isActive: boolean): ProfileDto {
  return {
    id,
    name: id,
    description: '',
    icon: 'bot',
    color: '',
    template: 'general',
    createdAt: 1,
    isActive,
    onboarded: true,
    embeddedConnectionId: `local:${id}`,
    dir: `/data/${id}`,
    sharedMemory: false,
  }
}
function project(id: string, profileId = 'p1'): ProjectDto {
  return {
    id,
    profileId,
    name: id,
    path: `/src/${id}`,
    createdAt: 1,
    lastOpenedAt: null,
    connectionId: `local:${profileId}/${id}`,
    isOpen: false,
    alsoUsedBy: [],
    isHomeDir: false,
    folderMissing: false,
    allowShell: null,
  }
}

async function freshStores(stored: Record<string, string> = {}) {
  const storage = installMemoryStorage(stored)
  vi.resetModules()
  const profiles = await import('./profiles')
  const projects = await import('./projects')
  return { storage, profiles, projects, useProjects: projects.useProjects() }
}

async function loadAgents(profiles: typeof import('./profiles'), list: ProfileDto[]) {
  const done = profiles.reloadProfiles()
  bridge.last('list_profiles').resolve(list)
  await done
}

async function listProjects(projects: typeof import('./projects'), list: ProjectDto[]) {
  const done = projects.refreshProjects()
  bridge.last('list_projects').resolve(list)
  await done
}

beforeEach(() => {
  bridge = installGatedBridge()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('stored choices', () => {
  const broken: Array<[string, Record<string, string>]> = [
    ['not JSON', { [ACTIVE]: '{nope', [COLLAPSED]: '[nope' }],
    ['the wrong shapes', { [ACTIVE]: '["p1"]', [COLLAPSED]: '{"a":1}' }],
  ]
  for (const [name, stored] of broken) {
    it(`reads ${name} as empty and overwrites it at the next change`, async () => {
      const { storage, useProjects } = await freshStores(stored)
      expect(useProjects.activeProjectIds.value).toEqual({})
      expect(useProjects.collapsedGroups.value.size).toBe(0)
      useProjects.setCollapsed('local:p1/a', true)
      expect(storage.get(COLLAPSED)).toBe('["local:p1/a"]')
      useProjects.setCollapsed('local:p1/a', false)
      expect(storage.get(COLLAPSED)).toBe('[]')
    })
  }

  it('before the agents load, the default connection is "local:default" and no project is active', async () => {
    const { profiles, useProjects } = await freshStores({ [ACTIVE]: '{"p1":"a"}' })
    expect(profiles.useProfiles().embeddedConnectionId.value).toBe('local:default')
    expect(useProjects.activeProject.value).toBeNull()
    expect(useProjects.activeProjectConnectionId.value).toBe('local:default')
  })
})

describe('refreshProjects', () => {
  it('gives a new agent its most recent project, keeps General, and forgets a removed project', async () => {
    const { storage, profiles, projects, useProjects } = await freshStores()
    await loadAgents(profiles, [profile('p1', true)])
    await listProjects(projects, [project('recent'), project('old')])
    expect(useProjects.activeProject.value?.id).toBe('recent')
    expect(useProjects.activeProjectConnectionId.value).toBe('local:p1/recent')
    expect(JSON.parse(storage.get(ACTIVE) ?? '')).toEqual({ p1: 'recent' })

    await listProjects(projects, [project('old')])
    expect(useProjects.activeProjectIds.value).toEqual({ p1: null })
    expect(useProjects.activeProjectConnectionId.value).toBe('local:p1')
    await listProjects(projects, [project('new'), project('old')])
    expect(useProjects.activeProjectIds.value).toEqual({ p1: null })
  })

  it('drops a listing that arrives after the active agent changed', async () => {
    const { profiles, projects, useProjects } = await freshStores()
    await loadAgents(profiles, [profile('p1', true), profile('p2', false)])
    const stale = projects.refreshProjects()
    await loadAgents(profiles, [profile('p1', false), profile('p2', true)])
    bridge.last('list_projects').resolve([project('a')])
    await stale
    expect(useProjects.projects.value).toEqual([])
    expect(useProjects.activeProjectIds.value).toEqual({})
  })
})

describe('setActiveProject', () => {
  it('puts the old choice back when opening fails, unless a later choice replaced it', async () => {
    const { profiles, projects, useProjects } = await freshStores()
    await loadAgents(profiles, [profile('p1', true)])
    await listProjects(projects, [project('a'), project('b'), project('c')])
    const failing = useProjects.setActiveProject(project('b'))
    expect(useProjects.activeProjectIds.value).toEqual({ p1: 'b' })
    bridge.last('open_project').reject({ kind: 'invalid', message: 'folder gone' })
    await expect(failing).rejects.toEqual({ kind: 'invalid', message: 'folder gone' })
    expect(useProjects.activeProjectIds.value).toEqual({ p1: 'a' })

    const replaced = useProjects.setActiveProject(project('b'))
    const later = useProjects.setActiveProject(project('c'))
    bridge.callsOf('open_project')[1]?.reject({ kind: 'invalid', message: 'folder gone' })
    await expect(replaced).rejects.toBeDefined()
    bridge.last('open_project').resolve('local:p1/c')
    await later
    expect(useProjects.activeProjectIds.value).toEqual({ p1: 'c' })
    expect(useProjects.projects.value.find((entry) => entry.id === 'c')?.isOpen).toBe(true)
  })

  it('followSession selects a project or General of the active agent and ignores the rest', async () => {
    const { profiles, projects, useProjects } = await freshStores()
    await loadAgents(profiles, [profile('p1', true)])
    await listProjects(projects, [project('a')])
    useProjects.followSession('local:p1')
    expect(useProjects.activeProjectIds.value).toEqual({ p1: null })
    useProjects.followSession('local:p1/a')
    for (const other of ['local:p2/a', 'remote:s1', 'local:p1/unknown', 'garbage']) {
      useProjects.followSession(other)
    }
    expect(useProjects.activeProjectIds.value).toEqual({ p1: 'a' })
  })
})

describe('project listeners', () => {
  it('mark projects open and stopped without listing again', async () => {
    const { profiles, projects, useProjects } = await freshStores()
    await loadAgents(profiles, [profile('p1', true)])
    await listProjects(projects, [project('a')])
    await projects.installProjectListeners()
    bridge.deliver('embedded:ready', { profileId: 'p1', projectId: 'a', connectionId: 'local:p1/a' })
    expect(useProjects.projects.value[0]?.isOpen).toBe(true)
    bridge.deliver('project:stopped', { connectionId: 'local:p2/a' })
    expect(useProjects.projects.value[0]?.isOpen).toBe(true)
    bridge.deliver('project:stopped', { connectionId: 'local:p1/a' })
    await settle()
    expect(useProjects.projects.value[0]?.isOpen).toBe(false)
    expect(bridge.callsOf('list_projects')).toHaveLength(1)
  })
})

describe('removeProject', () => {
  it("forgets the project's chats, its collapsed mark and, at the next listing, the choice", async () => {
    const { profiles, projects, useProjects } = await freshStores()
    const sessions = await import('./sessions')
    await loadAgents(profiles, [profile('p1', true)])
    await listProjects(projects, [project('a')])
    useProjects.setCollapsed('local:p1/a', true)
    const listed = sessions.refreshSessions('local:p1/a')
    const instant = '2026-01-01T00:00:00+00:00'
    bridge.last('list_all_sessions').resolve([
      {
        id: 's',
        title: null,
        createdAt: instant,
        updatedAt: instant,
        model: null,
        provider: null,
        skills: [],
        effort: null,
        contextTokens: null,
      },
    ])
    await listed
    const removed = useProjects.removeProject(project('a'))
    bridge.last('remove_project').resolve(null)
    await settle()
    bridge.last('list_projects').resolve([])
    await removed
    await vi.waitFor(() => expect(sessions.useSessions().sessions.value).toEqual([]))
    expect(useProjects.isCollapsed('local:p1/a')).toBe(false)
    expect(useProjects.activeProjectIds.value).toEqual({ p1: null })
  })
})
