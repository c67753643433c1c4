import { describe, expect, it } from 'vitest'
import type { ProviderDto } from '../bindings'
import type { OnboardingStep } from '../stores/onboarding'
import {
  agentDisplayName,
  chooseDefaultProvider,
  exampleSystemPrompt,
  primaryLabel,
  readyProviderNames,
  stepCounter,
  stepPosition,
  visibleSteps,
} from './onboardingFlow'

describe('visible steps and the counter', () => {
  // [first agent, provider step hidden, visible steps, counter per visible step after welcome]
  const rows: Array<[boolean, boolean, OnboardingStep[], string[]]> = [
    [
      true,
      false,
      ['welcome', 'agent', 'provider', 'system-prompt', 'skills', 'mcp'],
      ['Step 1 of 5', 'Step 2 of 5 · Required', 'Step 3 of 5', 'Step 4 of 5 · Optional', 'Step 5 of 5 · Optional'],
    ],
    [
      true,
      true,
      ['welcome', 'agent', 'system-prompt', 'skills', 'mcp'],
      ['Step 1 of 4', 'Step 2 of 4', 'Step 3 of 4 · Optional', 'Step 4 of 4 · Optional'],
    ],
    [
      false,
      false,
      ['welcome', 'provider', 'system-prompt', 'skills', 'mcp'],
      ['Step 1 of 4 · Required', 'Step 2 of 4', 'Step 3 of 4 · Optional', 'Step 4 of 4 · Optional'],
    ],
    [
      false,
      true,
      ['welcome', 'system-prompt', 'skills', 'mcp'],
      ['Step 1 of 3', 'Step 2 of 3 · Optional', 'Step 3 of 3 · Optional'],
    ],
  ]
  for (const [firstAgent, hidden, steps, counters] of rows) {
    it(`first agent ${firstAgent}, provider step hidden ${hidden}`, () => {
      const visible = visibleSteps(firstAgent, hidden)
      expect(visible).toEqual(steps)
      expect(visible.slice(1).map((step) => stepCounter(visible, step))).toEqual(counters)
      const last = visible.at(-1)!
      expect(primaryLabel(last, true, false)).toBe('Start chatting')
    })
  }

  it('puts a stored step that is not visible at position 0', () => {
    const visible = visibleSteps(false, true)
    expect(stepPosition(visible, 'provider')).toBe(0)
    expect(stepCounter(visible, 'provider')).toBe('Step 0 of 3 · Required')
  })

  it('labels the primary button by step, last step and busy', () => {
    expect(primaryLabel('welcome', false, false)).toBe('Get started')
    expect(primaryLabel('agent', false, false)).toBe('Continue')
    expect(primaryLabel('mcp', true, false)).toBe('Start chatting')
    expect(primaryLabel('mcp', true, true)).toBe('Saving…')
  })
})

function provider(name: string, hasApiKey: boolean, envVar: string | null): ProviderDto {
  return {
    name,
    kind: 'openai',
    apiBase: 'http://127.0.0.1:9/v1',
    defaultModel: 'm',
    models: ['m'],
    envVar,
    hasApiKey,
    timeoutSecs: null,
    maxTokens: null,
    contextWindow: null,
    replayThinking: false,
    effort: 'default',
  }
}

describe('ready providers and the default provider', () => {
  it('counts a provider with a key, or without a variable, as ready, in the store order', () => {
    const providers = [
      provider('openai', false, 'OPENAI_API_KEY'),
      provider('ollama', false, null),
      provider('anthropic', true, 'ANTHROPIC_API_KEY'),
    ]
    expect(readyProviderNames(providers)).toEqual(['ollama', 'anthropic'])
  })

  // [current default, ready now, became ready during the visit, pick (null keeps it)]
  const rows: Array<[string, string[], string[], string | null]> = [
    ['openai', ['openai', 'gemini'], ['gemini'], null], // a default ready at mount stays
    ['openai', ['gemini', 'openai'], ['gemini', 'openai'], 'gemini'], // the first one switched on wins
    ['openai', ['openai'], ['gemini', 'openai'], null], // the first one went away again: the ready default
    ['openai', ['gemini', 'anthropic'], [], 'gemini'], // no default ready, nothing switched on: first ready
    ['openai', ['anthropic', 'gemini'], ['gemini'], 'gemini'],
  ]
  for (const [current, ready, became, pick] of rows) {
    it(`default ${current}, ready [${ready.join(', ')}], switched on [${became.join(', ')}] → ${pick ?? 'kept'}`, () => {
      expect(chooseDefaultProvider(current, ready, became)).toBe(pick)
    })
  }
})

describe('texts', () => {
  it('names the agent by the draft, then the agent, then generically', () => {
    expect(agentDisplayName('  Ada ', 'Bob')).toBe('Ada')
    expect(agentDisplayName('  ', 'Bob')).toBe('Bob')
    expect(agentDisplayName('', null)).toBe('your agent')
  })

  it('writes the example identity with the agent name, every line ended', () => {
    expect(exampleSystemPrompt('Ada')).toBe(
      'You are Ada, a helpful assistant.\n\nAbout me:\n- I work as a <role>, mostly with <languages, tools, or topics>.\n\n' +
        'How to respond:\n- Be concise and skip filler.\n- Do not use emojis.\n- Ask before doing anything that is hard to undo.\n',
    )
  })
})
