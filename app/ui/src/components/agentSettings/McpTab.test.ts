// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import type { McpServerDto } from '../../bindings'
import { reloadProfiles } from '../../stores/profiles'
import { agentAnswers, refusal, SERVER } from '../../testdata/agentSettingsFixtures'
import { all, buttonNamed, click, find, flush, hasButton, mountTab, typeInto, type MountedTab } from '../../testdata/agentSettingsHost'
import { installAnsweringBridge } from '../../testdata/answeringBridge'
import McpServerCard from './McpServerCard.vue'
import McpTab from './McpTab.vue'

let bridge: ReturnType<typeof installAnsweringBridge>
let mounted: MountedTab | null = null
const view = ref<'list' | 'edit'>('list')
const editingName = ref<string | null>(null)

const Host = defineComponent({
  setup: () => () =>
    h(McpTab, {
      view: view.value,
      'onUpdate:view': (value: 'list' | 'edit') => (view.value = value),
      editingName: editingName.value,
      'onUpdate:editingName': (value: string | null) => (editingName.value = value),
    }),
})

beforeEach(async () => {
  bridge = installAnsweringBridge(agentAnswers())
  vi.spyOn(console, 'error').mockImplementation(() => {})
  view.value = 'list'
  editingName.value = null
  await reloadProfiles()
})

afterEach(() => {
  mounted?.app.unmount()
  mounted = null
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

async function showTab(servers = [SERVER]) {
  mounted = mountTab(Host)
  mounted.store.mcpServers.value = servers
  await flush()
  return mounted.root
}

const WEB: McpServerDto = {
  name: 'web',
  command: null,
  args: [],
  env: {},
  url: 'http://localhost:8080/mcp',
  headers: { Authorization: 'Bearer t' },
  toolTimeoutSecs: 30,
}

function field(root: HTMLElement, selector: string): HTMLInputElement {
  return find(root, selector) as HTMLInputElement
}

async function addRow(root: HTMLElement, within: string, key: string, value: string) {
  await click(find(find(root, within), '[data-add-row]'))
  const row = all(find(root, within), '[data-key-value-row]').at(-1)
  if (row === undefined) throw new Error('no row added')
  await typeInto(find(row, '[data-row-key]'), key)
  await typeInto(find(row, '[data-row-value]'), value)
  await flush()
}

describe('McpTab', () => {
  it('a new command server: blank args dropped, spaces kept, saved(name) returns to the list', async () => {
    const root = await showTab([])
    expect(root.textContent).toContain('No MCP servers yet')
    await click(buttonNamed(root, 'Add first server'))
    expect([view.value, editingName.value]).toEqual(['edit', null])
    expect(find(root, '[data-editor-title]').textContent).toBe('New MCP server')
    expect(hasButton(root, 'Delete')).toBe(false)
    const save = find(root, '[data-mcp-save]') as HTMLButtonElement
    expect(save.disabled).toBe(true)
    await typeInto(field(root, '[data-mcp-name]'), ' fs ')
    await typeInto(field(root, '[data-mcp-command]'), ' npx ')
    for (const arg of ['-y', ' ', '']) {
      await click(buttonNamed(root, '+ Add argument'))
      await typeInto(all(root, '[data-arg-row] input').at(-1) as HTMLElement, arg)
    }
    await addRow(root, '[data-mcp-env]', ' ROOT ', '/tmp ')
    expect(save.disabled).toBe(false)
    await click(save)
    expect(bridge.callsOf('save_mcp_server')[0]?.args).toEqual({
      profileId: 'p1',
      name: 'fs',
      originalName: null,
      input: { command: 'npx', args: ['-y', ' '], env: { ROOT: '/tmp ' }, url: null, headers: {}, toolTimeoutSecs: null },
    })
    expect([view.value, editingName.value]).toEqual(['list', null])
    expect(all(root, '[data-mcp-card]').map((card) => card.dataset.name)).toEqual(['fs'])
  })

  it('the same env key twice stops the save with its text and sends nothing', async () => {
    const root = await showTab()
    await click(buttonNamed(root, '+ Add server'))
    await typeInto(field(root, '[data-mcp-name]'), 'fs')
    await addRow(root, '[data-mcp-env]', 'API_KEY', '1')
    await addRow(root, '[data-mcp-env]', ' API_KEY ', '2')
    await click(find(root, '[data-mcp-save]'))
    expect(find(root, '[data-mcp-error]').textContent).toBe("Environment variable 'API_KEY' is listed twice")
    expect(bridge.callsOf('save_mcp_server')).toEqual([])
  })

  it('a URL server edited into command mode drops its headers; the timeout is kept', async () => {
    let answer: (server: McpServerDto) => void = () => {}
    bridge.answers.get_mcp_server = () => new Promise((resolve) => (answer = resolve))
    const root = await showTab([{ ...SERVER, name: 'web' }])
    await click(find(root, '[data-mcp-card]'))
    expect([view.value, editingName.value]).toEqual(['edit', 'web'])
    expect(find(root, '[data-mcp-loading]').textContent).toBe('Loading…')
    answer(WEB)
    await flush()
    expect(find(root, '[data-mcp-form]').dataset.mode).toBe('url')
    expect(field(root, '[data-mcp-url]').value).toBe('http://localhost:8080/mcp')
    expect(all(root, '[data-mcp-headers] [data-row-key]').map((input) => (input as HTMLInputElement).value)).toEqual(['Authorization'])
    expect(field(root, '[data-mcp-timeout]').value).toBe('30')
    await click(find(root, '[data-mode-button="command"]'))
    await typeInto(field(root, '[data-mcp-command]'), 'uvx')
    await click(find(root, '[data-mcp-save]'))
    expect(bridge.callsOf('save_mcp_server')[0]?.args).toEqual({
      profileId: 'p1',
      name: 'web',
      originalName: 'web',
      input: { command: 'uvx', args: [], env: {}, url: null, headers: {}, toolTimeoutSecs: 30 },
    })
  })

  it('a command server edited into URL mode drops its arguments and environment', async () => {
    bridge.answers.get_mcp_server = () => ({ ...WEB, name: 'fs', command: 'npx', args: ['-y'], env: { A: '1' }, url: null, headers: {}, toolTimeoutSecs: null })
    const root = await showTab()
    await click(find(root, '[data-mcp-card]'))
    expect(field(root, '[data-mcp-command]').value).toBe('npx')
    await click(find(root, '[data-mode-button="url"]'))
    await typeInto(field(root, '[data-mcp-url]'), ' http://127.0.0.1:9/mcp ')
    await addRow(root, '[data-mcp-headers]', 'X-Token', 'abc')
    await click(find(root, '[data-mcp-save]'))
    expect(bridge.callsOf('save_mcp_server')[0]?.args).toMatchObject({
      input: { command: null, args: [], env: {}, url: 'http://127.0.0.1:9/mcp', headers: { 'X-Token': 'abc' }, toolTimeoutSecs: null },
    })
  })

  it('a failed restart keeps the form open with its text; the back end\'s refusal shows the same way', async () => {
    const root = await showTab([])
    await click(buttonNamed(root, '+ Add server'))
    await typeInto(field(root, '[data-mcp-name]'), 'fs')
    await typeInto(field(root, '[data-mcp-command]'), 'npx')
    bridge.answers.restart_agent = refusal('spawn failed')
    await click(find(root, '[data-mcp-save]'))
    expect(view.value).toBe('edit')
    expect(find(root, '[data-mcp-error]').textContent).toBe('Saved, but the agent failed to restart with the new server: spawn failed')
    expect((find(root, '[data-mcp-save]') as HTMLButtonElement).textContent).toBe('Save')
    bridge.answers.save_mcp_server = refusal("Invalid MCP server name 'f s'")
    await typeInto(field(root, '[data-mcp-name]'), 'f s')
    await click(find(root, '[data-mcp-save]'))
    expect(find(root, '[data-mcp-error]').textContent).toBe("Invalid MCP server name 'f s'")
    expect(view.value).toBe('edit')
  })

  it('a timeout below one or with a fraction does not submit', async () => {
    const root = await showTab([])
    await click(buttonNamed(root, '+ Add server'))
    await typeInto(field(root, '[data-mcp-name]'), 'fs')
    for (const bad of ['0', '2.5']) {
      await typeInto(field(root, '[data-mcp-timeout]'), bad)
      await flush()
      find(root, '[data-mcp-form]').dispatchEvent(new Event('submit', { cancelable: true }))
      await flush()
    }
    expect(bridge.callsOf('save_mcp_server')).toEqual([])
  })

  it('Delete removes the server and returns to the list; a failed restart stays', async () => {
    bridge.answers.get_mcp_server = () => WEB
    const root = await showTab([{ ...SERVER, name: 'web' }])
    await click(find(root, '[data-mcp-card]'))
    bridge.answers.restart_agent = refusal('down')
    await click(buttonNamed(root, 'Delete'))
    expect(find(root, '[data-mcp-error]').textContent).toBe('Removed, but the agent failed to restart afterwards: down')
    expect(view.value).toBe('edit')
    bridge.answers.restart_agent = () => null
    await click(buttonNamed(root, 'Delete'))
    expect(bridge.callsOf('delete_mcp_server').map((call) => call.args)).toEqual([
      { profileId: 'p1', name: 'web' },
      { profileId: 'p1', name: 'web' },
    ])
    expect(view.value).toBe('list')
  })

  it('a host can open a server by setting the two-way bindings', async () => {
    bridge.answers.get_mcp_server = () => WEB
    const root = await showTab()
    editingName.value = 'web'
    view.value = 'edit'
    await flush()
    expect(find(root, '[data-editor-title]').textContent).toBe('web')
    expect(bridge.callsOf('get_mcp_server')[0]?.args).toEqual({ profileId: 'p1', name: 'web' })
  })
})

describe('McpServerCard', () => {
  const rows: Array<[Partial<typeof SERVER>, string, string]> = [
    [{ toolCount: 1 }, 'stdio · 1 tool', 'true'],
    [{ toolCount: 0, transport: 'http' }, 'http · 0 tools', 'true'],
    [{ connected: false, error: 'connection refused' }, 'connection refused', 'false'],
  ]
  for (const [change, detail, connected] of rows) {
    it(`shows "${detail}"`, async () => {
      mounted = mountTab(defineComponent({ setup: () => () => h(McpServerCard, { server: { ...SERVER, ...change } }) }))
      await flush()
      expect(find(mounted.root, '[data-mcp-detail]').textContent).toBe(detail)
      expect(find(mounted.root, '[data-connected]').dataset.connected).toBe(connected)
    })
  }
})
