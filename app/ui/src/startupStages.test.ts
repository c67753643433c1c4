// The page's start-up over the real stores and bindings: which commands each
// stage sends, that a stage waits for the one before it, and the console
// texts of the failures that must not stop it.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import type { ProfileDto, ProjectDto, ServerDto } from './bindings'
import { installGatedBridge, settle, type PendingCall } from './testdata/gatedBridge'
import { installMemoryStorage } from './testdata/memoryStorage'

let bridge: ReturnType<typeof installGatedBridge>
let consoleError: ReturnType<typeof vi.spyOn>
let storage: Map<string, string>
const answered = new Set<PendingCall>()

function openCalls(cmd?: string): PendingCall[] {
  return bridge.calls.filter((call) => !answered.has(call) && (cmd === undefined || call.cmd === cmd))
}
function answer(cmd: string, value: unknown): void {
  const calls = openCalls(cmd)
  if (calls.length === 0) throw new Error(`no open call of ${cmd}: ${openCalls().map((c) => c.cmd).join(', ')}`)
  for (const call of calls) {
    answered.add(call)
    call.resolve(value)
  }
}
function fail(cmd: string, error: unknown): void {
  for (const call of openCalls(cmd)) {
    answered.add(call)
    call.reject(error)
  }
}
const openNames = () => openCalls().map((call) => call.cmd).sort()

const profile: ProfileDto = {
  id: 'p1',
  name: 'Agent',
  description: '',
  icon: 'bot',
  color: '',
  template: 'general',
  createdAt: 1,
  isActive: true,
  onboarded: true,
  embeddedConnectionId: 'local:p1',
  dir: '/data/profiles/p1',
  sharedMemory: false,
}
function server(id: string, isActive: boolean): ServerDto {
  return { id, name: id, url: 'http://127.0.0.1:9', hasAuthToken: false, createdAt: 1, isActive, connectionId: `remote:${id}` }
}
function project(id: string, extra: Partial<ProjectDto> = {}): ProjectDto {
  return {
    id,
    profileId: 'p1',
    name: `Project ${id}`,
    path: `/src/${id}`,
    createdAt: 1,
    lastOpenedAt: null,
    connectionId: `local:p1/${id}`,
    isOpen: false,
    alsoUsedBy: [],
    isHomeDir: false,
    folderMissing: false,
    allowShell: null,
    ...extra,
  }
}
const models = { defaultProvider: 'loopback', providers: [{ name: 'loopback', defaultModel: 'm', models: ['m'] }] }

async function start() {
  vi.resetModules()
  const { createAppRouter } = await import('./router')
  const { startupStages } = await import('./startupStages')
  const { runStartup } = await import('./lib/startup')
  // Wrapped, so that awaiting the imports does not await the start-up too.
  return { running: runStartup(startupStages(createAppRouter(createMemoryHistory()))) }
}

beforeEach(() => {
  answered.clear()
  bridge = installGatedBridge()
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
  storage = installMemoryStorage()
})

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('start-up', () => {
  it('runs the stages in order and, with a server selected, waits only for its dial and lists no project', async () => {
    const { running } = await start()
    await settle()
    expect(openNames()).toEqual(['list_connections', 'list_profile_templates', 'list_profiles'])
    answer('list_profiles', [profile])
    answer('list_profile_templates', [])
    await settle()
    expect(openNames()).toEqual(['list_connections'])
    answer('list_connections', [])
    await settle()
    expect(openNames()).toEqual(['list_servers'])
    answer('list_servers', [server('s1', true), server('s2', false)])
    await settle()
    expect(openCalls('connect_server').map((call) => call.args)).toEqual([{ id: 's1' }, { id: 's2' }])
    // The other server's dial is still running when stage three starts.
    const dialS1 = openCalls('connect_server')[0]
    answered.add(dialS1 as PendingCall)
    dialS1?.resolve(server('s1', true))
    await settle()
    answer('list_connections', [])
    await settle()
    expect(openNames()).toEqual([
      'connect_server',
      'get_notification_settings',
      'list_all_sessions',
      'list_available_skills',
      'list_models',
    ])
    expect(openCalls('list_all_sessions')[0]?.args).toEqual({ connectionId: 'remote:s1' })
    answer('get_notification_settings', { turnFinished: false, approvalNeeded: true })
    await settle()
    // Outside the webview the page has no permission of its own: the service is asked.
    answer('plugin:notification|is_permission_granted', true)
    expect(openCalls('list_models')[0]?.args).toEqual({ connectionId: 'remote:s1' })
    answer('list_all_sessions', [])
    answer('list_models', models)
    answer('list_available_skills', [])
    await settle()
    // Stage four: the update check, once the rest has loaded.
    answer('plugin:updater|check', null)
    await running
    // The remote server's default skills are never read.
    expect(bridge.callsOf('read_config_structured')).toEqual([])
    expect(bridge.callsOf('list_projects')).toEqual([])
    const { useNotifications } = await import('./stores/notifications')
    expect(useNotifications().settings.value).toEqual({ turnFinished: false, approvalNeeded: true })
    expect(useNotifications().permission.value).toBe('granted')
    expect(bridge.listened()).toContain('notification:action')
    fail('connect_server', { kind: 'other', message: 'connection refused' })
    const { useServers } = await import('./stores/servers')
    await settle()
    expect(useServers().serverErrors.value).toEqual({ s2: 'connection refused' })
  })

  it('logs each failure with its text and goes on; projects open unless collapsed or missing', async () => {
    storage.set('velmoran-studio.sidebar.collapsedProjects', JSON.stringify(['local:p1/folded']))
    const { running } = await start()
    await settle()
    fail('list_profile_templates', { kind: 'other', message: 'templates broke' })
    answer('list_profiles', [profile])
    answer('list_connections', [])
    await settle()
    fail('list_servers', { kind: 'other', message: 'servers broke' })
    await settle()
    expect(openNames()).toEqual([
      'get_notification_settings',
      'list_all_sessions',
      'list_available_skills',
      'list_models',
      'list_projects',
    ])
    fail('get_notification_settings', { kind: 'other', message: 'database broke' })
    await settle()
    fail('plugin:notification|is_permission_granted', 'no service')
    answer('list_models', models)
    answer('list_available_skills', ['review'])
    answer('list_all_sessions', [])
    answer('list_projects', [
      project('open', { isOpen: true }),
      project('idle'),
      project('broken'),
      project('folded'),
      project('gone', { folderMissing: true }),
    ])
    await settle()
    answer('read_config_structured', { defaultProvider: 'loopback', maxIterations: 5, allowShell: false, alwaysAllowedTools: [], defaultSkills: ['review'] })
    expect(openCalls('open_project').map((call) => call.args?.id)).toEqual(['idle', 'broken'])
    expect(openCalls('list_all_sessions').map((call) => call.args?.connectionId)).toEqual(['local:p1'])
    const openIdle = openCalls('open_project')[0]
    answered.add(openIdle as PendingCall)
    openIdle?.resolve('local:p1/idle')
    fail('open_project', { kind: 'invalid', message: 'no folder' })
    answer('list_all_sessions', [])
    await settle()
    // The sessions of every open project, once the idle ones were opened.
    expect(openCalls('list_all_sessions').map((call) => call.args?.connectionId)).toEqual(['local:p1/open', 'local:p1/idle'])
    answer('list_all_sessions', [])
    await settle()
    fail('plugin:updater|check', 'the update feed could not be reached: connection refused')
    await running
    const { useAgentConfig } = await import('./stores/agentConfig')
    expect(useAgentConfig().selectedSkills.value).toEqual(['review'])
    const { useNotifications } = await import('./stores/notifications')
    // The defaults stay: both switches on, nothing decided.
    expect(useNotifications().settings.value).toEqual({ turnFinished: true, approvalNeeded: true })
    expect(useNotifications().permission.value).toBe('default')
    expect(consoleError.mock.calls).toEqual([
      ['Failed to list agent templates:', { kind: 'other', message: 'templates broke' }],
      ['Failed to list servers:', { kind: 'other', message: 'servers broke' }],
      ['Failed to load notification settings:', { kind: 'other', message: 'database broke' }],
      ['Failed to check notification permission:', 'no service'],
      ['Failed to open project:', 'Project broken', { kind: 'invalid', message: 'no folder' }],
      ['update check failed', 'the update feed could not be reached: connection refused'],
    ])
  })

  it('lists sessions under "local:default" while no agent has loaded', async () => {
    const { running } = await start()
    await settle()
    fail('list_profiles', { kind: 'starting', message: 'the agent is still starting up' })
    answer('list_profile_templates', [])
    answer('list_connections', [])
    await settle()
    answer('list_servers', [])
    await settle()
    // Once for the current connection, once as the default agent's own sessions.
    expect(openCalls('list_all_sessions').map((call) => call.args)).toEqual([
      { connectionId: 'local:default' },
      { connectionId: 'local:default' },
    ])
    expect(openCalls('list_models').map((call) => call.args)).toEqual([{ connectionId: 'local:default' }])
    fail('list_all_sessions', { kind: 'starting', message: 'the agent is still starting up' })
    fail('list_models', { kind: 'starting', message: 'the agent is still starting up' })
    answer('list_available_skills', [])
    answer('get_notification_settings', { turnFinished: true, approvalNeeded: true })
    await settle()
    answer('plugin:notification|is_permission_granted', false)
    await settle()
    // Stage four: the update check, once the rest has loaded.
    answer('plugin:updater|check', null)
    await running
    // Without an agent there are no projects to list; a "starting" failure is not logged.
    expect(bridge.callsOf('list_projects')).toEqual([])
    expect(consoleError.mock.calls).toEqual([
      ['Failed to list agent profiles:', { kind: 'starting', message: 'the agent is still starting up' }],
    ])
  })
})
