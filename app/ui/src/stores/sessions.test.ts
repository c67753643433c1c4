// The sessions store over the real bindings: whole turns replayed from a
// recording of the back end, and the orders of answers and events a
// recording cannot pin driven by hand.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { MessageDto } from '../bindings'
import { installGatedBridge, settle } from '../testdata/gatedBridge'
import recordedChat from '../testdata/recorded/chat.json'
import { installReplayBridge, type RecordedFixture } from '../testdata/replayBridge'
import type { TranscriptMessage } from './sessions'

const notifier = vi.hoisted(() => ({
  initNotifications: vi.fn(async () => {}),
  notifyTurnFinished: vi.fn(),
  notifyTurnFailed: vi.fn(),
  notifyApprovalNeeded: vi.fn(),
}))
vi.mock('./notifications', () => ({ useNotifications: () => notifier }))

type Store = typeof import('./sessions')
const fixture = recordedChat as RecordedFixture
const C = fixture.connectionId
const settings = { mode: 'code', effort: null } as const

let store: Store
let consoleError: ReturnType<typeof vi.spyOn>

async function freshStore(): Promise<Store> {
  vi.resetModules()
  return import('./sessions')
}

beforeEach(() => {
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
  for (const fn of Object.values(notifier)) fn.mockClear()
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

/** A transcript without what depends on the clock or on the turn still running. */
function comparable(messages: readonly TranscriptMessage[]) {
  return messages.map(({ timestamp: _t, isStreaming: _s, blocks, ...message }) => ({
    ...message,
    ...(blocks !== undefined
      ? {
          blocks: blocks.map((block) =>
            block.type === 'tool' ? { ...block, tool: { ...block.tool, timestamp: undefined } } : block,
          ),
        }
      : {}),
  }))
}

const until = async (condition: () => boolean, what: string) => {
  for (let tries = 0; tries < 200; tries++) {
    if (condition()) return
    await settle()
  }
  throw new Error(`never: ${what}`)
}

describe('a recorded chat', () => {
  it('streams thinking, a tool call and its permission, and matches its stored history', async () => {
    const replay = installReplayBridge(fixture.scenarios.chat ?? [])
    store = await freshStore()
    const sessions = store.useSessions()
    await store.installSessionListeners()
    await sessions.createSession('loopback-model', [], C, settings)
    const id = sessions.activeSessionId.value ?? ''
    expect(sessions.activeSession.value).toMatchObject({ title: 'New session', draft: true, provider: 'loopback' })

    const sent = sessions.sendMessage('  What is in the folder?  ', 'loopback-model')
    await until(() => 'call_1' in sessions.pendingPermissions.value, 'the permission request arrived')
    const live = sessions.messages.value
    expect(live[1]?.isStreaming).toBe(true)
    expect(live[1]?.blocks?.map((block) => block.type)).toEqual(['thinking', 'tool'])
    expect(live[1]?.blocks?.[1]).toMatchObject({ type: 'tool', tool: { status: 'in_progress', input: { path: '.' } } })
    expect(sessions.pendingPermissions.value.call_1).toEqual({
      connectionId: C,
      sessionId: id,
      toolCallId: 'call_1',
      toolName: 'list_dir',
      input: { path: '.' },
    })
    expect(notifier.notifyApprovalNeeded).toHaveBeenCalledWith(
      { connectionId: C, sessionId: id, sessionTitle: 'What is in the folder?', viewing: true },
      'call_1',
      'list_dir',
      null,
      false,
    )

    await sessions.respondPermission('call_1', 'allow_once')
    expect(sessions.pendingPermissions.value).toEqual({})
    await sent
    expect(sessions.isStreaming.value).toBe(false)
    expect(sessions.activeSession.value?.draft).toBeUndefined()
    expect(notifier.notifyTurnFinished).toHaveBeenCalledTimes(1)
    expect(sessions.isSessionFinished(id, C)).toBe(false)
    const streamed = comparable(sessions.messages.value)
    expect(streamed[1]?.blocks).toEqual([
      { type: 'thinking', id: `${id}-1-0`, text: "The user wants the folder's contents; list it." },
      {
        type: 'tool',
        id: 'call_1',
        tool: { id: 'call_1', name: 'list_dir', status: 'completed', input: { path: '.' }, output: 'notes.txt', timestamp: undefined },
      },
      { type: 'thinking', id: `${id}-1-2`, text: 'One file is there.' },
      { type: 'text', id: `${id}-1-3`, text: 'The folder holds one file: notes.txt.' },
    ])

    await store.loadSessionMessages(id, C)
    await replay.done
    expect(comparable(sessions.messages.value)).toEqual(streamed)
    expect(sessions.activeSession.value).toMatchObject({ title: 'What is in the folder?', contextTokens: 812 })
    expect(replay.unexpected).toEqual([])
    expect(sessions.errors.value).toEqual([])
  })

  it('a cancel during streaming raises nothing, and its partial reply is not stored', async () => {
    const replay = installReplayBridge(fixture.scenarios.cancel ?? [])
    store = await freshStore()
    const sessions = store.useSessions()
    await store.installSessionListeners()
    await sessions.createSession('loopback-model', [], C, settings)
    const id = sessions.activeSessionId.value ?? ''
    const sent = sessions.sendMessage('Count to one hundred.', 'loopback-model')
    await until(() => sessions.messages.value[1]?.blocks?.length === 1, 'the first chunk arrived')
    expect(await sessions.stopStreaming()).toBe(true)
    await sent
    expect(sessions.isStreaming.value).toBe(false)
    // The page keeps what it saw until the history is read again.
    // How far the model got before the cancel landed is the recording's.
    const streamed = (fixture.scenarios.cancel ?? [])
      .flatMap((step) => ('event' in step && step.event === 'stream:chunk' ? [step.payload as { text: string }] : []))
      .map((payload) => payload.text)
      .join('')
    expect(streamed.length).toBeGreaterThan(0)
    expect(sessions.messages.value[1]?.blocks).toEqual([{ type: 'text', id: `${id}-1-0`, text: streamed }])
    expect(notifier.notifyTurnFinished).not.toHaveBeenCalled()
    expect(sessions.isSessionFinished(id, C)).toBe(false)

    await store.loadSessionMessages(id, C)
    await replay.done
    expect(comparable(sessions.messages.value)).toEqual([
      { id: `${id}-0`, role: 'user', content: 'Count to one hundred.' },
    ])
    expect(replay.unexpected).toEqual([])
  })
})

function record(partial: Partial<MessageDto> & Pick<MessageDto, 'role'>): MessageDto {
  return {
    content: null,
    thinking: null,
    toolCalls: [],
    toolCallId: null,
    toolName: null,
    isError: false,
    images: [],
    ...partial,
  }
}

describe('historyToMessages', () => {
  beforeEach(async () => {
    installGatedBridge()
    store = await freshStore()
  })

  it('makes one assistant message of a whole turn', () => {
    const messages = store.historyToMessages(
      [
        record({ role: 'user', content: 'hi' }),
        record({ role: 'assistant', content: 'A' }),
        record({ role: 'assistant', toolCalls: [{ id: 't1', name: 'read_file', input: null }] }),
        record({ role: 'tool', toolCallId: 't1', content: 'ok' }),
        record({ role: 'assistant', content: 'B' }),
      ],
      's',
    )
    expect(comparable(messages)).toEqual([
      { id: 's-0', role: 'user', content: 'hi' },
      {
        id: 's-1',
        role: 'assistant',
        content: '',
        blocks: [
          { type: 'text', id: 's-1-0', text: 'A' },
          { type: 'tool', id: 't1', tool: { id: 't1', name: 'read_file', status: 'completed', output: 'ok', timestamp: undefined } },
          { type: 'text', id: 's-1-2', text: 'B' },
        ],
      },
    ])
  })

  const rows: Array<[string, MessageDto[], unknown]> = [
    [
      'two text records in a row join without a separator',
      [record({ role: 'assistant', content: 'one' }), record({ role: 'assistant', content: 'two' })],
      [{ id: 's-0', role: 'assistant', content: '', blocks: [{ type: 'text', id: 's-0-0', text: 'onetwo' }] }],
    ],
    [
      'a tool record after a user record changes nothing',
      [record({ role: 'user', content: 'q' }), record({ role: 'tool', toolCallId: 't9', content: 'x' })],
      [{ id: 's-0', role: 'user', content: 'q' }],
    ],
    [
      'a tool record of an unknown call changes nothing; a failed one is marked failed',
      [
        record({ role: 'assistant', toolCalls: [{ id: 't1', name: 'execute_command', input: { command: 'ls' } }] }),
        record({ role: 'tool', toolCallId: 't2', content: 'x' }),
        record({ role: 'tool', toolCallId: 't1', content: 'boom', isError: true }),
      ],
      [
        {
          id: 's-0',
          role: 'assistant',
          content: '',
          blocks: [
            {
              type: 'tool',
              id: 't1',
              tool: { id: 't1', name: 'execute_command', status: 'failed', input: { command: 'ls' }, output: 'boom', timestamp: undefined },
            },
          ],
        },
      ],
    ],
    [
      'an empty assistant record is skipped and other roles are ignored',
      [record({ role: 'assistant' }), record({ role: 'system', content: 'x' })],
      [],
    ],
    [
      'a stored image without text keeps an empty content',
      [record({ role: 'user', images: [{ data: 'AAAA', mimeType: 'image/png' }] })],
      [
        {
          id: 's-0',
          role: 'user',
          content: '',
          images: [{ dataUrl: 'data:image/png;base64,AAAA', data: 'AAAA', mimeType: 'image/png' }],
        },
      ],
    ],
  ]
  for (const [name, records, expected] of rows) {
    it(name, () => expect(comparable(store.historyToMessages(records, 's'))).toEqual(expected))
  }
})

describe('titleFromFirstMessage', () => {
  beforeEach(async () => {
    installGatedBridge()
    store = await freshStore()
  })

  const a48 = 'a'.repeat(48)
  const rows: Array<[string, string, number, string]> = [
    ['48 units stay whole', a48, 0, a48],
    ['49 units are cut at 48', `${a48}b`, 0, `${a48}…`],
    // Unit 48 is the first half of "😀": the cut falls before the pair.
    ['a surrogate pair across the cut is not split', `${'a'.repeat(47)}😀tail`, 0, `${'a'.repeat(47)}…`],
    ['a pair ending at unit 48 stays', `${'a'.repeat(46)}😀tail`, 0, `${'a'.repeat(46)}😀…`],
    ['images alone', '', 2, 'Image (2)'],
  ]
  for (const [name, text, images, expected] of rows) {
    it(name, () => expect(store.titleFromFirstMessage(text, images)).toBe(expected))
  }
})

describe('answers and events in any order', () => {
  let bridge: ReturnType<typeof installGatedBridge>

  beforeEach(async () => {
    bridge = installGatedBridge()
    store = await freshStore()
  })

  const meta = (id: string, extra: Record<string, unknown> = {}) => ({
    id,
    title: null,
    createdAt: '2026-01-01T00:00:00+00:00',
    updatedAt: '2026-01-01T00:00:00+00:00',
    model: 'm',
    provider: 'p',
    skills: [],
    effort: null,
    contextTokens: null,
    ...extra,
  })
  const conversation = (id: string, text: string) => ({
    meta: meta(id, { title: text }),
    messages: [record({ role: 'user', content: text })],
  })

  async function listed(connectionId: string, ids: string[]): Promise<void> {
    const done = store.refreshSessions(connectionId)
    bridge.last('list_all_sessions').resolve(ids.map((id) => meta(id)))
    await done
  }

  it('applies a late history answer to its own session, and drops one for a streaming or removed session', async () => {
    const sessions = store.useSessions()
    await listed(C, ['a', 'b', 'c'])
    const selectA = sessions.selectSession('a', C)
    const selectB = sessions.selectSession('b', C)
    const [historyA, historyB] = bridge.callsOf('get_session_messages')
    historyB?.resolve(conversation('b', 'for b'))
    historyA?.resolve(conversation('a', 'for a'))
    await settle()
    bridge.callsOf('activate_session').forEach((call) => call.resolve(null))
    await Promise.all([selectA, selectB])
    expect(sessions.activeSessionId.value).toBe('b')
    expect(sessions.sessions.value.find((s) => s.id === 'a')?.title).toBe('for a')
    expect(sessions.messages.value.map((m) => m.content)).toEqual(['for b'])

    // A removed session takes no answer.
    const loadC = store.loadSessionMessages('c', C)
    const removed = sessions.removeSession('c', C)
    bridge.last('delete_session').resolve(null)
    await removed
    bridge.last('get_session_messages').resolve(conversation('c', 'late'))
    await loadC
    expect(sessions.sessions.value.map((s) => s.id)).toEqual(['a', 'b'])

    // A session that started streaming keeps its live transcript.
    const reload = store.loadSessionMessages('b', C)
    const sent = sessions.sendMessage('next', null)
    bridge.last('get_session_messages').resolve(conversation('b', 'for b'))
    await settle()
    bridge.callsOf('get_session_messages').at(-2)?.resolve(conversation('b', 'stale'))
    await reload
    await settle()
    expect(sessions.isStreaming.value).toBe(true)
    expect(sessions.messages.value.map((m) => m.content)).toEqual(['for b', 'next', ''])
    bridge.last('send_prompt').resolve(null)
    await sent
  })

  it('marks a turn that ends in an unselected session unseen, until it is selected', async () => {
    const sessions = store.useSessions()
    await store.installSessionListeners()
    await listed(C, ['a', 'b'])
    const select = sessions.selectSession('a', C)
    bridge.last('get_session_messages').resolve(conversation('a', 'x'))
    await settle()
    bridge.last('activate_session').resolve(null)
    await select
    bridge.deliver('stream:done', { connectionId: C, sessionId: 'b', notice: 'the output token limit', notified: false })
    expect(sessions.isSessionFinished('b', C)).toBe(true)
    expect(notifier.notifyTurnFinished).toHaveBeenCalledWith(
      { connectionId: C, sessionId: 'b', sessionTitle: 'Untitled', viewing: false },
      'the output token limit',
      false,
    )
    const selectB = sessions.selectSession('b', C)
    await settle()
    expect(sessions.isSessionFinished('b', C)).toBe(false)
    expect(sessions.errors.value.map((e) => e.message)).toEqual(['The turn stopped early: the output token limit.'])
    bridge.last('get_session_messages').resolve(conversation('b', 'y'))
    await settle()
    bridge.last('activate_session').resolve(null)
    await selectB
  })

  it('ignores turn events of unknown sessions and of sessions that do not stream', async () => {
    const sessions = store.useSessions()
    await store.installSessionListeners()
    await listed(C, ['a'])
    bridge.deliver('stream:chunk', { connectionId: C, sessionId: 'a', text: 'late', isThinking: false })
    bridge.deliver('stream:chunk', { connectionId: 'local:other', sessionId: 'a', text: 'x', isThinking: false })
    expect(sessions.sessions.value[0]?.messages).toEqual([])
  })

  it('keeps the chosen effort and unlisted drafts across a listing', async () => {
    const sessions = store.useSessions()
    await listed(C, ['a'])
    const effort = sessions.setEffort('a', C, 'high')
    bridge.last('set_session_effort').resolve('high')
    await effort
    const created = sessions.createSession('m', [], C, settings)
    bridge.last('create_session').resolve({ id: 'd', settings: { mode: 'code', effort: 'default', provider: 'p' } })
    await created
    const other = store.refreshSessions('remote:s1')
    bridge.last('list_all_sessions').resolve([meta('r')])
    await other
    const again = store.refreshSessions(C)
    bridge.last('list_all_sessions').resolve([meta('a', { effort: 'low' }), meta('n')])
    await again
    expect(sessions.sessions.value.map((s) => [s.connectionId, s.id, s.effort])).toEqual([
      ['remote:s1', 'r', null],
      [C, 'd', null],
      [C, 'a', 'high'],
      [C, 'n', null],
    ])
  })

  it('answers every matching request with "always", and one per click', async () => {
    const sessions = store.useSessions()
    await store.installSessionListeners()
    const request = (toolCallId: string, toolName: string, input: unknown, sessionId = 'a') =>
      bridge.deliver('permission:request', { connectionId: C, sessionId, toolCallId, toolName, subagent: null, input, notified: false })
    request('t1', 'execute_command', { command: 'ls', cwd: '.' })
    request('t2', 'execute_command', { cwd: '.', command: 'ls' })
    request('t3', 'execute_command', { command: 'rm -rf x', cwd: '.' })
    request('t4', 'read_file', { path: 'a' })
    request('t5', 'read_file', { path: 'b' })
    request('t6', 'read_file', { path: 'c' }, 'other')
    const first = sessions.respondPermission('t1', 'allow_always')
    const again = sessions.respondPermission('t1', 'allow_always')
    bridge.callsOf('respond_permission').forEach((call) => call.resolve(null))
    await Promise.all([first, again])
    expect(bridge.callsOf('respond_permission').map((call) => call.args?.toolCallId)).toEqual(['t1', 't2'])
    const read = sessions.respondPermission('t4', 'reject_always')
    bridge.callsOf('respond_permission').slice(2).forEach((call) => call.reject({ kind: 'other', message: 'gone' }))
    await read
    expect(bridge.callsOf('respond_permission').map((call) => call.args?.toolCallId)).toEqual(['t1', 't2', 't4', 't5'])
    expect(Object.keys(sessions.pendingPermissions.value).sort()).toEqual(['t3', 't6'])
  })

  it('shows a tool output as indented JSON, and none for null', async () => {
    const sessions = store.useSessions()
    await store.installSessionListeners()
    await listed(C, ['a'])
    const select = sessions.selectSession('a', C)
    bridge.last('get_session_messages').resolve({ meta: meta('a'), messages: [] })
    await settle()
    bridge.last('activate_session').resolve(null)
    await select
    const sent = sessions.sendMessage('go', null)
    bridge.last('get_session_messages').resolve({ meta: meta('a'), messages: [] })
    await settle()
    const event = { connectionId: C, sessionId: 'a' }
    bridge.deliver('stream:tool_call', { ...event, toolCallId: 'x', name: 'n', input: null })
    bridge.deliver('stream:tool_call', { ...event, toolCallId: 'y', name: 'n', input: null })
    bridge.deliver('stream:tool_update', { ...event, toolCallId: 'x', status: 'completed', output: { a: 1 } })
    bridge.deliver('stream:tool_update', { ...event, toolCallId: 'y', status: 'unknown', output: null })
    const tools = sessions.messages.value[1]?.blocks?.map((block) => (block.type === 'tool' ? block.tool : null))
    expect(tools?.map((tool) => [tool?.status, tool?.output])).toEqual([
      ['completed', '{\n  "a": 1\n}'],
      ['failed', undefined],
    ])
    expect(tools?.[0] !== null && tools?.[0] !== undefined && 'input' in tools[0]).toBe(false)
    bridge.last('send_prompt').resolve(null)
    await sent
  })

  it('a failed send keeps the user message, drops the placeholder and shows the error alone', async () => {
    const sessions = store.useSessions()
    const created = sessions.createSession('m', [], C, settings)
    bridge.last('create_session').resolve({ id: 'a', settings: { mode: 'code', effort: 'default', provider: 'p' } })
    await created
    expect(await sessions.sendMessage('   ', null)).toBeUndefined()
    expect(bridge.callsOf('get_session_messages')).toHaveLength(0)
    const sent = sessions.sendMessage('hello', null)
    bridge.last('get_session_messages').reject({ kind: 'not_found', message: 'no such session' })
    await settle()
    bridge.last('send_prompt').reject({ kind: 'session_locked', message: 'locked', pid: 7, host: 'h' })
    await sent
    const text = 'Busy — this session is mid-turn in another process (pid 7 on h). Try again once it finishes.'
    expect(comparable(sessions.messages.value)).toEqual([{ id: 'a-0', role: 'user', content: 'hello' }])
    expect(sessions.errors.value.map((e) => e.message)).toEqual([text])
    expect(notifier.notifyTurnFailed).toHaveBeenCalledWith(
      { connectionId: C, sessionId: 'a', sessionTitle: 'hello', viewing: true },
      text,
    )
    expect(consoleError).toHaveBeenCalledWith(store.LOAD_MESSAGES_FAILED, { kind: 'not_found', message: 'no such session' })
  })

  it('interruptAndSend gives up when the agent needs more than 10 s to stop', async () => {
    const sessions = store.useSessions()
    await store.installSessionListeners()
    const created = sessions.createSession('m', [], C, settings)
    bridge.last('create_session').resolve({ id: 'a', settings: { mode: 'code', effort: 'default', provider: 'p' } })
    await created
    const sent = sessions.sendMessage('first', null)
    bridge.last('get_session_messages').resolve({ meta: meta('a'), messages: [] })
    await settle()
    expect(sessions.isStreaming.value).toBe(true)
    vi.useFakeTimers()
    const interrupt = sessions.interruptAndSend('second', null)
    bridge.last('cancel_prompt').resolve(null)
    await vi.advanceTimersByTimeAsync(9999)
    expect(sessions.errors.value).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    await interrupt
    expect(sessions.errors.value.map((e) => e.message)).toEqual([store.INTERRUPT_TIMED_OUT])
    expect(bridge.callsOf('send_prompt')).toHaveLength(1)
    vi.useRealTimers()
    bridge.deliver('stream:done', { connectionId: C, sessionId: 'a', notice: null, notified: false })
    expect(notifier.notifyTurnFinished).not.toHaveBeenCalled()
    bridge.last('send_prompt').resolve(null)
    await sent
  })

  it('lists on "embedded:ready", and each server connection once when it appears', async () => {
    const { useConnections } = await import('./connections')
    await store.installSessionListeners()
    bridge.deliver('embedded:ready', { profileId: 'p', projectId: null, connectionId: 'local:p' })
    expect(bridge.last('list_all_sessions').args).toEqual({ connectionId: 'local:p' })
    const server = (id: string) => ({
      id,
      name: id,
      kind: 'remote_ws',
      canEditHostConfig: false,
      supportsDelete: false,
      status: 'connected',
      url: 'ws://127.0.0.1:9/ws',
    })
    for (const listing of [[server('remote:s1')], [server('remote:s1'), server('remote:s2')]]) {
      const refresh = useConnections().refreshConnections()
      bridge.last('list_connections').resolve(listing)
      await refresh
      await settle()
    }
    expect(bridge.callsOf('list_all_sessions').map((call) => call.args?.connectionId)).toEqual([
      'local:p',
      'remote:s1',
      'remote:s2',
    ])
  })
})
