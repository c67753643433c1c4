// A stand-in for the shell's bridge whose command calls wait until the test
// answers them, and whose events the test delivers itself: for the orders of
// answers and events that a recording cannot pin (late, out of order).

import { vi } from 'vitest'
import type { EventHandler, VelmoranBridge } from '../lib/ipc'

export interface PendingCall {
  cmd: string
  args: Record<string, unknown> | undefined
  resolve: (value: unknown) => void
  reject: (error: unknown) => void
}

/** Lets every pending promise callback and queued task run. */
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

/** Installs the bridge. */
export function installGatedBridge() {
  const calls: PendingCall[] = []
  const listeners = new Map<string, EventHandler<unknown>[]>()
  const bridge: VelmoranBridge = {
    invoke: (cmd, args) => new Promise((resolve, reject) => calls.push({ cmd, args, resolve, reject })),
    listen: async (event, handler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler])
      return () => {}
    },
    once: async () => () => {},
    emit: async () => {},
    emitTo: async () => {},
  }
  // Under a page environment (component tests) the page's own window gets
  // the bridge; elsewhere a bare window object stands in.
  if (typeof document !== 'undefined') {
    Object.defineProperty(window, '__VELMORAN__', { value: Object.freeze(bridge), configurable: true })
  } else {
    vi.stubGlobal('window', { __VELMORAN__: Object.freeze(bridge) })
  }
  let nextEventId = 0
  const callsOf = (cmd: string) => calls.filter((call) => call.cmd === cmd)
  return {
    calls,
    callsOf,
    /** The newest call of `cmd`, which the test expects to exist. */
    last(cmd: string): PendingCall {
      const found = callsOf(cmd).at(-1)
      if (found === undefined) throw new Error(`no call of ${cmd}: ${calls.map((c) => c.cmd).join(', ')}`)
      return found
    },
    deliver(event: string, payload: unknown) {
      for (const handler of listeners.get(event) ?? []) handler({ event, id: nextEventId++, payload })
    },
    listened: () => [...listeners.keys()],
  }
}

/**
 * For component tests: the bridge on the page's own window, with the
 * console's error lines silenced. `removePageBridge` undoes it and empties
 * the page.
 */
export function installPageBridge() {
  const bridge = installGatedBridge()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  return bridge
}

export function removePageBridge() {
  document.body.innerHTML = ''
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  Reflect.deleteProperty(window, '__VELMORAN__')
}
