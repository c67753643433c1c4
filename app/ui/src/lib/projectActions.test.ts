// The project actions over the real stores and bindings: what the message box
// is asked, that cancelling changes nothing, where General's folder comes
// from, and the lines shown after adding.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ProfileDto, ProjectDto } from '../bindings'
import { installGatedBridge, settle } from '../testdata/gatedBridge'
import { installMemoryStorage } from '../testdata/memoryStorage'

let bridge: ReturnType<typeof installGatedBridge>

const agent: ProfileDto = {
  id: 'p1',
  name: 'Scout',
  description: '',
  icon: 'bot',
  color: '',
  template: 'general',
  createdAt: 1,
  isActive: true,
  onboarded: true,
  embeddedConnectionId: 'local:p1',
  dir: '/data/p1',
  sharedMemory: false,
}

function project(overrides: Partial<ProjectDto> = {}): ProjectDto {
  return {
    id: 'api',
    profileId: 'p1',
    name: 'api',
    path: '/src/api',
    createdAt: 1,
    lastOpenedAt: null,
    connectionId: 'local:p1/api',
    isOpen: false,
    alsoUsedBy: [],
    isHomeDir: false,
    folderMissing: false,
    allowShell: null,
    ...overrides,
  }
}

async function freshModules() {
  installMemoryStorage()
  vi.resetModules()
  const profiles = await import('../stores/profiles')
  const loaded = profiles.reloadProfiles()
  bridge.last('list_profiles').resolve([agent])
  await loaded
  return import('./projectActions')
}

beforeEach(() => {
  bridge = installGatedBridge()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('projectWarnings', () => {
  it.each([
    [{}, []],
    [{ isHomeDir: true }, ['This is your home folder: the agent can read and change everything in it.']],
    [
      { alsoUsedBy: [{ id: 'b', name: 'Builder' }, { id: 'c', name: 'Critic' }] },
      ['Also used by Builder, Critic: they could edit the same files at the same time.'],
    ],
    [
      { isHomeDir: true, alsoUsedBy: [{ id: 'b', name: 'Builder' }] },
      [
        'This is your home folder: the agent can read and change everything in it.',
        'Also used by Builder: they could edit the same files at the same time.',
      ],
    ],
  ])('%j warns %j', async (overrides, lines) => {
    const actions = await freshModules()
    expect(actions.projectWarnings(project(overrides))).toEqual(lines)
  })
})

describe('confirmRemoveProject', () => {
  it('asks with a warning message box and removes nothing when cancelled', async () => {
    const actions = await freshModules()
    const answer = actions.confirmRemoveProject(project({ name: 'API', path: '/src/api' }))
    await settle()
    const asked = bridge.last('plugin:dialog|message')
    expect(asked.args).toEqual({
      title: 'Remove “API” from the list?',
      message: 'The folder /src/api and the chats started in it stay on disk. Adding the folder again brings the chats back.',
      kind: 'warning',
      buttons: 'OkCancel',
      okLabel: 'Remove',
      cancelLabel: 'Cancel',
    })
    asked.resolve('Cancel')
    expect(await answer).toBe(false)
    expect(bridge.callsOf('remove_project')).toHaveLength(0)
  })

  it('removes the project and lists the projects again when confirmed', async () => {
    const actions = await freshModules()
    const answer = actions.confirmRemoveProject(project())
    await settle()
    bridge.last('plugin:dialog|message').resolve('Ok')
    await settle()
    const removal = bridge.last('remove_project')
    expect(removal.args).toEqual({ id: 'api' })
    removal.resolve(null)
    await settle()
    bridge.last('list_projects').resolve([])
    expect(await answer).toBe(true)
  })

  it('passes a failed removal on to the caller', async () => {
    const actions = await freshModules()
    const answer = actions.confirmRemoveProject(project())
    await settle()
    bridge.last('plugin:dialog|message').resolve('Ok')
    await settle()
    bridge.last('remove_project').reject({ kind: 'not_found', message: 'no such project' })
    await expect(answer).rejects.toEqual({ kind: 'not_found', message: 'no such project' })
    expect(bridge.callsOf('list_projects')).toHaveLength(0)
  })
})

describe('revealProject', () => {
  it('shows a project’s own folder', async () => {
    const actions = await freshModules()
    const done = actions.revealProject(project({ path: '/src/api' }))
    await settle()
    bridge.last('plugin:opener|reveal_item_in_dir').resolve(null)
    await done
    expect(bridge.last('plugin:opener|reveal_item_in_dir').args).toEqual({ path: '/src/api' })
    expect(bridge.callsOf('get_connection_work_dir')).toHaveLength(0)
  })

  it('asks for the agent’s own workspace for General', async () => {
    const actions = await freshModules()
    const done = actions.revealProject(null)
    await settle()
    const asked = bridge.last('get_connection_work_dir')
    expect(asked.args).toEqual({ connectionId: 'local:p1' })
    asked.resolve('/data/p1/workspace')
    await settle()
    bridge.last('plugin:opener|reveal_item_in_dir').resolve(null)
    await done
    expect(bridge.last('plugin:opener|reveal_item_in_dir').args).toEqual({ path: '/data/p1/workspace' })
  })
})

describe('addedProjectLines', () => {
  it.each([
    ['on', { allowShell: true }, true],
    ['off', { allowShell: false }, false],
  ])('with shell commands %s', async (_name, config, shellLine) => {
    const actions = await freshModules()
    const lines = actions.addedProjectLines(project({ isHomeDir: true }))
    await settle()
    bridge.last('read_config_structured').resolve({ ...config, defaultProvider: 'x', maxIterations: 1,
      alwaysAllowedTools: [], defaultSkills: [] })
    expect(await lines).toEqual([
      ...(shellLine ? ['Shell commands are on for this agent: it can run any command in this folder.'] : []),
      'This is your home folder: the agent can read and change everything in it.',
    ])
  })

  it('counts a failed read of the settings as shell commands off', async () => {
    const actions = await freshModules()
    const lines = actions.addedProjectLines(project())
    await settle()
    bridge.last('read_config_structured').reject({ kind: 'io', message: 'unreadable' })
    expect(await lines).toEqual([])
  })
})
