// @vitest-environment happy-dom
// The Providers tab over a stand-in back end that keeps the providers file in
// memory: switching known providers, editing one, the unsaved-changes marks,
// and adding a custom provider through the dialog.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, type App } from 'vue'
import type { KnownProviderDto, ProviderDto, ProviderInput } from '../../bindings'
import { installAnsweringBridge, type Answer } from '../../testdata/answeringBridge'

const CATALOGUE: KnownProviderDto[] = [
  {
    name: 'openai',
    displayName: 'OpenAI',
    description: 'GPT models',
    apiBase: 'https://api.openai.com/v1',
    defaultModel: 'gpt-5',
    models: ['gpt-5', 'gpt-5-mini'],
    envVar: 'OPENAI_API_KEY',
    effort: 'medium',
  },
  {
    name: 'anthropic',
    displayName: 'Anthropic',
    description: 'Claude models',
    apiBase: 'https://api.anthropic.com',
    defaultModel: 'claude-sonnet-4-5',
    models: ['claude-sonnet-4-5'],
    envVar: 'ANTHROPIC_API_KEY',
    effort: 'default',
  },
]

const KINDS: Record<string, ProviderDto['kind']> = { openai: 'openai', anthropic: 'anthropic' }

let app: App | null = null
let providers: ProviderDto[]
let bridge: ReturnType<typeof installAnsweringBridge>
let restartFailure: string | null

function saveInMemory(args: Record<string, unknown>): null {
  const name = args.name as string
  const input = args.input as ProviderInput
  const entry: ProviderDto = {
    name,
    kind: input.kind ?? KINDS[name] ?? 'openai_compatible',
    apiBase: input.apiBase,
    defaultModel: input.defaultModel,
    models: input.models,
    envVar: input.envVar,
    hasApiKey: !input.clearApiKey && input.apiKey !== null,
    timeoutSecs: input.timeoutSecs,
    maxTokens: input.maxTokens,
    contextWindow: input.contextWindow,
    replayThinking: input.replayThinking,
    effort: input.effort,
  }
  providers = [...providers.filter((p) => p.name !== name), entry]
  return null
}

function handlers(): Record<string, Answer> {
  return {
    list_known_providers: () => CATALOGUE,
    list_providers: () => providers.map((p) => ({ ...p, models: [...p.models] })),
    save_provider: saveInMemory,
    delete_provider: (args) => {
      if (args.name === 'openai') throw { kind: 'invalid', message: 'The agent "Main" uses openai as its default provider' }
      providers = providers.filter((p) => p.name !== args.name)
      return null
    },
    restart_all_agents: () => {
      if (restartFailure !== null) throw { kind: 'other', message: restartFailure }
      return null
    },
    list_models: () => ({ defaultProvider: 'openai', providers: [] }),
    list_available_skills: () => [],
  }
}

const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await new Promise((resolve) => setTimeout(resolve, 0))
    await nextTick()
  }
}

async function mountTab() {
  const settings = await import('../../stores/settings')
  const { default: ProvidersTab } = await import('./ProvidersTab.vue')
  const store = settings.useSettings()
  await Promise.all([store.loadKnownProviders(), store.loadProviders()])
  const root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp({ render: () => h(ProvidersTab) })
  app.mount(root)
  await settle()
  return store
}

function el<T extends Element = HTMLElement>(selector: string, scope: ParentNode = document): T {
  const found = scope.querySelector<T>(selector)
  if (found === null) throw new Error(`nothing matches ${selector}`)
  return found
}

function button(text: string, scope: ParentNode = document): HTMLButtonElement {
  const found = [...scope.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)
  if (found === undefined) throw new Error(`no button "${text}"`)
  return found
}

function editor(name: string): HTMLElement {
  return el(`[data-provider-editor="${name}"]`)
}

async function type(input: HTMLInputElement | HTMLSelectElement, value: string) {
  input.value = value
  input.dispatchEvent(new Event(input instanceof HTMLSelectElement ? 'change' : 'input'))
  await settle()
}

async function click(target: HTMLElement) {
  target.click()
  await settle()
}

function visible(node: HTMLElement): boolean {
  return node.style.display !== 'none'
}

const dot = (name: string) => el(`[data-provider-button="${name}"]`).querySelector('[data-unsaved-dot]')

beforeEach(() => {
  providers = []
  restartFailure = null
  bridge = installAnsweringBridge(handlers())
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.resetModules()
})

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

describe('known providers', () => {
  it('with none configured, shows the first one turned off, and turning it on saves its card', async () => {
    await mountTab()
    expect(visible(editor('openai'))).toBe(true)
    expect(visible(editor('anthropic'))).toBe(false)
    expect(editor('openai').textContent).toContain('OpenAI is turned off')
    expect(el('[data-provider-button="anthropic"]').textContent).toContain('Off')

    await click(button('Turn on', editor('openai')))
    expect(bridge.argsOf('save_provider')).toEqual([
      {
        name: 'openai',
        input: {
          kind: null,
          apiBase: 'https://api.openai.com/v1',
          defaultModel: 'gpt-5',
          models: ['gpt-5', 'gpt-5-mini'],
          envVar: 'OPENAI_API_KEY',
          apiKey: null,
          clearApiKey: false,
          timeoutSecs: null,
          maxTokens: null,
          contextWindow: null,
          replayThinking: false,
          effort: 'medium',
        },
      },
    ])
    expect(el('[data-provider-button="openai"]').textContent).not.toContain('Off')
    expect(el<HTMLInputElement>('[data-field="apiBase"]', editor('openai')).value).toBe('https://api.openai.com/v1')
    expect(button('Save', editor('openai')).disabled).toBe(true)
  })

  it('a refused turn-off leaves the switch on and shows why', async () => {
    saveInMemory({ name: 'openai', input: { ...(await cardInput('openai')) } })
    await mountTab()
    const toggle = el('[data-provider-switch]', editor('openai'))
    expect(toggle.getAttribute('aria-checked')).toBe('true')
    await click(toggle)
    expect(bridge.argsOf('delete_provider')).toEqual([{ name: 'openai' }])
    expect(toggle.getAttribute('aria-checked')).toBe('true')
    expect(el('[data-providers-error]').textContent?.trim()).toBe('The agent "Main" uses openai as its default provider')
  })

  it('turned on while an agent fails to restart, stays on and says so', async () => {
    restartFailure = 'the agent did not start'
    await mountTab()
    await click(button('Turn on', editor('openai')))
    expect(el('[data-provider-switch]', editor('openai')).getAttribute('aria-checked')).toBe('true')
    expect(el('[data-providers-error]').textContent?.trim()).toBe(
      'Saved, but an agent failed to restart with the new provider: the agent did not start',
    )
  })
})

async function cardInput(name: string): Promise<ProviderInput> {
  const { knownProviderInput } = await import('../../lib/providerForm')
  const card = CATALOGUE.find((c) => c.name === name)
  if (card === undefined) throw new Error(name)
  return knownProviderInput(card)
}

describe('the editor', () => {
  beforeEach(async () => {
    saveInMemory({ name: 'openai', input: { ...(await cardInput('openai')), apiKey: 'sk-stored' } })
  })

  it('marks typed changes, and Cancel puts the saved values back and discards a typed key', async () => {
    await mountTab()
    const openai = editor('openai')
    expect(dot('openai')).toBeNull()
    await type(el('[data-field="apiKey"]', openai), 'sk-typed')
    expect(dot('openai')?.getAttribute('title')).toBe('Unsaved changes')
    await type(el('[data-field="apiBase"]', openai), 'https://proxy.example/v1')
    await click(button('Cancel', openai))
    expect(el<HTMLInputElement>('[data-field="apiKey"]', openai).value).toBe('')
    expect(el<HTMLInputElement>('[data-field="apiBase"]', openai).value).toBe('https://api.openai.com/v1')
    expect(dot('openai')).toBeNull()
    expect(bridge.argsOf('save_provider')).toEqual([])
  })

  it('Clear then Save removes the key, and the reload starts the form from what was saved', async () => {
    await mountTab()
    const openai = editor('openai')
    const key = el<HTMLInputElement>('[data-field="apiKey"]', openai)
    expect(key.placeholder).toBe('•••••••••••••••• (configured)')
    await click(button('Clear', openai))
    expect(key.placeholder).toBe('Will be cleared on save')
    await type(el('[data-field="timeoutSecs"]', openai), '90')
    await type(el('[data-field="newModel"]', openai), ' o3 ')
    el('[data-field="newModel"]', openai).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    await settle()
    await click(button('Save', openai))
    const sent = bridge.argsOf('save_provider').at(-1)?.input as ProviderInput
    expect([sent.apiKey, sent.clearApiKey, sent.timeoutSecs, sent.models]).toEqual([
      null,
      true,
      90,
      ['gpt-5', 'gpt-5-mini', 'o3'],
    ])
    expect(key.placeholder).toBe('Not set')
    expect(el<HTMLInputElement>('[data-field="timeoutSecs"]', openai).value).toBe('90')
    expect(dot('openai')).toBeNull()
  })

  it('a reload throws away unsaved edits, since the form starts again from the saved provider', async () => {
    const store = await mountTab()
    const openai = editor('openai')
    await type(el('[data-field="apiBase"]', openai), 'https://typed.example/v1')
    await type(el('[data-field="apiKey"]', openai), 'sk-typed')
    // Another save changed the file meanwhile.
    providers = providers.map((p) => ({ ...p, maxTokens: 4096 }))
    await store.loadProviders()
    await settle()
    expect(el<HTMLInputElement>('[data-field="apiBase"]', openai).value).toBe('https://api.openai.com/v1')
    expect(el<HTMLInputElement>('[data-field="maxTokens"]', openai).value).toBe('4096')
    expect(el<HTMLInputElement>('[data-field="apiKey"]', openai).value).toBe('')
    expect(dot('openai')).toBeNull()
  })

  it('keeps unsaved input in a hidden editor while another provider is shown', async () => {
    await mountTab()
    await type(el('[data-field="envVar"]', editor('openai')), 'MY_KEY')
    await click(el('[data-provider-button="anthropic"]'))
    expect(visible(editor('openai'))).toBe(false)
    expect(dot('openai')).not.toBeNull()
    await click(el('[data-provider-button="openai"]'))
    expect(el<HTMLInputElement>('[data-field="envVar"]', editor('openai')).value).toBe('MY_KEY')
  })
})

describe('the custom-provider dialog', () => {
  function dialog(): HTMLElement {
    return el('[role="dialog"]')
  }

  async function openDialog() {
    await click(el('[data-add-custom-provider]'))
    return dialog()
  }

  it('checks its fields in order, then saves under the lowered name and selects it', async () => {
    await mountTab()
    let form = await openDialog()
    const message = () => dialog().querySelector('[data-dialog-message]')?.textContent?.trim()
    await click(button('Add', form))
    expect(message()).toBe('Name is required')
    await type(el('[data-field="name"]', form), 'My Proxy')
    await click(button('Add', form))
    expect(message()).toBe('Lowercase alphanumeric, hyphens and underscores only')
    await type(el('[data-field="name"]', form), 'My-Proxy')
    await click(button('Add', form))
    expect(message()).toBe('API base URL is required')
    // Choosing a kind lends its known provider's URL; back to OpenAI-compatible empties it again.
    await type(el('[data-field="kind"]', form), 'openai')
    expect(el<HTMLInputElement>('[data-field="apiBase"]', form).value).toBe('https://api.openai.com/v1')
    await type(el('[data-field="kind"]', form), 'openai_compatible')
    expect(el<HTMLInputElement>('[data-field="apiBase"]', form).value).toBe('')
    await type(el('[data-field="apiBase"]', form), 'http://127.0.0.1:4000/v1')
    await click(button('Add', form))
    expect(message()).toBe('Add at least one model')
    // What the model input still holds is added by Add itself.
    await type(el('[data-field="newModel"]', form), 'llama-3.3-70b')
    await click(button('Add', form))
    expect(bridge.argsOf('save_provider')).toEqual([
      {
        name: 'my-proxy',
        input: {
          kind: 'openai_compatible',
          apiBase: 'http://127.0.0.1:4000/v1',
          defaultModel: 'llama-3.3-70b',
          models: ['llama-3.3-70b'],
          envVar: null,
          apiKey: null,
          clearApiKey: false,
          timeoutSecs: null,
          maxTokens: null,
          contextWindow: null,
          replayThinking: false,
          effort: 'default',
        },
      },
    ])
    expect(document.querySelector('[role="dialog"]')).toBeNull()
    expect(visible(editor('my-proxy'))).toBe(true)
    expect(el('[data-provider-button="my-proxy"]').getAttribute('data-selected')).toBe('true')
    expect(editor('my-proxy').textContent).toContain('OpenAI-compatible')

    // The next opening starts empty.
    form = await openDialog()
    expect(el<HTMLInputElement>('[data-field="name"]', form).value).toBe('')
    expect(form.querySelector('[data-model-tag]')).toBeNull()
  })

  it('stays open with the restart failure, and a second Add finds the name taken', async () => {
    restartFailure = 'restart broke'
    await mountTab()
    const form = await openDialog()
    await type(el('[data-field="name"]', form), 'proxy')
    await type(el('[data-field="apiBase"]', form), 'http://127.0.0.1:4000/v1')
    await type(el('[data-field="newModel"]', form), 'm')
    await click(button('Add', form))
    const message = () => dialog().querySelector('[data-dialog-message]')?.textContent?.trim()
    expect(message()).toBe('Saved, but an agent failed to restart with the new provider: restart broke')
    await click(button('Add', dialog()))
    expect(message()).toBe('A provider with this name already exists')
  })

  it('a known name not yet configured becomes that known provider, turned on', async () => {
    await mountTab()
    const form = await openDialog()
    await type(el('[data-field="name"]', form), 'anthropic')
    await type(el('[data-field="kind"]', form), 'anthropic')
    await type(el('[data-field="newModel"]', form), 'claude-opus-4-1')
    await click(button('Add', form))
    expect(document.querySelector('[role="dialog"]')).toBeNull()
    expect(el('[data-provider-switch]', editor('anthropic')).getAttribute('aria-checked')).toBe('true')
    expect(visible(editor('anthropic'))).toBe(true)
    expect(document.querySelector('[data-provider-button="anthropic"]')?.textContent).not.toContain('Off')
  })

  it('a custom provider switched to Anthropic saves no thinking replay and has no switch for it', async () => {
    saveInMemory({
      name: 'proxy',
      input: { ...(await cardInput('openai')), kind: 'openai_compatible', replayThinking: true },
    })
    await mountTab()
    const proxy = editor('proxy')
    expect(proxy.querySelector('[data-field="replayThinking"]')).not.toBeNull()
    await type(el('[data-field="kind"]', proxy), 'anthropic')
    expect(proxy.querySelector('[data-field="replayThinking"]')).toBeNull()
    await click(button('Save', proxy))
    const sent = bridge.argsOf('save_provider').at(-1)?.input as ProviderInput
    expect([sent.kind, sent.replayThinking]).toEqual(['anthropic', false])
  })
})
