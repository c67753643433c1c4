// @vitest-environment happy-dom
// The providers store's change sequence: change, reload, restart the agents,
// refresh the chat; where it stops, and the text it leaves.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ProviderDto, ProviderInput } from '../bindings'
import { installAnsweringBridge, type Answer } from '../testdata/answeringBridge'
import { DELETE_RESTART_FAILED, SAVE_RESTART_FAILED } from './settings'

const input: ProviderInput = {
  kind: null,
  apiBase: 'http://127.0.0.1:9/v1',
  defaultModel: 'm',
  models: ['m'],
  envVar: null,
  apiKey: 'sk-secret',
  clearApiKey: false,
  timeoutSecs: null,
  maxTokens: null,
  contextWindow: null,
  replayThinking: false,
  effort: 'default',
}

const saved: ProviderDto = {
  name: 'openai',
  kind: 'openai',
  apiBase: input.apiBase,
  defaultModel: 'm',
  models: ['m'],
  envVar: null,
  hasApiKey: true,
  timeoutSecs: null,
  maxTokens: null,
  contextWindow: null,
  replayThinking: false,
  effort: 'default',
}

function refuse(message: string): Answer {
  return () => {
    throw { kind: 'other', message }
  }
}

function handlers(overrides: Record<string, Answer>): Record<string, Answer> {
  return {
    save_provider: () => null,
    delete_provider: () => null,
    list_providers: () => [saved],
    restart_all_agents: () => null,
    list_models: () => ({ defaultProvider: 'openai', providers: [] }),
    list_available_skills: () => [],
    ...overrides,
  }
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.resetModules()
})

afterEach(() => {
  vi.restoreAllMocks()
})

describe('a provider change', () => {
  const rows: Array<{
    what: string
    action: 'save' | 'delete'
    overrides: Record<string, Answer>
    result: boolean
    error: string | null
    restarted: boolean
  }> = [
    { what: 'a save that goes through', action: 'save', overrides: {}, result: true, error: null, restarted: true },
    { what: 'a removal that goes through', action: 'delete', overrides: {}, result: true, error: null, restarted: true },
    {
      what: 'a refused save',
      action: 'save',
      overrides: { save_provider: refuse('bad base URL') },
      result: false,
      error: 'bad base URL',
      restarted: false,
    },
    {
      what: 'a refused removal',
      action: 'delete',
      overrides: { delete_provider: refuse('an agent uses it as its default provider') },
      result: false,
      error: 'an agent uses it as its default provider',
      restarted: false,
    },
    {
      what: 'a save whose reload fails',
      action: 'save',
      overrides: { list_providers: refuse('list broke') },
      result: true,
      error: 'list broke',
      restarted: true,
    },
    {
      what: 'a save whose restart fails',
      action: 'save',
      overrides: { restart_all_agents: refuse('restart broke') },
      result: false,
      error: `${SAVE_RESTART_FAILED}: restart broke`,
      restarted: true,
    },
    {
      what: 'a removal whose restart fails',
      action: 'delete',
      overrides: { restart_all_agents: refuse('restart broke') },
      result: false,
      error: `${DELETE_RESTART_FAILED}: restart broke`,
      restarted: true,
    },
  ]
  for (const row of rows) {
    it(`${row.what} answers ${row.result} and leaves ${JSON.stringify(row.error)}`, async () => {
      const bridge = installAnsweringBridge(handlers(row.overrides))
      const store = (await import('./settings')).useSettings()
      const done = row.action === 'save' ? store.saveProvider('openai', input) : store.deleteProvider('openai')
      expect(await done).toBe(row.result)
      expect(store.providersError.value).toBe(row.error)
      expect(bridge.argsOf('restart_all_agents')).toHaveLength(row.restarted ? 1 : 0)
    })
  }

  it('goes change, reload, restart, then refreshes the chat, and clears an old error first', async () => {
    let refuseSave = true
    const bridge = installAnsweringBridge(
      handlers({
        save_provider: () => {
          if (refuseSave) throw { kind: 'invalid', message: 'no' }
          return null
        },
      }),
    )
    const store = (await import('./settings')).useSettings()
    expect(await store.saveProvider('openai', input)).toBe(false)
    expect(store.providersError.value).toBe('no')
    refuseSave = false
    bridge.calls.length = 0
    expect(await store.saveProvider('openai', input)).toBe(true)
    expect(store.providersError.value).toBeNull()
    expect(bridge.commands().slice(0, 4)).toEqual(['save_provider', 'list_providers', 'restart_all_agents', 'list_models'])
    expect(bridge.argsOf('save_provider')).toEqual([{ name: 'openai', input }])
    expect(store.providers.value).toEqual([saved])
  })

  it('keeps a failed catalogue load to the console', async () => {
    installAnsweringBridge({ list_known_providers: refuse('catalogue broke') })
    const store = (await import('./settings')).useSettings()
    await store.loadKnownProviders()
    expect(store.knownProviders.value).toEqual([])
    expect(store.providersError.value).toBeNull()
    expect(console.error).toHaveBeenCalledWith('Failed to load known providers:', { kind: 'other', message: 'catalogue broke' })
  })
})
