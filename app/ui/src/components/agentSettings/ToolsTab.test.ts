// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ToolSummaryDto } from '../../bindings'
import { reloadProfiles } from '../../stores/profiles'
import { agentAnswers, appConfig, refusal } from '../../testdata/agentSettingsFixtures'
import { all, click, find, flush, mountTab, type MountedTab } from '../../testdata/agentSettingsHost'
import { installAnsweringBridge } from '../../testdata/answeringBridge'
import ToolsTab from './ToolsTab.vue'

let bridge: ReturnType<typeof installAnsweringBridge>
let mounted: MountedTab | null = null

beforeEach(async () => {
  bridge = installAnsweringBridge(agentAnswers())
  vi.spyOn(console, 'error').mockImplementation(() => {})
  await reloadProfiles()
})

afterEach(() => {
  mounted?.app.unmount()
  mounted = null
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

const tools = (...names: string[]): ToolSummaryDto[] => names.map((name) => ({ name, description: `What ${name} does.` }))
const OFFERED = tools('fs__read', 'execute_command', 'read_file', 'fs__write', 'delegate_task', 'a__b__c')

async function showTools(allowed: string[] | null, offered = OFFERED) {
  mounted = mountTab(ToolsTab)
  mounted.store.availableTools.value = offered
  mounted.store.structuredConfig.value = allowed === null ? null : appConfig({ alwaysAllowedTools: allowed, defaultSkills: ['s'] })
  await flush()
  return mounted
}

function groupShape(root: HTMLElement) {
  return all(root, '[data-tool-group]').map((group) => [
    group.dataset.label,
    all(group, '[data-tool-row]').map((row) => row.dataset.name),
  ])
}

function switchOf(root: HTMLElement, name: string): HTMLElement {
  return find(root, `[data-name="${name}"] [role="switch"]`)
}

describe('ToolsTab', () => {
  it('groups built-ins in their order, then each MCP server by name', async () => {
    const { root } = await showTools([])
    expect(find(root, '[data-tools-heading]').textContent).toBe('Available Tools (6)')
    expect(groupShape(root)).toEqual([
      ['Built-in', ['read_file', 'delegate_task', 'execute_command']],
      ['MCP · a', ['a__b__c']],
      ['MCP · fs', ['fs__read', 'fs__write']],
    ])
    expect(all(root, '[data-always-allow-header]')).toHaveLength(1)
    expect(find(root, '[data-tools-hint]').textContent).toBe(
      'Always-allowed tools run without asking for approval, whatever their arguments — allowing execute_command allows every shell command.',
    )
    expect(switchOf(root, 'fs__read').getAttribute('aria-label')).toBe('Always allow fs__read')
  })

  it('before the settings are read: no switches, no header, no save; no tools says so', async () => {
    const { root, store } = await showTools(null)
    expect(all(root, '[role="switch"]')).toEqual([])
    expect(root.querySelector('[data-tools-save]')).toBeNull()
    expect(root.querySelector('[data-always-allow-header]')).toBeNull()
    expect(root.querySelector('[data-tools-hint]')).toBeNull()
    store.availableTools.value = []
    await flush()
    expect(find(root, '[data-no-tools]').textContent).toBe('No tools registered')
    expect(find(root, '[data-tools-heading]').textContent).toBe('Available Tools (0)')
  })

  it('saves the working list with the other settings unchanged, then restarts', async () => {
    const { root } = await showTools(['gone__x', 'read_file'])
    const unavailable = all(root, '[data-unavailable-row]')
    expect(unavailable.map((row) => row.dataset.name)).toEqual(['gone__x'])
    expect(unavailable[0]?.textContent).toContain('Not reported by the agent right now, e.g. its MCP server is disconnected.')
    expect(switchOf(root, 'gone__x').getAttribute('aria-checked')).toBe('true')
    const save = find(root, '[data-tools-save]') as HTMLButtonElement
    expect(save.disabled).toBe(true)
    await click(switchOf(root, 'gone__x'))
    // Switched off, the row stays until the next save.
    expect(all(root, '[data-unavailable-row]').map((row) => row.dataset.name)).toEqual(['gone__x'])
    await click(switchOf(root, 'fs__read'))
    bridge.answers.read_config_structured = () => appConfig({ alwaysAllowedTools: ['read_file', 'fs__read'], defaultSkills: ['s'] })
    bridge.answers.list_available_tools = () => OFFERED
    await click(save)
    expect(bridge.callsOf('save_general_settings')[0]?.args).toEqual({
      profileId: 'p1',
      settings: appConfig({ alwaysAllowedTools: ['read_file', 'fs__read'], defaultSkills: ['s'] }),
    })
    expect(bridge.callsOf('restart_agent')).toHaveLength(1)
    expect(save.disabled).toBe(true)
    expect(root.querySelector('[data-unavailable-row]')).toBeNull()
  })

  it('switching on and off again still counts as a change and saves the same list', async () => {
    const { root } = await showTools(['read_file'])
    await click(switchOf(root, 'fs__write'))
    await click(switchOf(root, 'fs__write'))
    await click(find(root, '[data-tools-save]'))
    expect(bridge.callsOf('save_general_settings')[0]?.args).toMatchObject({ settings: { alwaysAllowedTools: ['read_file'] } })
    expect(bridge.callsOf('restart_agent')).toHaveLength(1)
  })

  it('a refused save keeps the working list for a retry; a failed restart says so', async () => {
    const { root } = await showTools([])
    await click(switchOf(root, 'read_file'))
    bridge.answers.save_general_settings = refusal('read-only file')
    await click(find(root, '[data-tools-save]'))
    expect(find(root, '[data-tools-error]').textContent).toBe('read-only file')
    expect(switchOf(root, 'read_file').getAttribute('aria-checked')).toBe('true')
    expect((find(root, '[data-tools-save]') as HTMLButtonElement).disabled).toBe(false)
    bridge.answers.save_general_settings = () => null
    bridge.answers.restart_agent = refusal('no key')
    await click(find(root, '[data-tools-save]'))
    expect(find(root, '[data-tools-error]').textContent).toBe('Saved, but the agent failed to restart with the new settings: no key')
  })
})
