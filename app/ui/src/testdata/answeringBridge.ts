// A stand-in for the shell's bridge that answers each command at once from a
// table the test fills (a missing entry rejects with the shell's refusal),
// records every call, and delivers the events the test sends.

import { vi } from 'vitest'
import type { EventHandler, VelmoranBridge } from '../lib/ipc'

export interface RecordedCall {
  cmd: string
  args: Record<string, unknown>
}

/** An answer: a function of the arguments that may throw to reject. */
export type Answer = (args: Record<string, unknown>) => unknown

export function installAnsweringBridge(answers: Record<string, Answer>) {
  const calls: RecordedCall[] = []
  const listeners = new Map<string, EventHandler<unknown>[]>()
  const bridge: VelmoranBridge = {
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args })
      const answer = answers[cmd]
      if (answer === undefined) throw `command ${cmd} not found`
      return answer(args)
    },
    listen: async (event, handler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler])
      return () => {}
    },
    once: async () => () => {},
    emit: async () => {},
    emitTo: async () => {},
  }
  if (typeof window !== 'undefined' && 'document' in window) {
    // A page environment (happy-dom): the bridge joins its window.
    Object.defineProperty(window, '__VELMORAN__', { value: Object.freeze(bridge), configurable: true })
  } else {
    vi.stubGlobal('window', { __VELMORAN__: Object.freeze(bridge) })
  }
  let nextEventId = 0
  return {
    answers,
    calls,
    callsOf: (cmd: string) => calls.filter((call) => call.cmd === cmd),
    /** The arguments of every call of `cmd`, oldest first. */
    argsOf: (cmd: string) => calls.filter((call) => call.cmd === cmd).map((call) => call.args),
    /** The commands called, in order. */
    commands: () => calls.map((call) => call.cmd),
    deliver(event: string, payload: unknown) {
      for (const handler of listeners.get(event) ?? []) handler({ event, id: nextEventId++, payload })
    },
  }
}
