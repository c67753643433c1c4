// A stand-in for the shell's bridge that replays a recorded exchange with the
// real back end: the command calls the page made, their answers, and the
// events that arrived, in the order they happened. The store under test makes
// the calls; the bridge answers each with its recorded answer and delivers
// the recorded events in between, one per macrotask, so the store sees them
// as it would in the window. A call that the recording does not hold (or with
// other arguments) is refused and kept in `unexpected`.

import { vi } from 'vitest'
import type { EventHandler, VelmoranBridge } from '../lib/ipc'
import type { JsonValue } from '../bindings'

export type RecordedStep =
  | { call: number; cmd: string; args: JsonValue }
  | { answer: number; ok: JsonValue }
  | { answer: number; err: JsonValue }
  | { event: string; payload: JsonValue }

/** One fixture file as the recorder writes it. */
export interface RecordedFixture {
  comment?: string
  /** The connection the session scenarios ran on. */
  connectionId: string
  scenarios: Record<string, RecordedStep[]>
}

interface PendingAnswer {
  resolve: (value: unknown) => void
  reject: (error: unknown) => void
}

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0))

/** Arguments as they cross the bridge: JSON text, so absent keys vanish. */
function asSent(args: Record<string, unknown> | undefined): unknown {
  return JSON.parse(JSON.stringify(args ?? {}))
}

/** JSON text with every object's keys sorted: the recording's key order is the recorder's. */
function canonical(value: unknown): string {
  return JSON.stringify(value, (_key, inner: unknown) =>
    inner !== null && typeof inner === 'object' && !Array.isArray(inner)
      ? Object.fromEntries(Object.entries(inner as Record<string, unknown>).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)))
      : inner,
  )
}

export function installReplayBridge(steps: readonly RecordedStep[]) {
  const listeners = new Map<string, EventHandler<unknown>[]>()
  const consumed = new Set<number>()
  const pending = new Map<number, PendingAnswer>()
  const unexpected: Array<{ cmd: string; args: unknown }> = []
  let cursor = 0
  let pumping = false
  let eventId = 0
  let finished: () => void = () => {}
  const done = new Promise<void>((resolve) => (finished = resolve))

  async function pump(): Promise<void> {
    if (pumping) return
    pumping = true
    try {
      while (cursor < steps.length) {
        const step = steps[cursor]
        if (step === undefined) break
        if ('call' in step) {
          // The recording waits here until the store makes this call.
          if (!consumed.has(step.call)) return
          cursor += 1
          continue
        }
        await nextTask()
        if ('event' in step) {
          for (const handler of listeners.get(step.event) ?? []) {
            handler({ event: step.event, id: eventId++, payload: step.payload })
          }
        } else {
          const answer = pending.get(step.answer)
          pending.delete(step.answer)
          if ('ok' in step) answer?.resolve(step.ok)
          else answer?.reject(step.err)
        }
        cursor += 1
      }
      if (cursor >= steps.length) finished()
    } finally {
      pumping = false
    }
  }

  const bridge: VelmoranBridge = {
    invoke: (cmd, args) => {
      const sent = asSent(args)
      const step = steps.find(
        (candidate): candidate is Extract<RecordedStep, { call: number }> =>
          'call' in candidate &&
          !consumed.has(candidate.call) &&
          candidate.cmd === cmd &&
          canonical(candidate.args) === canonical(sent),
      )
      if (step === undefined) {
        unexpected.push({ cmd, args: sent })
        return Promise.reject(`not in the recording: ${cmd} ${JSON.stringify(sent)}`)
      }
      consumed.add(step.call)
      return new Promise((resolve, reject) => {
        pending.set(step.call, { resolve, reject })
        void pump()
      })
    },
    listen: async (event, handler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler])
      return () => {
        listeners.set(event, (listeners.get(event) ?? []).filter((h) => h !== handler))
      }
    },
    once: async () => () => {},
    emit: async () => {},
    emitTo: async () => {},
  }
  vi.stubGlobal('window', { __VELMORAN__: Object.freeze(bridge) })
  return {
    unexpected,
    /** Resolves once every recorded step has been played. */
    done,
    /** Plays the recording forward as far as it can go without a new call. */
    pump,
    remaining: () => steps.slice(cursor),
  }
}
