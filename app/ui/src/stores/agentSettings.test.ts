// The agent settings store over a bridge that answers at once: the
// write-then-restart sequence, the loads and their resets, and the refusals
// without an agent.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installAnsweringBridge } from '../testdata/answeringBridge'
import { agentAnswers, appConfig, refusal, SERVER, TOOL } from '../testdata/agentSettingsFixtures'
import { settle } from '../testdata/gatedBridge'
import type { AgentSettings } from './agentSettings'

let bridge: ReturnType<typeof installAnsweringBridge>
let consoleError: ReturnType<typeof vi.spyOn>

beforeEach(() => {
  vi.resetModules()
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

async function storeFor(id: string | null, active = false) {
  bridge = installAnsweringBridge(agentAnswers(active))
  const module = await import('./agentSettings')
  await (await import('./profiles')).reloadProfiles()
  bridge.calls.length = 0
  return { module, store: module.createAgentSettings(() => id) }
}

function commandsSince(start: number): string[] {
  return bridge.calls.slice(start).map((call) => call.cmd)
}

const SERVER_INPUT = { command: 'npx', args: [], env: {}, url: null, headers: {}, toolTimeoutSecs: null }

type Holder = 'error' | 'structuredError' | 'mcpError'
interface WriteRow {
  name: string
  write: string
  run: (store: AgentSettings) => Promise<boolean>
  holder: Holder
  prefix: string
}

const RELOAD_AND_RESTART = ['read_config_structured', 'get_config_path', 'read_config', 'restart_agent']
const LIVE = ['start_agent', 'list_available_skills', 'list_available_tools', 'list_mcp_server_statuses']

describe('write then restart', async () => {
  const texts = await import('./agentSettings')
  const rows: WriteRow[] = [
    { name: 'config', write: 'save_config', run: (s) => s.saveConfig('x = 1\n'), holder: 'error', prefix: texts.CONFIG_RESTART_FAILED },
    {
      name: 'general settings',
      write: 'save_general_settings',
      run: (s) => s.saveGeneralSettings(appConfig({ maxIterations: 3 })),
      holder: 'structuredError',
      prefix: texts.SETTINGS_RESTART_FAILED,
    },
    {
      name: 'MCP save',
      write: 'save_mcp_server',
      run: (s) => s.saveMcpServer('fs', SERVER_INPUT, 'old-fs'),
      holder: 'mcpError',
      prefix: texts.SERVER_RESTART_FAILED,
    },
    { name: 'MCP delete', write: 'delete_mcp_server', run: (s) => s.deleteMcpServer('fs'), holder: 'mcpError', prefix: texts.REMOVE_RESTART_FAILED },
  ]

  for (const row of rows) {
    it(`${row.name}: saved and restarted answers true, re-reads and refreshes the live lists`, async () => {
      const { store } = await storeFor('p1')
      store[row.holder].value = 'an old error'
      bridge.answers.read_config_structured = () => appConfig({ maxIterations: 3 })
      expect(await row.run(store)).toBe(true)
      expect(store[row.holder].value).toBeNull()
      expect(commandsSince(0)).toEqual([row.write, ...RELOAD_AND_RESTART, ...LIVE])
      expect(bridge.callsOf('restart_agent')[0]?.args).toEqual({ profileId: 'p1' })
      expect(store.structuredConfig.value?.maxIterations).toBe(3)
      expect([store.availableTools.value, store.mcpServers.value]).toEqual([[TOOL], [SERVER]])
    })

    it(`${row.name}: a refused write answers false with the message and restarts nothing`, async () => {
      const { store } = await storeFor('p1')
      bridge.answers[row.write] = refusal('disk full')
      expect(await row.run(store)).toBe(false)
      expect(store[row.holder].value).toBe('disk full')
      expect(commandsSince(0)).toEqual([row.write])
    })

    it(`${row.name}: a failed restart answers false with its prefix, the change re-read`, async () => {
      const { store } = await storeFor('p1')
      bridge.answers.restart_agent = refusal('bad toml')
      expect(await row.run(store)).toBe(false)
      expect(store[row.holder].value).toBe(`${row.prefix}: bad toml`)
      expect(commandsSince(0)).toEqual([row.write, ...RELOAD_AND_RESTART])
    })
  }

  it('the restart texts are the product\'s own', () => {
    expect([texts.CONFIG_RESTART_FAILED, texts.SETTINGS_RESTART_FAILED, texts.SERVER_RESTART_FAILED, texts.REMOVE_RESTART_FAILED]).toEqual([
      'Saved, but the agent failed to restart with the new config',
      'Saved, but the agent failed to restart with the new settings',
      'Saved, but the agent failed to restart with the new server',
      'Removed, but the agent failed to restart afterwards',
    ])
    expect(texts.SUBAGENTS_REFRESH_FAILED).toBe('Failed to refresh subagents:')
  })

  it('sends the write with the page agent and its arguments', async () => {
    const { store } = await storeFor('p1')
    await store.saveMcpServer('fs', SERVER_INPUT, null)
    await store.saveGeneralSettings(appConfig({ defaultSkills: ['a'] }))
    expect(bridge.callsOf('save_mcp_server')[0]?.args).toEqual({ profileId: 'p1', name: 'fs', originalName: null, input: SERVER_INPUT })
    expect(bridge.callsOf('save_general_settings')[0]?.args).toEqual({ profileId: 'p1', settings: appConfig({ defaultSkills: ['a'] }) })
  })

  it('the config save shows its saving state only while it runs', async () => {
    const { store } = await storeFor('p1')
    const saving = store.saveConfig('x')
    expect(store.isSaving.value).toBe(true)
    await saving
    expect(store.isSaving.value).toBe(false)
  })

  it('the active agent also resyncs the chat; another agent does not', async () => {
    const inactive = (await storeFor('p1')).store
    await inactive.saveGeneralSettings(appConfig())
    expect(bridge.callsOf('list_models')).toEqual([])
    vi.resetModules()
    const active = (await storeFor('p1', true)).store
    await active.saveGeneralSettings(appConfig())
    expect(bridge.callsOf('list_models')).toHaveLength(1)
  })
})

describe('skills and sub-agents', () => {
  it('a skill save or delete refreshes the live lists and never restarts the agent', async () => {
    const { store } = await storeFor('p1')
    await store.saveSkill('commit-style', 'text')
    await store.deleteSkill('commit-style')
    expect(commandsSince(0)).toEqual(['save_skill_content', ...LIVE, 'delete_skill', ...LIVE])
    expect(bridge.callsOf('save_skill_content')[0]?.args).toEqual({ profileId: 'p1', name: 'commit-style', content: 'text' })
    expect(store.availableSkills.value).toEqual(['commit-style'])
  })

  it('a sub-agent save or delete lists the sub-agents again; a failure goes to the caller', async () => {
    const { store } = await storeFor('p1')
    bridge.answers.list_subagents = () => [{ name: 'rev', description: '', model: '', provider: '', tools: [], maxIterations: null }]
    await store.saveSubagent('rev', 'x')
    expect(commandsSince(0)).toEqual(['save_subagent_content', 'list_subagents'])
    expect(store.availableSubagents.value.map((agent) => agent.name)).toEqual(['rev'])
    bridge.answers.delete_subagent = refusal('busy')
    await expect(store.deleteSubagent('rev')).rejects.toEqual({ kind: 'other', message: 'busy' })
  })

  it('a failed sub-agent listing is only logged and keeps the list', async () => {
    const { module, store } = await storeFor('p1')
    store.availableSubagents.value = [{ name: 'kept', description: '', model: null, provider: null, tools: null, maxIterations: null }]
    bridge.answers.list_subagents = refusal('gone')
    await store.refreshSubagents()
    expect(consoleError).toHaveBeenCalledWith(module.SUBAGENTS_REFRESH_FAILED, { kind: 'other', message: 'gone' })
    expect(store.availableSubagents.value.map((agent) => agent.name)).toEqual(['kept'])
  })
})

describe('loads', () => {
  it('loadAll empties every loaded value at once, then starts every load', async () => {
    const { store } = await storeFor('p1')
    store.loadAll()
    await settle()
    expect(store.configContent.value).not.toBe('')
    expect(store.availableTools.value).toEqual([TOOL])
    const start = bridge.calls.length
    store.loadAll()
    expect([store.structuredConfig.value, store.configContent.value, store.configPath.value]).toEqual([null, '', ''])
    expect([store.systemPromptContent.value, store.systemPromptPath.value]).toEqual(['', ''])
    expect([store.availableSkills.value, store.availableTools.value, store.mcpServers.value, store.availableSubagents.value]).toEqual([[], [], [], []])
    expect(new Set(commandsSince(start))).toEqual(
      new Set(['read_config_structured', 'get_config_path', 'read_config', 'get_system_prompt_path', 'read_system_prompt', 'list_subagents', 'start_agent']),
    )
    await settle()
    expect(store.systemPromptPath.value).toBe('/data/profiles/p1/system.md')
    expect(store.structuredConfig.value).toEqual(appConfig())
  })

  it('a failed start is logged with the agent id and lists nothing', async () => {
    const { module, store } = await storeFor('p1')
    bridge.answers.start_agent = refusal('no provider')
    await store.refreshLive()
    expect(consoleError).toHaveBeenCalledWith(module.startFailedText('p1'), { kind: 'other', message: 'no provider' })
    expect(module.startFailedText('p1')).toBe("Failed to start agent 'p1':")
    expect(commandsSince(0)).toEqual(['start_agent'])
  })

  it('each live list is replaced only by a successful listing', async () => {
    const { store } = await storeFor('p1')
    store.availableTools.value = [{ name: 'old', description: '' }]
    bridge.answers.list_available_tools = refusal('starting')
    bridge.answers.list_available_skills = () => ['fresh']
    await store.refreshLive()
    expect(store.availableTools.value).toEqual([{ name: 'old', description: '' }])
    expect(store.availableSkills.value).toEqual(['fresh'])
    expect(bridge.callsOf('list_available_skills')[0]?.args).toEqual({ connectionId: 'local:p1' })
  })

  it('an answer for an agent the page has left is dropped', async () => {
    bridge = installAnsweringBridge(agentAnswers())
    const { createAgentSettings } = await import('./agentSettings')
    await (await import('./profiles')).reloadProfiles()
    let id: string | null = 'p1'
    const store = createAgentSettings(() => id)
    const loading = store.loadStructuredConfig()
    id = 'p2'
    await loading
    expect(store.structuredConfig.value).toBeNull()
  })

  it('an MCP entry that cannot be read answers null with the message', async () => {
    const { store } = await storeFor('p1')
    bridge.answers.get_mcp_server = refusal("no MCP server 'x'")
    expect(await store.getMcpServer('x')).toBeNull()
    expect(store.mcpError.value).toBe("no MCP server 'x'")
  })

  it('the identity file is saved without a restart', async () => {
    const { store } = await storeFor('p1')
    expect(await store.saveSystemPrompt('New identity')).toBe(true)
    expect(store.systemPromptContent.value).toBe('New identity')
    expect(commandsSince(0)).toEqual(['save_system_prompt'])
  })
})

describe('without an agent', () => {
  it('every operation refuses with "No agent selected" and sends nothing', async () => {
    const { module, store } = await storeFor(null)
    const refused = module.NO_AGENT_SELECTED
    expect(refused).toBe('No agent selected')
    expect(await store.saveGeneralSettings(appConfig())).toBe(false)
    expect(await store.saveMcpServer('fs', SERVER_INPUT, null)).toBe(false)
    expect(await store.saveConfig('x')).toBe(false)
    expect(await store.saveSystemPrompt('x')).toBe(false)
    await Promise.all([store.loadStructuredConfig(), store.loadConfig(), store.refreshLive(), store.refreshSubagents()])
    expect([store.structuredError.value, store.mcpError.value, store.error.value, store.systemPromptError.value]).toEqual([
      refused,
      refused,
      refused,
      refused,
    ])
    for (const operation of [() => store.getSkillContent('a'), () => store.saveSubagent('a', 'x'), () => store.deleteSkill('a')]) {
      await expect(operation()).rejects.toThrow(refused)
    }
    expect(bridge.calls).toEqual([])
  })

  it('useAgentSettings outside a settings page throws', async () => {
    const module = await import('./agentSettings')
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(() => module.useAgentSettings()).toThrow(module.NO_SETTINGS_PAGE)
    expect(module.NO_SETTINGS_PAGE).toBe('useAgentSettings() needs an agent settings page above it')
    expect(warn).toHaveBeenCalled()
  })
})
