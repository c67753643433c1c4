// The page's side of the bridge to the back end.
//
// The shell injects `window.__VELMORAN__` (frozen) before any page script
// runs. Command arguments, results and event payloads cross it as JSON text,
// so key order and duplicate keys are the back end's; the runtime hands the
// page parsed values. A command call settles in one of three ways:
//   - it resolves with the command's result;
//   - it rejects with the command's error object (`AppError`);
//   - it rejects with a plain string when the shell refused the call before
//     any command ran (unknown command, bad arguments, no state yet, refused
//     plugin command, malformed message).
// Stores call these wrappers (or the typed bindings built on them); views and
// components never reach the bridge themselves.

/** One delivered event, as every listener receives it. */
export interface BridgeEvent<T> {
  event: string
  id: number
  payload: T
}

export type EventHandler<T> = (event: BridgeEvent<T>) => void
export type UnlistenFn = () => void

/** What the shell's runtime provides on `window.__VELMORAN__`. */
export interface VelmoranBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>
  listen(event: string, handler: EventHandler<unknown>): Promise<UnlistenFn>
  once(event: string, handler: EventHandler<unknown>): Promise<UnlistenFn>
  emit(event: string, payload?: unknown): Promise<void>
  emitTo(target: string, event: string, payload?: unknown): Promise<void>
}

declare global {
  interface Window {
    readonly __VELMORAN__?: VelmoranBridge
  }
}

import type { AppError } from '../bindings'

export type { AppError }

/** The one window the application has. */
export const MAIN_WINDOW = 'main'

/** Shown when the page runs outside the application (a plain browser). */
export const NO_BRIDGE_MESSAGE = 'the Velmoran Studio bridge is not available in this page'

function bridge(): VelmoranBridge {
  const found = typeof window === 'undefined' ? undefined : window.__VELMORAN__
  if (found === undefined) throw new Error(NO_BRIDGE_MESSAGE)
  return found
}

/**
 * Calls a back-end command. `T` is the caller's claim about the result; the
 * typed bindings make it exact. Never throws synchronously: every failure,
 * including a missing bridge, is a rejection.
 */
export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const result: unknown = await bridge().invoke(cmd, args)
  return result as T
}

/** Calls a plugin command: `plugin:<plugin>|<command>`. */
export function invokePlugin<T>(
  plugin: string,
  command: string,
  args?: Record<string, unknown>,
): Promise<T> {
  return invoke<T>(`plugin:${plugin}|${command}`, args)
}

/**
 * A channel a plugin command reports through while it runs (a download's
 * progress): the command gets the channel's `id`, and the back end sends each
 * message as an event named by `channelEventName(id)`.
 */
export interface Channel {
  readonly id: number
  close(): void
}

// Ids start at a random point, so a page reloaded while an old command still
// reports cannot receive that command's messages.
let nextChannelId = Math.floor(Math.random() * 1_000_000_000) + 1

export function channelEventName(id: number): string {
  return `channel:${id}`
}

/** Opens a channel whose messages go to `onMessage`, in the order sent. */
export async function openChannel<T>(onMessage: (message: T) => void): Promise<Channel> {
  const id = nextChannelId++
  const unlisten = await listen<T>(channelEventName(id), (event) => onMessage(event.payload))
  return { id, close: unlisten }
}

/** Listens to an event until the returned function is called. */
export async function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return bridge().listen(event, handler as EventHandler<unknown>)
}

/** Like `listen`, removed after the first delivery. */
export async function once<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return bridge().once(event, handler as EventHandler<unknown>)
}

/** Emits to every listener, in the page and in the back end. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  return bridge().emit(event, payload)
}

/** Emits to the listeners of one window (only "main" exists). */
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return bridge().emitTo(target, event, payload)
}

/** A window as the event bindings address it. */
export interface WindowHandle {
  readonly label: string
}

/** The four operations of one event of the generated `events` object. */
export interface EventBinding<T> {
  listen(handler: EventHandler<T>): Promise<UnlistenFn>
  once(handler: EventHandler<T>): Promise<UnlistenFn>
  emit(payload: T): Promise<void>
  emitTo(target: string | WindowHandle, payload: T): Promise<void>
}

/** An event binding, also callable with a window to bind it to that window. */
export type WindowEventBinding<T> = EventBinding<T> & ((window: WindowHandle) => EventBinding<T>)

function eventBinding<T>(name: string, window?: WindowHandle): EventBinding<T> {
  return {
    listen: (handler) => listen<T>(name, handler),
    once: (handler) => once<T>(name, handler),
    // Bound to a window, an emission goes to that window only.
    emit: (payload) => (window ? emitTo(window.label, name, payload) : emit(name, payload)),
    emitTo: (target, payload) =>
      emitTo(typeof target === 'string' ? target : target.label, name, payload),
  }
}

/**
 * Builds the generated `events` object from its binding keys and event
 * names: `makeEvents<{ streamDone: DonePayload }>({ streamDone: 'stream:done' })`.
 */
export function makeEvents<M>(names: { [K in keyof M]: string }): {
  [K in keyof M]: WindowEventBinding<M[K]>
} {
  const out = {} as { [K in keyof M]: WindowEventBinding<M[K]> }
  for (const key of Object.keys(names) as (keyof M)[]) {
    const name = names[key]
    const bound = (window: WindowHandle) => eventBinding<M[typeof key]>(name, window)
    out[key] = Object.assign(bound, eventBinding<M[typeof key]>(name))
  }
  return out
}

/** True for a non-null object with both a "kind" and a "message" key. */
export function isAppError(value: unknown): value is AppError {
  return typeof value === 'object' && value !== null && 'kind' in value && 'message' in value
}

/** True for an error object whose kind is "starting" (the agent is not up yet). */
export function isStartingError(value: unknown): boolean {
  return isAppError(value) && value.kind === 'starting'
}

/**
 * The text to show for any thrown or rejected value: the error object's
 * message, a script error's message, or else the value as text (which covers
 * the shell's plain-string refusals).
 */
export function errorMessage(value: unknown): string {
  if (isAppError(value)) return String(value.message)
  if (value instanceof Error) return value.message
  return String(value)
}
