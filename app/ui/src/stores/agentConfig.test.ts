// The chat's pickers' store over the real bindings: which model survives a
// reload, and the default skills that are added once.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ModelsDto } from '../bindings'
import { installGatedBridge } from '../testdata/gatedBridge'

let bridge: ReturnType<typeof installGatedBridge>
let consoleError: ReturnType<typeof vi.spyOn>
type Store = ReturnType<typeof import('./agentConfig').useAgentConfig>
let store: Store

const catalogue = (defaultProvider: string, ...providers: Array<[string, string, string[]]>): ModelsDto => ({
  defaultProvider,
  providers: providers.map(([name, defaultModel, models]) => ({ name, defaultModel, models })),
})

// One refresh on "local:default": models and skills, then no default skills
// (no agent is active, so no embedded connection of it is current).
async function refresh(models: ModelsDto | { error: unknown }, skills: string[] = []): Promise<void> {
  const done = store.refreshAgentConfig()
  if ('error' in models) bridge.last('list_models').reject(models.error)
  else bridge.last('list_models').resolve(models)
  bridge.last('list_available_skills').resolve(skills)
  await done
}

beforeEach(async () => {
  bridge = installGatedBridge()
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.resetModules()
  store = (await import('./agentConfig')).useAgentConfig()
})

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('loading the model catalogue', () => {
  it('keeps a listed choice, else takes the default provider, else the first', async () => {
    await refresh(catalogue('openai', ['anthropic', 'claude', ['claude']], ['openai', 'gpt-a', ['gpt-a', 'gpt-b']]))
    expect([store.selectedProvider.value, store.selectedModel.value]).toEqual(['openai', 'gpt-a'])
    store.setModel('openai', 'gpt-b')
    await refresh(catalogue('openai', ['openai', 'gpt-a', ['gpt-a', 'gpt-b']]))
    expect(store.selectedModel.value).toBe('gpt-b')
    await refresh(catalogue('openai', ['openai', 'gpt-a', ['gpt-a']]))
    expect(store.selectedModel.value).toBe('gpt-a')
    await refresh(catalogue('missing', ['b', 'b1', []], ['c', 'c1', ['c1']]))
    expect([store.selectedProvider.value, store.selectedModel.value]).toEqual(['b', 'b1'])
    await refresh(catalogue('x'))
    expect([store.selectedProvider.value, store.selectedModel.value]).toEqual(['b', 'b1'])
  })

  it('logs a failed load, except while the agent is starting, and keeps the catalogue', async () => {
    await refresh(catalogue('a', ['a', 'a1', ['a1']]))
    await refresh({ error: { kind: 'starting', message: 'the agent is still starting up' } })
    expect(consoleError).not.toHaveBeenCalled()
    await refresh({ error: { kind: 'other', message: 'down' } })
    expect(consoleError).toHaveBeenCalledWith('Failed to refresh models:', { kind: 'other', message: 'down' })
    expect(store.availableProviders.value.map((p) => p.name)).toEqual(['a'])
  })
})

describe('skills', () => {
  it('adds a default skill once, and again after it vanished and came back', async () => {
    vi.resetModules()
    const profiles = await import('./profiles')
    store = (await import('./agentConfig')).useAgentConfig()
    const loaded = profiles.reloadProfiles()
    bridge.last('list_profiles').resolve([
      { id: 'p1', isActive: true, embeddedConnectionId: 'local:p1', name: 'p1' },
    ])
    await loaded
    const refreshWith = async (skills: string[], defaults: string[]) => {
      const done = store.refreshAgentConfig()
      bridge.last('list_models').resolve(catalogue('a', ['a', 'a1', ['a1']]))
      bridge.last('list_available_skills').resolve(skills)
      await vi.waitFor(() => expect(bridge.callsOf('list_models').length).toBe(bridge.callsOf('read_config_structured').length))
      bridge.last('read_config_structured').resolve({ defaultSkills: defaults })
      await done
    }
    await refreshWith(['review', 'notes'], ['review'])
    expect(bridge.last('read_config_structured').args).toEqual({ profileId: null })
    expect(store.selectedSkills.value).toEqual(['review'])
    store.removeSkill('review')
    await refreshWith(['review', 'notes'], ['review'])
    expect(store.selectedSkills.value).toEqual([])
    store.toggleSkill('notes')
    await refreshWith(['notes'], ['review'])
    // Not offered: dropped, then added again as a default it now is anew.
    expect(store.selectedSkills.value).toEqual(['notes', 'review'])
    await refreshWith(['notes'], ['review'])
    expect(store.selectedSkills.value).toEqual(['notes', 'review'])
  })
})
