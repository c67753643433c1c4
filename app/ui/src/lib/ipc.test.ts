import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  emit,
  emitTo,
  errorMessage,
  invoke,
  invokePlugin,
  isAppError,
  isStartingError,
  listen,
  makeEvents,
  NO_BRIDGE_MESSAGE,
  once,
  type BridgeEvent,
  type EventHandler,
  type VelmoranBridge,
} from './ipc'

// A stand-in for the runtime the shell injects: it records calls and settles
// them the way the runtime does (value, error object, or plain string).
function installBridge(invokeImpl: VelmoranBridge['invoke']) {
  const listeners = new Map<string, EventHandler<unknown>[]>()
  const bridge: VelmoranBridge = {
    invoke: vi.fn(invokeImpl),
    listen: vi.fn(async (event: string, handler: EventHandler<unknown>) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler])
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((h) => h !== handler))
    }),
    once: vi.fn(async () => () => {}),
    emit: vi.fn(async () => {}),
    emitTo: vi.fn(async () => {}),
  }
  vi.stubGlobal('window', { __VELMORAN__: Object.freeze(bridge) })
  const deliver = (event: BridgeEvent<unknown>) => {
    for (const handler of listeners.get(event.event) ?? []) handler(event)
  }
  return { bridge, deliver }
}

afterEach(() => {
  vi.unstubAllGlobals()
})

describe('invoke', () => {
  it('resolves with the command result and passes the arguments through', async () => {
    const { bridge } = installBridge(async () => ({ enabled: true, order: [3, 1, 2] }))
    await expect(invoke('get_analytics_enabled', { a: 1 })).resolves.toEqual({
      enabled: true,
      order: [3, 1, 2],
    })
    expect(bridge.invoke).toHaveBeenCalledWith('get_analytics_enabled', { a: 1 })
  })

  it('rejects with the command error object unchanged', async () => {
    const appError = { kind: 'session_locked', message: 'busy', pid: 42, host: 'box' }
    installBridge(async () => Promise.reject(appError))
    const rejection = await invoke('send_prompt').catch((error: unknown) => error)
    expect(rejection).toBe(appError)
    expect(isAppError(rejection)).toBe(true)
    expect(errorMessage(rejection)).toBe('busy')
  })

  it("rejects with the shell's plain-text refusal, shown as that text", async () => {
    installBridge(async () => Promise.reject('Command nope not found'))
    const rejection = await invoke('nope').catch((error: unknown) => error)
    expect(isAppError(rejection)).toBe(false)
    expect(errorMessage(rejection)).toBe('Command nope not found')
  })

  it('rejects, never throws, when the page runs without the bridge', async () => {
    vi.stubGlobal('window', {})
    const call = invoke('get_analytics_enabled')
    await expect(call).rejects.toThrow(NO_BRIDGE_MESSAGE)
  })

  it('names plugin commands plugin:<plugin>|<command>', async () => {
    const { bridge } = installBridge(async () => null)
    await invokePlugin('window', 'set_focus')
    await invokePlugin('process', 'exit', { code: 0 })
    expect(bridge.invoke).toHaveBeenNthCalledWith(1, 'plugin:window|set_focus', undefined)
    expect(bridge.invoke).toHaveBeenNthCalledWith(2, 'plugin:process|exit', { code: 0 })
  })
})

describe('events', () => {
  it('delivers events to a listener until it unlistens', async () => {
    const { deliver } = installBridge(async () => null)
    const seen: number[] = []
    const unlisten = await listen<{ n: number }>('stream:chunk', (event) => seen.push(event.payload.n))
    deliver({ event: 'stream:chunk', id: 1, payload: { n: 1 } })
    deliver({ event: 'stream:done', id: 2, payload: { n: 99 } })
    deliver({ event: 'stream:chunk', id: 3, payload: { n: 2 } })
    unlisten()
    deliver({ event: 'stream:chunk', id: 4, payload: { n: 3 } })
    expect(seen).toEqual([1, 2])
  })

  it('forwards once, emit and emitTo to the bridge', async () => {
    const { bridge } = installBridge(async () => null)
    const handler = () => {}
    await once('embedded:ready', handler)
    await emit('ping', { a: 1 })
    await emitTo('main', 'ping', [1])
    expect(bridge.once).toHaveBeenCalledWith('embedded:ready', handler)
    expect(bridge.emit).toHaveBeenCalledWith('ping', { a: 1 })
    expect(bridge.emitTo).toHaveBeenCalledWith('main', 'ping', [1])
  })
})

describe('makeEvents', () => {
  const events = makeEvents<{ streamDone: { sessionId: string }; projectStopped: { id: string } }>({
    streamDone: 'stream:done',
    projectStopped: 'project:stopped',
  })

  it('gives each binding the four operations on its event name', async () => {
    const { bridge, deliver } = installBridge(async () => null)
    const seen: string[] = []
    await events.streamDone.listen((event) => seen.push(event.payload.sessionId))
    deliver({ event: 'stream:done', id: 1, payload: { sessionId: 's1' } })
    deliver({ event: 'project:stopped', id: 2, payload: { id: 'p' } })
    const handler = () => {}
    await events.projectStopped.once(handler)
    await events.streamDone.emit({ sessionId: 's2' })
    await events.streamDone.emitTo('main', { sessionId: 's3' })
    await events.streamDone.emitTo({ label: 'main' }, { sessionId: 's4' })
    expect(seen).toEqual(['s1'])
    expect(bridge.once).toHaveBeenCalledWith('project:stopped', handler)
    expect(bridge.emit).toHaveBeenCalledWith('stream:done', { sessionId: 's2' })
    expect(bridge.emitTo).toHaveBeenNthCalledWith(1, 'main', 'stream:done', { sessionId: 's3' })
    expect(bridge.emitTo).toHaveBeenNthCalledWith(2, 'main', 'stream:done', { sessionId: 's4' })
  })

  it('binds the operations to a window when called with one', async () => {
    const { bridge } = installBridge(async () => null)
    await events.streamDone({ label: 'main' }).emit({ sessionId: 's' })
    expect(bridge.emit).not.toHaveBeenCalled()
    expect(bridge.emitTo).toHaveBeenCalledWith('main', 'stream:done', { sessionId: 's' })
  })
})

describe('errorMessage', () => {
  const httpError = {
    kind: 'http_error',
    message: 'HTTP 429: slow down',
    status: 429,
    retryAfterSecs: null,
    providerMessage: 'slow down',
  }
  const refusal = 'invalid args `x` for command `y`: boom'
  const rows: Array<{ name: string; value: unknown; expected: string }> = [
    { name: 'error object', value: { kind: 'not_found', message: 'no agent' }, expected: 'no agent' },
    { name: 'http error object', value: httpError, expected: 'HTTP 429: slow down' },
    { name: 'script error', value: new TypeError('x is undefined'), expected: 'x is undefined' },
    { name: 'plain string', value: refusal, expected: refusal },
    { name: 'object without message', value: { kind: 'other' }, expected: '[object Object]' },
    { name: 'number', value: 404, expected: '404' },
    { name: 'null', value: null, expected: 'null' },
  ]
  for (const row of rows) {
    it(row.name, () => expect(errorMessage(row.value)).toBe(row.expected))
  }
})

describe('isStartingError', () => {
  it('is true only for an error object of kind "starting"', () => {
    expect(isStartingError({ kind: 'starting', message: 'the agent is still starting up' })).toBe(true)
    expect(isStartingError({ kind: 'other', message: 'starting' })).toBe(false)
    expect(isStartingError('starting')).toBe(false)
    expect(isStartingError({ kind: 'starting' })).toBe(false)
  })
})
