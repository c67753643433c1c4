// A stand-in for the shell's bridge, installed on the page's own window (for
// component tests under happy-dom, whose document must stay): each command is
// answered by the test's handler, and a command without one is refused the
// way the shell refuses an unknown command.

import type { VelmoranBridge } from '../lib/ipc'

export type CommandHandler = (args: Record<string, unknown>) => unknown

export interface AnsweredCall {
  cmd: string
  args: Record<string, unknown>
}

export function installAnsweringBridge(handlers: Record<string, CommandHandler>) {
  const calls: AnsweredCall[] = []
  const bridge: VelmoranBridge = {
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args })
      const handler = handlers[cmd]
      if (handler === undefined) throw `Command ${cmd} not found`
      return handler(args)
    },
    listen: async () => () => {},
    once: async () => () => {},
    emit: async () => {},
    emitTo: async () => {},
  }
  Object.defineProperty(window, '__VELMORAN__', { value: Object.freeze(bridge), configurable: true })
  return {
    calls,
    /** The arguments of every call of `cmd`, oldest first. */
    argsOf: (cmd: string) => calls.filter((call) => call.cmd === cmd).map((call) => call.args),
    commands: () => calls.map((call) => call.cmd),
  }
}
