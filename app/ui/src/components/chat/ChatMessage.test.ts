// @vitest-environment happy-dom
// A transcript message as the chat view passes it: a snapshot replaced as a
// whole on every update. The store behind the permission prompts runs over a
// bridge whose calls the test reads.
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { createApp, h, nextTick, shallowRef, type App } from 'vue'
import type { Decision, PermissionRequestPayload } from '../../bindings'
import { installGatedBridge, settle } from '../../testdata/gatedBridge'
import { installConformingNodeIterator } from '../../testdata/nodeIterator'
import type { TranscriptBlock, TranscriptMessage } from '../../stores/sessions'
import ChatMessage from './ChatMessage.vue'
import MarkdownView from './MarkdownView.vue'

type Bridge = ReturnType<typeof installGatedBridge>
const CONNECTION = 'local:default'
const SESSION = 'session-1'

let bridge: Bridge
let app: App | null = null

beforeAll(async () => {
  installConformingNodeIterator()
  bridge = installGatedBridge()
  const store = await import('../../stores/sessions')
  await store.installSessionListeners()
})

beforeEach(() => {
  bridge.calls.length = 0
})

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
})

function mount(first: TranscriptMessage) {
  const message = shallowRef(first)
  const root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp({ render: () => h(ChatMessage, { message: message.value }) })
  app.mount(root)
  return {
    root,
    /** Hands the component a new snapshot, as the view does once a frame. */
    async update(next: TranscriptMessage) {
      message.value = next
      await nextTick()
    },
  }
}

const assistant = (blocks: TranscriptBlock[], streaming: boolean): TranscriptMessage => ({
  id: `${SESSION}-1`,
  role: 'assistant',
  content: '',
  timestamp: new Date(),
  blocks: structuredClone(blocks),
  ...(streaming ? { isStreaming: true as const } : {}),
})

const thinking = (index: number, text: string): TranscriptBlock => ({
  type: 'thinking',
  id: `${SESSION}-1-${index}`,
  text,
})
const tool = (id: string, name: string, input: Record<string, string>): TranscriptBlock => ({
  type: 'tool',
  id,
  tool: { id, name, status: 'in_progress', input, timestamp: new Date() },
})
const text = (index: number, markdown: string): TranscriptBlock => ({
  type: 'text',
  id: `${SESSION}-1-${index}`,
  text: markdown,
})

const openThinkingTexts = (root: Element) =>
  [...root.querySelectorAll('[data-thinking-text]')].map((element) => element.textContent)

describe('ChatMessage: an assistant turn', () => {
  it('opens thinking that becomes the last block while streaming, and closes all when streaming stops', async () => {
    const blocks = [thinking(0, 'Plan the listing.')]
    const view = mount(assistant(blocks, true))
    await nextTick()
    const message = view.root.querySelector('[data-message="assistant"]')
    expect(message?.hasAttribute('data-streaming')).toBe(true)
    expect(openThinkingTexts(view.root)).toEqual(['Plan the listing.'])
    expect(view.root.textContent).toContain('thinking...')

    blocks.push(tool('call_1', 'list_dir', { path: 'src' }), text(2, 'Found **two** files.'))
    await view.update(assistant(blocks, true))
    // No longer last, but the user has not closed it.
    expect(openThinkingTexts(view.root)).toEqual(['Plan the listing.'])
    expect(view.root.querySelector('[data-markdown] strong')?.textContent).toBe('two')
    expect(view.root.querySelector('[data-tool-block]')?.getAttribute('data-status')).toBe('in_progress')

    blocks.push(thinking(3, 'Check the sizes'))
    await view.update(assistant(blocks, true))
    expect(openThinkingTexts(view.root)).toEqual(['Plan the listing.', 'Check the sizes'])

    // Closed by the user while it is still the last block: it stays closed.
    const toggles = view.root.querySelectorAll<HTMLButtonElement>('[data-thinking] > button')
    expect(toggles[1]?.textContent).toBe('◈Thinking▲')
    toggles[1]?.click()
    await nextTick()
    blocks[3] = thinking(3, 'Check the sizes too.')
    await view.update(assistant(blocks, true))
    expect(openThinkingTexts(view.root)).toEqual(['Plan the listing.'])
    expect(toggles[1]?.textContent).toBe('◈Thinking▼')

    await view.update(assistant(blocks, false))
    expect(openThinkingTexts(view.root)).toEqual([])
    expect(message?.hasAttribute('data-streaming')).toBe(false)
    expect(view.root.textContent).not.toContain('thinking...')
  })

  it('opens a tool row on a click: the input fields, the output and its notes', async () => {
    const block: TranscriptBlock = {
      type: 'tool',
      id: 'call_9',
      tool: {
        id: 'call_9',
        name: 'execute_command',
        status: 'failed',
        input: { command: 'make', timeout: 5 },
        output: 'Command timed out after 5 s\nbuilding\n[output truncated at 65536 bytes]',
        timestamp: new Date(),
      },
    }
    const view = mount(assistant([block], false))
    const row = view.root.querySelector('[data-tool-block]')
    expect(row?.getAttribute('data-status')).toBe('failed')
    expect(row?.querySelector('button')?.textContent).toBe('✗execute_commandmake▼')
    row?.querySelector('button')?.click()
    await nextTick()
    expect(row?.querySelector('[data-tool-input] dl')?.textContent).toBe('timeout5')
    expect(row?.querySelector('[data-tool-output] pre')?.textContent).toBe('Command timed out after 5 s\nbuilding')
    expect([...(row?.querySelectorAll('[data-tool-output] p') ?? [])].map((p) => p.textContent?.trim())).toEqual([
      '⏱ Command timed out and was killed — partial output shown above.',
      '⚠ Output capped at 65536 bytes.',
    ])
  })
})

describe('ChatMessage: permission prompts', () => {
  const request = (toolCallId: string, toolName: string, input: Record<string, string>): PermissionRequestPayload => ({
    connectionId: CONNECTION,
    sessionId: SESSION,
    toolCallId,
    toolName,
    subagent: null,
    input,
    notified: false,
  })

  const rows: Array<[string, Decision]> = [
    ['Allow', 'allow_once'],
    ['Always allow', 'allow_always'],
    ['Reject', 'reject_once'],
    ['Always reject', 'reject_always'],
  ]
  for (const [label, decision] of rows) {
    it(`shows a pending request under its tool row; "${label}" answers ${decision}`, async () => {
      const id = `call_${decision}`
      const view = mount(assistant([tool(id, 'execute_command', { command: 'rm -rf build' })], true))
      bridge.deliver('permission:request', request(id, 'execute_command', { command: 'rm -rf build' }))
      await nextTick()
      const prompt = view.root.querySelector(`[data-tool-block] [data-permission-prompt]`)
      expect(prompt).not.toBeNull()
      expect(prompt?.textContent).toContain(
        '"Always allow" remembers this exact command only — variations will ask again.',
      )
      const buttons = [...(prompt?.querySelectorAll('button') ?? [])]
      expect(buttons.map((button) => button.textContent?.trim())).toEqual(rows.map(([text]) => text))
      buttons.find((button) => button.textContent?.trim() === label)?.click()
      await settle()
      expect(bridge.calls.map(({ cmd, args }) => [cmd, args])).toEqual([
        ['respond_permission', { toolCallId: id, decision, connectionId: CONNECTION }],
      ])
      bridge.last('respond_permission').resolve(null)
      await settle()
      expect(view.root.querySelector('[data-permission-prompt]')).toBeNull()
    })
  }

  it('shows the fields of a request that has input, without the command note', async () => {
    const view = mount(assistant([tool('call_w', 'write_file', { path: 'a.txt', content: 'hello' })], true))
    bridge.deliver('permission:request', request('call_w', 'write_file', { path: 'a.txt', content: 'hello' }))
    await nextTick()
    const prompt = view.root.querySelector('[data-tool-block] [data-permission-prompt]')
    expect(prompt?.querySelector('dl')?.textContent).toBe('Contenthello')
    expect(prompt?.textContent).not.toContain('remembers this exact command')
    prompt?.querySelector('button')?.click()
    await settle()
    bridge.last('respond_permission').resolve(null)
  })

  it("shows the selected session's requests without a row as cards while the turn streams", async () => {
    const store = await import('../../stores/sessions')
    const listing = store.refreshSessions(CONNECTION)
    await settle()
    const at = '2026-01-01T00:00:00Z'
    bridge.last('list_all_sessions').resolve([
      { id: SESSION, title: 'T', createdAt: at, updatedAt: at, model: null, provider: null, skills: [], effort: null, contextTokens: null },
    ])
    await listing
    void store.useSessions().selectSession(SESSION, CONNECTION)
    await settle()

    const blocks = [tool('call_row', 'list_dir', {})]
    const view = mount(assistant(blocks, true))
    bridge.deliver('permission:request', request('call_row', 'list_dir', {}))
    bridge.deliver('permission:request', { ...request('call_sub', 'read_file', { path: 'x.md' }), subagent: 'helper' })
    bridge.deliver('permission:request', { ...request('call_elsewhere', 'read_file', { path: 'y' }), sessionId: 'other' })
    await nextTick()
    const cards = [...view.root.querySelectorAll('[data-subagent-permission]')]
    expect(cards.length).toBe(1)
    expect(cards[0]?.firstElementChild?.textContent).toBe('read_filex.md subagent helper')
    expect(cards[0]?.querySelector('[data-permission-prompt]')).not.toBeNull()
    expect(view.root.querySelectorAll('[data-tool-block] [data-permission-prompt]').length).toBe(1)

    await view.update(assistant(blocks, false))
    expect(view.root.querySelectorAll('[data-subagent-permission]').length).toBe(0)
  })
})

describe('ChatMessage: a user message', () => {
  it('shows the images, then the text with its line breaks', () => {
    const view = mount({
      id: `${SESSION}-0`,
      role: 'user',
      content: 'look\nhere',
      timestamp: new Date(),
      images: [{ dataUrl: 'data:image/png;base64,AAAA', data: 'AAAA', mimeType: 'image/png' }],
    })
    const message = view.root.querySelector('[data-message="user"]')
    expect(message?.querySelector('img')?.getAttribute('alt')).toBe('attached image')
    expect(message?.querySelector('div')?.textContent).toBe('look\nhere')
  })

  it('shows no bubble for an empty text', () => {
    const view = mount({ id: `${SESSION}-0`, role: 'user', content: '', timestamp: new Date() })
    expect(view.root.querySelector('[data-message="user"] div')).toBeNull()
  })
})

describe('MarkdownView: links', () => {
  it('never lets a click navigate, and opens only web and mail addresses outside', async () => {
    const root = document.createElement('div')
    document.body.appendChild(root)
    const markdown =
      '[site](https://example.com/a) [mail](mailto:me@example.com) [file](./notes.md) ' +
      '<a href="javascript:alert(1)">script</a> <a href="data:text/html,x">data</a>'
    app = createApp({ render: () => h(MarkdownView, { text: markdown }) })
    app.mount(root)
    const links = [...root.querySelectorAll('a')]
    expect(links.map((link) => link.textContent)).toEqual(['site', 'mail', 'file', 'script', 'data'])
    const prevented = links.map(
      (link) => !link.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 })),
    )
    expect(prevented).toEqual([true, true, true, true, true])
    await settle()
    expect(bridge.calls.map(({ cmd, args }) => [cmd, args])).toEqual([
      ['plugin:opener|open_url', { url: 'https://example.com/a' }],
      ['plugin:opener|open_url', { url: 'mailto:me@example.com' }],
    ])
  })
})
