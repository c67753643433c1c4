// How full the selected session's context is, as the prompt box's meter shows
// it: a ratio, a colour, a label for assistive technology and a tooltip.

import { parseConnectionId } from './connectionId'

export type MeterTone = 'muted' | 'green' | 'amber' | 'red'

export const CONTEXT_USED_LINE = 'Context used by the current session'

/** What the meter shows for a count of tokens, a context window and a provider. */
export interface ContextMeterView {
  /** tokens / window capped at 1; null when the window is unknown. */
  ratio: number | null
  tone: MeterTone
  label: string
  /** The tooltip, one entry per line. */
  tooltip: string[]
}

/** Numbers with the grouping of the user's locale. */
export function formatCount(value: number): string {
  return new Intl.NumberFormat().format(value)
}

export function contextRatio(tokens: number, window: number | null): number | null {
  if (window === null || !(window > 0)) return null
  return Math.min(tokens / window, 1)
}

export function meterTone(ratio: number | null): MeterTone {
  if (ratio === null) return 'muted'
  if (ratio < 0.5) return 'green'
  if (ratio < 0.8) return 'amber'
  return 'red'
}

export function contextMeterView(
  tokens: number,
  window: number | null,
  provider: string | null,
  format: (value: number) => string = formatCount,
): ContextMeterView {
  const ratio = contextRatio(tokens, window)
  const tone = meterTone(ratio)
  if (ratio !== null && window !== null) {
    const percent = Math.round(ratio * 100)
    return {
      ratio,
      tone,
      label: `Context ${percent}% full`,
      tooltip: [`${format(tokens)} / ${format(window)} tokens · ${percent}%`, CONTEXT_USED_LINE],
    }
  }
  const tooltip = [`${format(tokens)} tokens`, `${CONTEXT_USED_LINE}.`]
  if (provider !== null) tooltip.push(`Set a context window on ${provider} to see how full it is.`)
  return { ratio, tone, label: `${format(tokens)} tokens of context used`, tooltip }
}

/** What the meter is given: the session's tokens, and the window of its provider when known. */
export interface ContextMeterInputs {
  tokens: number
  window: number | null
  provider: string | null
}

/**
 * The meter's inputs for the chat's connection. Only a local agent's
 * providers are known here (the providers file is this machine's); on a
 * remote server neither provider nor window is known.
 */
export function contextMeterInputs(source: {
  session: { contextTokens: number | null; provider: string | null } | null
  connectionId: string
  selectedProvider: string | null
  defaultProvider: string
  providers: ReadonlyArray<{ name: string; contextWindow: number | null }>
}): ContextMeterInputs {
  const tokens = source.session?.contextTokens ?? 0
  if (parseConnectionId(source.connectionId)?.kind !== 'local') return { tokens, window: null, provider: null }
  const chosen = source.session !== null ? source.session.provider : source.selectedProvider
  const provider = nonEmpty(chosen) ?? nonEmpty(source.defaultProvider)
  if (provider === null) return { tokens, window: null, provider: null }
  const window = source.providers.find((entry) => entry.name === provider)?.contextWindow ?? null
  return { tokens, window, provider }
}

function nonEmpty(text: string | null): string | null {
  return text === null || text === '' ? null : text
}
