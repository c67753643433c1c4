// @vitest-environment happy-dom
// The Advanced and Subagents tabs, and a tab without a settings page.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h } from 'vue'
import { NEW_SUBAGENT_TEMPLATE, SUBAGENT_NAME_INVALID } from '../../lib/namedFileEditor'
import { NO_SETTINGS_PAGE } from '../../stores/agentSettings'
import { reloadProfiles } from '../../stores/profiles'
import { agentAnswers, refusal } from '../../testdata/agentSettingsFixtures'
import { all, buttonNamed, click, find, flush, mountTab, typeInto, type MountedTab } from '../../testdata/agentSettingsHost'
import { installAnsweringBridge } from '../../testdata/answeringBridge'
import AdvancedTab from './AdvancedTab.vue'
import SubagentsTab from './SubagentsTab.vue'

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
  vi.useRealTimers()
})

describe('AdvancedTab', () => {
  async function showConfig() {
    mounted = mountTab(AdvancedTab)
    await mounted.store.loadConfig()
    await flush()
    return mounted
  }

  const text = (root: HTMLElement) => (find(root, '[data-config-text]') as HTMLTextAreaElement).value

  it('keeps the typed text after a failed save, and Discard goes back to the file', async () => {
    const { root } = await showConfig()
    expect(find(root, '[data-config-path]').textContent).toBe('/data/profiles/p1/config.toml')
    expect(text(root)).toBe('max_iterations = 12\n')
    await typeInto(find(root, '[data-config-text]'), 'max_iterations = [')
    bridge.answers.save_config = refusal('Permission denied')
    await click(buttonNamed(root, 'Save'))
    expect(find(root, '[data-config-error]').textContent).toBe('Permission denied')
    expect(text(root)).toBe('max_iterations = [')
    await click(buttonNamed(root, 'Discard'))
    expect(text(root)).toBe('max_iterations = 12\n')
  })

  it('a saved file that breaks the restart shows the config prefix and keeps the text', async () => {
    const { root } = await showConfig()
    await typeInto(find(root, '[data-config-text]'), 'broken = ')
    bridge.answers.read_config = () => 'broken = '
    bridge.answers.restart_agent = refusal('expected a value')
    await click(buttonNamed(root, 'Save'))
    expect(bridge.callsOf('save_config')[0]?.args).toEqual({ profileId: 'p1', content: 'broken = ' })
    expect(find(root, '[data-config-error]').textContent).toBe(
      'Saved, but the agent failed to restart with the new config: expected a value',
    )
    expect(text(root)).toBe('broken = ')
  })

  it('"Copy path" copies and reads "Copied!" for 1500 ms', async () => {
    const written: string[] = []
    Object.defineProperty(navigator, 'clipboard', {
      value: { writeText: async (value: string) => void written.push(value) },
      configurable: true,
    })
    const { root } = await showConfig()
    vi.useFakeTimers()
    const button = find(root, '[data-copy-path]')
    expect(button.title).toBe('Copy path')
    button.click()
    await vi.advanceTimersByTimeAsync(0)
    expect(written).toEqual(['/data/profiles/p1/config.toml'])
    expect(button.title).toBe('Copied!')
    await vi.advanceTimersByTimeAsync(1499)
    expect(button.title).toBe('Copied!')
    await vi.advanceTimersByTimeAsync(1)
    expect(button.title).toBe('Copy path')
  })
})

describe('SubagentsTab', () => {
  it('a new sub-agent from the template is listed without model tag or tool count', async () => {
    mounted = mountTab(SubagentsTab)
    await flush()
    const { root } = mounted
    expect(root.textContent).toContain('No subagent profiles yet')
    await click(buttonNamed(root, 'Create first subagent'))
    expect(find(root, '[data-editor-title]').textContent).toBe('New subagent')
    expect((find(root, '[data-editor-content]') as HTMLTextAreaElement).value).toBe(NEW_SUBAGENT_TEMPLATE)
    await typeInto(find(root, '[data-editor-name]'), 'Code Reviewer')
    await click(buttonNamed(root, 'Save'))
    expect(find(root, '[data-editor-error]').textContent).toBe(SUBAGENT_NAME_INVALID)
    await typeInto(find(root, '[data-editor-name]'), 'code-reviewer')
    bridge.answers.list_subagents = () => [
      { name: 'code-reviewer', description: '', model: '', provider: '', tools: [], maxIterations: null },
      { name: 'writer', description: 'Writes docs', model: 'big', provider: 'p', tools: ['read_file', 'search'], maxIterations: null },
      { name: 'one', description: '', model: null, provider: null, tools: ['search'], maxIterations: null },
    ]
    await click(buttonNamed(root, 'Save'))
    expect(bridge.callsOf('save_subagent_content')[0]?.args).toEqual({ profileId: 'p1', name: 'code-reviewer', content: NEW_SUBAGENT_TEMPLATE })
    expect(bridge.callsOf('restart_agent')).toEqual([])
    const rows = all(root, '[data-file-row]')
    expect(rows.map((row) => row.dataset.name)).toEqual(['code-reviewer', 'writer', 'one'])
    expect(rows[0]?.querySelector('[data-model-tag], [data-tool-count], [data-description]')).toBeNull()
    expect(find(rows[1] as HTMLElement, '[data-model-tag]').textContent).toBe('big')
    expect(find(rows[1] as HTMLElement, '[data-tool-count]').textContent).toBe('2 tools')
    expect(find(rows[1] as HTMLElement, '[data-description]').textContent).toBe('Writes docs')
    expect(find(rows[2] as HTMLElement, '[data-tool-count]').textContent).toBe('1 tool')
  })
})

describe('a tab without a settings page', () => {
  it('fails with the text that names the missing page', () => {
    const errors: unknown[] = []
    const app = createApp({ render: () => h(SubagentsTab) })
    app.config.errorHandler = (error) => void errors.push(error)
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    app.mount(document.createElement('div'))
    expect((errors[0] as Error).message).toBe(NO_SETTINGS_PAGE)
    app.unmount()
  })
})
