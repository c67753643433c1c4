// The small stores over the real bindings: onboarding, providers, servers,
// the usage switch, and the navigation's refusals.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import type { ProviderInput, ServerDto } from '../bindings'
import { installGatedBridge, settle } from '../testdata/gatedBridge'
import { installMemoryStorage } from '../testdata/memoryStorage'

let bridge: ReturnType<typeof installGatedBridge>
let consoleError: ReturnType<typeof vi.spyOn>

beforeEach(() => {
  bridge = installGatedBridge()
  installMemoryStorage()
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.resetModules()
})

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('onboarding', () => {
  it('keeps a step whose save failed, and changes nothing when a reset fails', async () => {
    const onboarding = await import('./onboarding')
    const store = onboarding.useOnboarding()
    const loaded = onboarding.loadOnboardingState()
    bridge.last('get_onboarding_state').resolve({ completed: false, step: 'nonsense' })
    await loaded
    expect(store.step.value).toBe('welcome')
    const saving = store.setStep('provider')
    expect(store.step.value).toBe('provider')
    bridge.last('set_onboarding_step').reject({ kind: 'other', message: 'disk full' })
    await saving
    expect(consoleError).toHaveBeenCalledWith('Failed to save onboarding step:', { kind: 'other', message: 'disk full' })
    expect(store.step.value).toBe('provider')

    const completing = store.complete()
    bridge.last('complete_onboarding').resolve(null)
    await completing
    const resetting = store.reset()
    bridge.last('reset_onboarding').reject({ kind: 'other', message: 'no' })
    await expect(resetting).rejects.toEqual({ kind: 'other', message: 'no' })
    expect([store.completed.value, store.step.value]).toEqual([true, 'provider'])

    // A reload asks the back end again instead of sharing the first load.
    const reloaded = onboarding.reloadOnboardingState()
    bridge.last('get_onboarding_state').resolve({ completed: false, step: 'skills' })
    await reloaded
    expect([store.completed.value, store.step.value]).toEqual([false, 'skills'])
    expect(bridge.callsOf('get_onboarding_state')).toHaveLength(2)
  })
})

const input: ProviderInput = {
  kind: null,
  apiBase: 'http://127.0.0.1:9/v1',
  defaultModel: 'm',
  models: ['m'],
  envVar: null,
  apiKey: null,
  clearApiKey: false,
  timeoutSecs: null,
  maxTokens: null,
  contextWindow: null,
  replayThinking: false,
  effort: 'default',
}

describe('providers', () => {
  const rows: Array<[string, 'saveProvider' | 'deleteProvider', string]> = [
    ['a save', 'saveProvider', 'Saved, but an agent failed to restart with the new provider: restart broke'],
    ['a removal', 'deleteProvider', 'Removed, but an agent failed to restart afterwards: restart broke'],
  ]
  for (const [name, action, text] of rows) {
    it(`${name} whose restart fails answers false with its text`, async () => {
      const store = (await import('./settings')).useSettings()
      const done = action === 'saveProvider' ? store.saveProvider('loopback', input) : store.deleteProvider('loopback')
      bridge.last(action === 'saveProvider' ? 'save_provider' : 'delete_provider').resolve(null)
      await settle()
      bridge.last('list_providers').resolve([])
      await settle()
      bridge.last('restart_all_agents').reject({ kind: 'other', message: 'restart broke' })
      expect(await done).toBe(false)
      expect(store.providersError.value).toBe(text)
    })
  }

  it('a refused save answers false with the message and restarts nothing', async () => {
    const store = (await import('./settings')).useSettings()
    const done = store.deleteProvider('openai')
    bridge.last('delete_provider').reject({ kind: 'invalid', message: 'an agent uses it' })
    expect(await done).toBe(false)
    expect(store.providersError.value).toBe('an agent uses it')
    expect(bridge.callsOf('restart_all_agents')).toEqual([])
  })
})

function server(id: string, isActive = false): ServerDto {
  return { id, name: id, url: 'http://127.0.0.1:9', hasAuthToken: false, createdAt: 1, isActive, connectionId: `remote:${id}` }
}

describe('servers', () => {
  it('keeps a failed dial as its message until a dial succeeds', async () => {
    const servers = await import('./servers')
    const store = servers.useServers()
    const failed = store.connectServer('s1')
    expect(store.isConnecting('s1')).toBe(true)
    bridge.last('connect_server').reject('state not managed')
    await settle()
    // A failed redial drops the old connection, so the live list is read again.
    bridge.last('list_connections').resolve([])
    expect(await failed).toBe(false)
    expect(store.isConnecting('s1')).toBe(false)
    expect(store.serverErrors.value).toEqual({ s1: 'state not managed' })
    const dialed = store.connectServer('s1')
    bridge.last('connect_server').resolve(server('s1'))
    await settle()
    bridge.last('list_connections').resolve([])
    expect(await dialed).toBe(true)
    expect(store.serverErrors.value).toEqual({})
  })

  it('connectAllServers dials every server at once and waits only for the selected one', async () => {
    const servers = await import('./servers')
    const store = servers.useServers()
    let finished = false
    const started = servers.connectAllServers().then(() => (finished = true))
    bridge.last('list_servers').resolve([server('s1'), server('s2', true)])
    await settle()
    expect(bridge.callsOf('connect_server').map((call) => call.args)).toEqual([{ id: 's1' }, { id: 's2' }])
    const [other, selected] = bridge.callsOf('connect_server')
    selected?.reject({ kind: 'other', message: 'connection refused' })
    await settle()
    bridge.last('list_connections').resolve([])
    await started
    expect(finished).toBe(true)
    expect(store.isConnecting('s1')).toBe(true)
    expect(store.serverErrors.value).toEqual({ s2: 'connection refused' })
    // The other dial ends later, in the background, and records its failure.
    other?.reject({ kind: 'other', message: 'timed out' })
    await settle()
    bridge.last('list_connections').resolve([])
    await settle()
    expect(store.isConnecting('s1')).toBe(false)
    expect(store.serverErrors.value).toEqual({ s1: 'timed out', s2: 'connection refused' })
  })

  it('connectAllServers without a selected server waits for no dial', async () => {
    const servers = await import('./servers')
    const started = servers.connectAllServers()
    bridge.last('list_servers').resolve([server('s1')])
    await started
    expect(bridge.callsOf('connect_server')).toHaveLength(1)
    expect(servers.useServers().isConnecting('s1')).toBe(true)
  })

  it('updateServer redials after saving, and a failed redial is kept, not thrown', async () => {
    const store = (await import('./servers')).useServers()
    const saved = store.updateServer('s1', 'Lab', 'http://lab:1', '')
    expect(bridge.last('update_server').args).toEqual({ id: 's1', name: 'Lab', url: 'http://lab:1', authToken: '' })
    bridge.last('update_server').resolve(server('s1'))
    await settle()
    bridge.last('list_servers').resolve([server('s1')])
    bridge.last('list_connections').resolve([])
    await settle()
    bridge.last('connect_server').reject({ kind: 'other', message: 'refused' })
    await settle()
    bridge.last('list_connections').resolve([])
    await expect(saved).resolves.toBeUndefined()
    expect(store.serverErrors.value).toEqual({ s1: 'refused' })
  })

  it('the current connection is the selected server, else the agent, else "local:default"', async () => {
    const servers = await import('./servers')
    expect(servers.currentConnectionId.value).toBe('local:default')
    const listed = servers.refreshServers()
    bridge.last('list_servers').resolve([server('s1'), server('s2', true)])
    await listed
    expect(servers.currentConnectionId.value).toBe('remote:s2')
    expect(servers.serverForConnection('remote:s1')?.id).toBe('s1')
  })
})

describe('usage switch', () => {
  it('shows on until loaded, and changes only once the back end stored it', async () => {
    const analytics = await import('./analytics')
    const store = analytics.useAnalytics()
    analytics.useAnalytics()
    expect(store.enabled.value).toBe(true)
    expect(bridge.callsOf('get_analytics_enabled')).toHaveLength(1)
    bridge.last('get_analytics_enabled').resolve(false)
    await settle()
    expect(store.enabled.value).toBe(false)
    const refused = store.setEnabled(true)
    bridge.last('set_analytics_enabled').reject({ kind: 'other', message: 'db locked' })
    await expect(refused).rejects.toEqual({ kind: 'other', message: 'db locked' })
    expect(store.enabled.value).toBe(false)
    analytics.trackViewOpened('files')
    bridge.last('track_view_opened').reject({ kind: 'other', message: 'offline' })
    await settle()
    expect(bridge.last('track_view_opened').args).toEqual({ view: 'files' })
    expect(consoleError).toHaveBeenCalledWith('Failed to track view:', { kind: 'other', message: 'offline' })
  })
})

describe('navigation', () => {
  it('openSession for a connection no agent or server owns changes nothing', async () => {
    const { createAppRouter } = await import('../router')
    const { useNavigation } = await import('./navigation')
    const router = createAppRouter(createMemoryHistory())
    await useNavigation(router).openSession({ connectionId: 'local:stranger', sessionId: 's' })
    await useNavigation(router).openSession({ connectionId: 'remote:nobody', sessionId: 's' })
    expect(bridge.calls).toEqual([])
  })

  it("switching to an agent that has not finished onboarding shows the onboarding view", async () => {
    const { createAppRouter } = await import('../router')
    const { useNavigation } = await import('./navigation')
    const router = createAppRouter(createMemoryHistory())
    const switched = useNavigation(router).switchProfile('p2')
    bridge.last('set_active_profile').resolve({})
    await settle()
    bridge.last('list_profiles').resolve([{ id: 'p2', isActive: true, embeddedConnectionId: 'local:p2' }])
    bridge.last('list_servers').resolve([])
    await settle()
    bridge.last('get_onboarding_state').resolve({ completed: false, step: 'agent' })
    await switched
    expect(router.currentRoute.value.name).toBe('onboarding')
    expect(bridge.last('list_projects').args).toEqual({ profileId: 'p2' })
  })

  it('a refused switch rejects with the error and routes nowhere', async () => {
    const { createAppRouter } = await import('../router')
    const { useNavigation } = await import('./navigation')
    const router = createAppRouter(createMemoryHistory())
    const switched = useNavigation(router).switchServer('s9')
    bridge.last('set_active_server').reject({ kind: 'not_found', message: 'no such server' })
    await expect(switched).rejects.toEqual({ kind: 'not_found', message: 'no such server' })
    expect(bridge.callsOf('list_servers')).toEqual([])
  })
})
