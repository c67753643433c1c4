// How a tool call and its output are shown: a one-line summary for the row,
// labelled fields for the open row and the permission prompt, and the output
// with the engine's truncation and timeout markers turned into notes.

import type { JsonValue } from '../bindings'

export type FieldTone = 'removed' | 'added'

/** How one input key of a tool is labelled. */
export interface ToolFieldLabel {
  label: string
  /** Shown as a preformatted block whatever its length. */
  block?: true
  tone?: FieldTone
}

/** How one tool's input is summarised and labelled. */
export interface ToolFieldsEntry {
  /** Input keys whose values form the summary, in order. */
  summary: readonly string[]
  /** Values used when a summary key is absent or empty. */
  defaults?: Readonly<Record<string, string>>
  /** Labels of keys shown as fields, in display order. */
  fields?: Readonly<Record<string, ToolFieldLabel>>
}

/** The built-in tools; any other tool (MCP tools too) has no entry. */
export const TOOL_FIELDS: Readonly<Record<string, ToolFieldsEntry>> = {
  execute_command: { summary: ['command'] },
  web_fetch: { summary: ['url'] },
  read_file: {
    summary: ['path'],
    fields: { offset: { label: 'From line' }, limit: { label: 'Max lines' } },
  },
  write_file: { summary: ['path'], fields: { content: { label: 'Content', block: true } } },
  edit_file: {
    summary: ['path'],
    fields: {
      old_string: { label: 'Replace', block: true, tone: 'removed' },
      new_string: { label: 'With', block: true, tone: 'added' },
      replace_all: { label: 'All occurrences' },
    },
  },
  list_dir: { summary: ['path'], defaults: { path: '.' } },
  search: { summary: ['pattern', 'path'], fields: { case_insensitive: { label: 'Ignore case' } } },
  delegate_task: {
    summary: ['agent'],
    defaults: { agent: 'inline subagent' },
    fields: {
      task: { label: 'Task', block: true },
      system_prompt: { label: 'System prompt', block: true },
      tools: { label: 'Tools' },
      model: { label: 'Model' },
      provider: { label: 'Provider' },
      max_iterations: { label: 'Max iterations' },
    },
  },
  remember: { summary: ['content'] },
  search_memory: { summary: ['query'], fields: { top_k: { label: 'Results' } } },
  edit_memory: { summary: ['id'], fields: { content: { label: 'Content', block: true } } },
  forget: { summary: ['id'] },
  remember_shared: { summary: ['content'] },
  search_shared_memory: { summary: ['query'], fields: { top_k: { label: 'Results' } } },
  edit_shared_memory: { summary: ['id'], fields: { content: { label: 'Content', block: true } } },
  forget_shared: { summary: ['id'] },
}

export interface ToolField {
  key: string
  label: string
  value: string
  block: boolean
  tone?: FieldTone
}

export interface FormattedToolCall {
  summary: string | null
  fields: ToolField[]
}

export const SUMMARY_SEPARATOR = ' · '
/** A value longer than this (or with a line break) is shown as a block. */
export const INLINE_VALUE_LIMIT = 80

const isScalar = (value: JsonValue): boolean => value === null || typeof value !== 'object'

/** A value as text: booleans as "yes"/"no", flat arrays as a list, other structures as JSON. */
export function displayValue(value: JsonValue): string {
  if (typeof value === 'string') return value
  if (typeof value === 'boolean') return value ? 'yes' : 'no'
  if (Array.isArray(value) && value.every(isScalar)) return value.map((item) => String(item)).join(', ')
  if (typeof value === 'object' && value !== null) return JSON.stringify(value, null, 2)
  return String(value)
}

/** Absent, null and the empty text all count as "no value". */
const isEmpty = (value: JsonValue | undefined): value is undefined | null | '' =>
  value === undefined || value === null || value === ''

type InputObject = { [key in string]: JsonValue }

/** The input as an object; undefined when it is something else (a list, a number, text that is not a JSON object). */
function readInput(input: JsonValue | undefined): InputObject | undefined {
  let value: unknown = input
  if (isEmpty(input)) return {}
  if (typeof input === 'string') {
    try {
      value = JSON.parse(input)
    } catch {
      return undefined
    }
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return undefined
  return value as InputObject
}

export function formatToolCall(name: string, input: JsonValue | undefined): FormattedToolCall {
  const object = readInput(input)
  if (object === undefined) {
    const value = displayValue(input ?? null)
    return { summary: null, fields: [{ key: 'input', label: 'Input', value, block: true }] }
  }
  // Object.hasOwn: a tool called "constructor" is not a built-in one.
  const entry = Object.hasOwn(TOOL_FIELDS, name) ? TOOL_FIELDS[name] : undefined
  const summaryKeys = entry?.summary ?? []
  const parts: string[] = []
  for (const key of summaryKeys) {
    const own = object[key]
    const value = isEmpty(own) ? entry?.defaults?.[key] : own
    if (isEmpty(value)) continue
    const shown = displayValue(value)
    if (shown !== '') parts.push(shown)
  }
  const labelled = entry?.fields ?? {}
  const order = [...Object.keys(labelled), ...Object.keys(object).filter((key) => !Object.hasOwn(labelled, key))]
  const fields: ToolField[] = []
  for (const key of order) {
    const value = object[key]
    if (summaryKeys.includes(key) || isEmpty(value)) continue
    const known = Object.hasOwn(labelled, key) ? labelled[key] : undefined
    const shown = displayValue(value)
    fields.push({
      key,
      label: known?.label ?? key.replaceAll('_', ' '),
      value: shown,
      block: known?.block ?? (shown.includes('\n') || shown.length > INLINE_VALUE_LIMIT),
      ...(known?.tone !== undefined ? { tone: known.tone } : {}),
    })
  }
  return { summary: parts.length > 0 ? parts.join(SUMMARY_SEPARATOR) : null, fields }
}

export interface ParsedToolOutput {
  text: string
  /** The size the engine cut the output at, in bytes; null when it was not cut. */
  truncatedAt: number | null
  timedOut: boolean
}

const TRUNCATION_MARKER = /\[output truncated at (\d+) bytes\]/
export const TIMEOUT_PREFIX = 'Command timed out after'

export function parseToolOutput(text: string): ParsedToolOutput {
  const timedOut = text.startsWith(TIMEOUT_PREFIX)
  const marker = TRUNCATION_MARKER.exec(text)
  if (marker === null) return { text, truncatedAt: null, timedOut }
  const without = text.slice(0, marker.index) + text.slice(marker.index + marker[0].length)
  return {
    text: without.replace(/^(?:[ \t]*\r?\n)+/, '').trimEnd(),
    truncatedAt: Number(marker[1]),
    timedOut,
  }
}
