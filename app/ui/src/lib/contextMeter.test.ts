import { describe, expect, it } from 'vitest'
import { contextMeterInputs, contextMeterView, type ContextMeterView } from './contextMeter'

const enUS = (value: number) => new Intl.NumberFormat('en-US').format(value)

describe('contextMeterView', () => {
  const rows: Array<[string, number, number | null, string | null, ContextMeterView]> = [
    [
      'three quarters full is amber',
      1500,
      2000,
      'anthropic',
      {
        ratio: 0.75,
        tone: 'amber',
        label: 'Context 75% full',
        tooltip: ['1,500 / 2,000 tokens · 75%', 'Context used by the current session'],
      },
    ],
    [
      'just under half is green',
      999,
      2000,
      null,
      {
        ratio: 0.4995,
        tone: 'green',
        label: 'Context 50% full',
        tooltip: ['999 / 2,000 tokens · 50%', 'Context used by the current session'],
      },
    ],
    [
      'four fifths is red',
      1600,
      2000,
      null,
      {
        ratio: 0.8,
        tone: 'red',
        label: 'Context 80% full',
        tooltip: ['1,600 / 2,000 tokens · 80%', 'Context used by the current session'],
      },
    ],
    [
      'past the window is capped at full',
      250_000,
      200_000,
      null,
      {
        ratio: 1,
        tone: 'red',
        label: 'Context 100% full',
        tooltip: ['250,000 / 200,000 tokens · 100%', 'Context used by the current session'],
      },
    ],
    [
      'no window, a known provider: asks for one',
      12_345,
      null,
      'openai',
      {
        ratio: null,
        tone: 'muted',
        label: '12,345 tokens of context used',
        tooltip: [
          '12,345 tokens',
          'Context used by the current session.',
          'Set a context window on openai to see how full it is.',
        ],
      },
    ],
    [
      'a zero window counts as none',
      40,
      0,
      null,
      {
        ratio: null,
        tone: 'muted',
        label: '40 tokens of context used',
        tooltip: ['40 tokens', 'Context used by the current session.'],
      },
    ],
  ]
  it.each(rows)('%s', (_name, tokens, window, provider, expected) => {
    expect(contextMeterView(tokens, window, provider, enUS)).toEqual(expected)
  })
})

describe('contextMeterInputs', () => {
  const providers = [
    { name: 'anthropic', contextWindow: 200_000 },
    { name: 'openai', contextWindow: null },
    { name: 'ollama', contextWindow: 8192 },
  ]
  const session = (provider: string | null, contextTokens: number | null = 1500) => ({ provider, contextTokens })
  const rows: Array<[string, Parameters<typeof contextMeterInputs>[0], ReturnType<typeof contextMeterInputs>]> = [
    [
      "the session's provider on a local connection",
      { session: session('anthropic'), connectionId: 'local:p1', selectedProvider: 'ollama', defaultProvider: 'openai', providers },
      { tokens: 1500, window: 200_000, provider: 'anthropic' },
    ],
    [
      'a provider without a window is still named',
      { session: session('openai'), connectionId: 'local:p1/proj', selectedProvider: null, defaultProvider: '', providers },
      { tokens: 1500, window: null, provider: 'openai' },
    ],
    [
      "a session without a provider falls back to the agent's default, not the picker's",
      { session: session(null, null), connectionId: 'local:p1', selectedProvider: 'anthropic', defaultProvider: 'ollama', providers },
      { tokens: 0, window: 8192, provider: 'ollama' },
    ],
    [
      "no session: the picker's provider",
      { session: null, connectionId: 'local:p1', selectedProvider: 'anthropic', defaultProvider: 'ollama', providers },
      { tokens: 0, window: 200_000, provider: 'anthropic' },
    ],
    [
      'nothing chosen and no default: no provider',
      { session: null, connectionId: 'local:default', selectedProvider: '', defaultProvider: '', providers },
      { tokens: 0, window: null, provider: null },
    ],
    [
      'a remote connection never names a provider or a window',
      { session: session('anthropic'), connectionId: 'remote:s1', selectedProvider: 'anthropic', defaultProvider: 'anthropic', providers },
      { tokens: 1500, window: null, provider: null },
    ],
  ]
  it.each(rows)('%s', (_name, source, expected) => {
    expect(contextMeterInputs(source)).toEqual(expected)
  })

  it('on a remote connection the tooltip never asks for a context window', () => {
    const inputs = contextMeterInputs({
      session: session('openai'),
      connectionId: 'remote:s1',
      selectedProvider: 'openai',
      defaultProvider: 'openai',
      providers,
    })
    const view = contextMeterView(inputs.tokens, inputs.window, inputs.provider, enUS)
    expect(view.tooltip).toEqual(['1,500 tokens', 'Context used by the current session.'])
  })
})
