import { describe, expect, it } from 'vitest'
import type { KnownProviderDto, ProviderDto } from '../bindings'
import {
  addModel,
  API_BASE_REQUIRED,
  baseUrlForKind,
  editorInput,
  emptyCustomProviderDraft,
  hasUnsavedChanges,
  initialForm,
  kindLabel,
  knownProviderDefaults,
  knownProviderInput,
  MODEL_REQUIRED,
  NAME_CHARACTERS,
  NAME_REQUIRED,
  NAME_TAKEN,
  nextSelection,
  parseNumberField,
  removeModel,
  validateCustomProvider,
  type CustomProviderDraft,
  type ProviderForm,
} from './providerForm'

const openaiCard: KnownProviderDto = {
  name: 'openai',
  displayName: 'OpenAI',
  description: 'GPT models',
  apiBase: 'https://api.openai.com/v1',
  defaultModel: 'gpt-5',
  models: ['gpt-5', 'gpt-5-mini'],
  envVar: 'OPENAI_API_KEY',
  effort: 'medium',
}
const ollamaCard: KnownProviderDto = {
  name: 'ollama',
  displayName: 'Ollama',
  description: 'Local models',
  apiBase: 'http://localhost:11434/v1',
  defaultModel: 'llama3.3',
  models: ['llama3.3'],
  envVar: null,
  effort: 'default',
}
const anthropicCard: KnownProviderDto = { ...openaiCard, name: 'anthropic', apiBase: 'https://api.anthropic.com' }

const configured: ProviderDto = {
  name: 'openai',
  kind: 'openai',
  apiBase: 'https://proxy.example/v1',
  defaultModel: 'gpt-5-mini',
  models: ['gpt-5-mini', 'o3'],
  envVar: null,
  hasApiKey: true,
  timeoutSecs: 60,
  maxTokens: null,
  contextWindow: 200000,
  replayThinking: true,
  effort: 'high',
}

describe('the editor form', () => {
  it('starts from the configured provider when there is one, else from the defaults', () => {
    expect(initialForm(configured, knownProviderDefaults(openaiCard))).toEqual({
      kind: 'openai',
      defaultModel: 'gpt-5-mini',
      models: ['gpt-5-mini', 'o3'],
      apiBase: 'https://proxy.example/v1',
      envVar: '',
      timeoutSecs: 60,
      maxTokens: null,
      contextWindow: 200000,
      replayThinking: true,
      effort: 'high',
    })
    expect(initialForm(null, knownProviderDefaults(openaiCard))).toEqual({
      kind: 'openai_compatible',
      defaultModel: 'gpt-5',
      models: ['gpt-5', 'gpt-5-mini'],
      apiBase: 'https://api.openai.com/v1',
      envVar: 'OPENAI_API_KEY',
      timeoutSecs: null,
      maxTokens: null,
      contextWindow: null,
      replayThinking: false,
      effort: 'medium',
    })
    expect(initialForm(null, knownProviderDefaults(ollamaCard)).envVar).toBe('')
  })

  it('copies the model list, so editing it leaves the saved provider alone', () => {
    const form = initialForm(configured, knownProviderDefaults(openaiCard))
    addModel(form, 'o4')
    expect(configured.models).toEqual(['gpt-5-mini', 'o3'])
  })

  const noKey = { keyInput: '', clearKey: false }
  const changes: Array<[string, (form: ProviderForm) => void, boolean, boolean]> = [
    ['nothing', () => {}, false, false],
    ['the default model', (form) => (form.defaultModel = 'o3'), false, true],
    ['the base URL', (form) => (form.apiBase = 'https://other.example/v1'), false, true],
    ['an env var typed into an empty field', (form) => (form.envVar = 'KEY'), false, true],
    ['the timeout', (form) => (form.timeoutSecs = 61), false, true],
    ['the timeout emptied', (form) => (form.timeoutSecs = null), false, true],
    ['the max tokens', (form) => (form.maxTokens = 1000), false, true],
    ['the context window', (form) => (form.contextWindow = null), false, true],
    ['replay thinking', (form) => (form.replayThinking = false), false, true],
    ['the effort', (form) => (form.effort = 'low'), false, true],
    ['the model order', (form) => form.models.reverse(), false, true],
    ['a model removed', (form) => removeModel(form, 'o3'), false, true],
    ['the kind of a known provider', (form) => (form.kind = 'anthropic'), false, false],
    ['the kind of a custom provider', (form) => (form.kind = 'anthropic'), true, true],
  ]
  for (const [what, change, isCustom, expected] of changes) {
    it(`counts ${what} as ${expected ? 'an unsaved change' : 'no change'}`, () => {
      const form = initialForm(configured, knownProviderDefaults(openaiCard))
      change(form)
      expect(hasUnsavedChanges(form, noKey, configured, isCustom)).toBe(expected)
    })
  }

  it('counts a typed key or the clear-key flag, but not blanks, and nothing while turned off', () => {
    const form = initialForm(configured, knownProviderDefaults(openaiCard))
    expect(hasUnsavedChanges(form, { keyInput: '   ', clearKey: false }, configured, false)).toBe(false)
    expect(hasUnsavedChanges(form, { keyInput: 'sk-1', clearKey: false }, configured, false)).toBe(true)
    expect(hasUnsavedChanges(form, { keyInput: '', clearKey: true }, configured, false)).toBe(true)
    const off = initialForm(null, knownProviderDefaults(openaiCard))
    off.apiBase = 'changed'
    expect(hasUnsavedChanges(off, { keyInput: 'sk-1', clearKey: true }, null, false)).toBe(false)
  })
})

describe('model lists', () => {
  it('adds a trimmed new name, the first one becoming the default, and ignores blanks and repeats', () => {
    const list = { models: [] as string[], defaultModel: '' }
    expect(addModel(list, '  ')).toBe(false)
    expect(addModel(list, ' llama-3.3-70b ')).toBe(true)
    expect(addModel(list, 'qwen3')).toBe(true)
    expect(addModel(list, 'qwen3 ')).toBe(false)
    expect(list).toEqual({ models: ['llama-3.3-70b', 'qwen3'], defaultModel: 'llama-3.3-70b' })
  })

  it('moves the default to the first remaining model when the default is removed', () => {
    const list = { models: ['a', 'b', 'c'], defaultModel: 'b' }
    removeModel(list, 'c')
    expect(list).toEqual({ models: ['a', 'b'], defaultModel: 'b' })
    removeModel(list, 'b')
    expect(list).toEqual({ models: ['a'], defaultModel: 'a' })
    removeModel(list, 'a')
    expect(list).toEqual({ models: [], defaultModel: '' })
  })
})

describe('what an editor saves', () => {
  it('sends no kind for a known provider, trims the key and env var, and nulls blanks', () => {
    const form = initialForm(configured, knownProviderDefaults(openaiCard))
    form.envVar = '  MY_KEY  '
    expect(editorInput(form, { keyInput: ' sk-new ', clearKey: false }, false)).toEqual({
      kind: null,
      apiBase: 'https://proxy.example/v1',
      defaultModel: 'gpt-5-mini',
      models: ['gpt-5-mini', 'o3'],
      envVar: 'MY_KEY',
      apiKey: 'sk-new',
      clearApiKey: false,
      timeoutSecs: 60,
      maxTokens: null,
      contextWindow: 200000,
      replayThinking: true,
      effort: 'high',
    })
    form.envVar = '   '
    const cleared = editorInput(form, { keyInput: '', clearKey: true }, false)
    expect([cleared.envVar, cleared.apiKey, cleared.clearApiKey]).toEqual([null, null, true])
  })

  it('sends replay thinking only for the OpenAI wire formats', () => {
    const form = initialForm({ ...configured, kind: 'openai_compatible' }, knownProviderDefaults(openaiCard))
    const sent = (kind: ProviderForm['kind']) => editorInput({ ...form, kind }, { keyInput: '', clearKey: false }, true)
    expect([sent('openai_compatible'), sent('openai'), sent('anthropic'), sent('gemini')].map((i) => i.replayThinking))
      .toEqual([true, true, false, false])
    expect(sent('anthropic').kind).toBe('anthropic')
  })

  it('turning a known provider on saves its card, with no env var where it needs no key', () => {
    expect(knownProviderInput(ollamaCard)).toEqual({
      kind: null,
      apiBase: 'http://localhost:11434/v1',
      defaultModel: 'llama3.3',
      models: ['llama3.3'],
      envVar: null,
      apiKey: null,
      clearApiKey: false,
      timeoutSecs: null,
      maxTokens: null,
      contextWindow: null,
      replayThinking: false,
      effort: 'default',
    })
    expect(knownProviderInput(openaiCard).envVar).toBe('OPENAI_API_KEY')
  })

  it('reads number fields: empty is none, anything else a number', () => {
    expect([parseNumberField(''), parseNumberField('  '), parseNumberField('120'), parseNumberField('0')])
      .toEqual([null, null, 120, 0])
  })

  it('labels kinds, an unknown one as itself', () => {
    expect(['openai_compatible', 'openai', 'anthropic', 'gemini', 'bedrock'].map(kindLabel))
      .toEqual(['OpenAI-compatible', 'OpenAI', 'Anthropic', 'Google Gemini', 'bedrock'])
  })
})

describe('a new custom provider', () => {
  const valid: CustomProviderDraft = {
    ...emptyCustomProviderDraft(),
    name: 'My-Proxy',
    apiBase: ' http://127.0.0.1:4000/v1 ',
    models: ['m1', 'm2'],
    defaultModel: 'm2',
    apiKey: '  ',
    envVar: ' PROXY_KEY ',
  }
  const refusals: Array<[string, Partial<CustomProviderDraft>, string]> = [
    ['an empty name', { name: '   ' }, NAME_REQUIRED],
    ['a name with a blank', { name: 'My Proxy' }, NAME_CHARACTERS],
    ['a name with a dot', { name: 'my.proxy' }, NAME_CHARACTERS],
    ['a configured name', { name: 'Proxy' }, NAME_TAKEN],
    ['a blank base URL', { apiBase: '  ' }, API_BASE_REQUIRED],
    ['no model', { models: [], defaultModel: '' }, MODEL_REQUIRED],
  ]
  for (const [what, change, message] of refusals) {
    it(`refuses ${what}`, () => {
      expect(validateCustomProvider({ ...valid, ...change }, ['proxy', 'openai'])).toEqual({ error: message })
    })
  }

  it('saves under the lowered name, with trimmed fields, and accepts a known name not yet configured', () => {
    expect(validateCustomProvider(valid, ['openai'])).toEqual({
      name: 'my-proxy',
      input: {
        kind: 'openai_compatible',
        apiBase: 'http://127.0.0.1:4000/v1',
        defaultModel: 'm2',
        models: ['m1', 'm2'],
        envVar: 'PROXY_KEY',
        apiKey: null,
        clearApiKey: false,
        timeoutSecs: null,
        maxTokens: null,
        contextWindow: null,
        replayThinking: false,
        effort: 'default',
      },
    })
    const known = validateCustomProvider({ ...valid, name: 'anthropic', kind: 'anthropic' }, ['openai'])
    expect('name' in known && known.name).toBe('anthropic')
  })

  it("lends the base URL of the kind's known provider unless the user typed one", () => {
    const known = [openaiCard, anthropicCard]
    expect(baseUrlForKind('', 'openai_compatible', 'openai', known)).toBe('https://api.openai.com/v1')
    expect(baseUrlForKind('https://api.openai.com/v1', 'openai', 'anthropic', known)).toBe('https://api.anthropic.com')
    expect(baseUrlForKind('https://api.anthropic.com', 'anthropic', 'openai_compatible', known)).toBe('')
    expect(baseUrlForKind('http://mine/v1', 'openai_compatible', 'openai', known)).toBe('http://mine/v1')
    expect(baseUrlForKind('http://mine/v1', 'openai', 'anthropic', known)).toBe('http://mine/v1')
  })
})

describe('the selected provider', () => {
  const rows: Array<[string, string | null, string[], string[], string | null]> = [
    ['stays while listed', 'zai', ['openai', 'zai', 'x'], ['x'], 'zai'],
    ['moves to the first configured one', 'gone', ['openai', 'zai', 'x'], ['x', 'zai'], 'zai'],
    ['starts at the first configured one', null, ['openai', 'zai'], ['zai'], 'zai'],
    ['falls on the first name when none is configured', null, ['openai', 'zai'], [], 'openai'],
    ['is none without names', 'openai', [], [], null],
  ]
  for (const [what, current, names, configuredNames, expected] of rows) {
    it(what, () => expect(nextSelection(current, names, configuredNames)).toBe(expected))
  }
})
