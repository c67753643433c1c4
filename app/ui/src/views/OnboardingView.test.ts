// @vitest-environment happy-dom
// The onboarding view over the real stores and bindings, with a stateful
// stand-in back end: which steps each agent sees and how they are counted,
// moving through them with the step stored, the agent step's checks, the
// default provider's choice, the identity file and finishing.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, type App } from 'vue'
import { RouterView, createMemoryHistory, createRouter, type Router } from 'vue-router'
import {
  defaultConfig,
  installAgentBackend,
  profileRecord,
  providerRecord,
  type BackendState,
} from '../testdata/agentBackend'

const settle = async () => {
  for (let i = 0; i < 8; i++) {
    await new Promise((resolve) => setTimeout(resolve, 0))
    await nextTick()
  }
}

let app: App | null = null
let backend: ReturnType<typeof installAgentBackend>
let router: Router

async function start(initial: Partial<BackendState>) {
  vi.resetModules()
  localStorage.clear()
  backend = installAgentBackend(initial)
  const profiles = await import('../stores/profiles')
  await profiles.loadProfiles()
  const onboarding = await import('../stores/onboarding')
  await onboarding.loadOnboardingState()
  const { default: OnboardingView } = await import('./OnboardingView.vue')
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', name: 'chat', component: { render: () => h('p', { 'data-view': 'chat' }) } },
      { path: '/onboarding', name: 'onboarding', component: OnboardingView },
    ],
  })
  await router.push('/onboarding')
  const root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp({ render: () => h(RouterView) })
  app.use(router)
  app.mount(root)
  await settle()
  return { store: onboarding.useOnboarding(), providers: (await import('../stores/settings')).useSettings() }
}

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

const text = (selector: string) => document.querySelector(selector)?.textContent?.trim() ?? null
const primary = () => document.querySelector<HTMLButtonElement>('[data-onboarding-primary]')!
const shownStep = () => document.querySelector('[data-view="onboarding"]')?.getAttribute('data-step') ?? null
const stepsCalled = () => backend.bridge.callsOf('set_onboarding_step').map((call) => call.args?.step)

async function click(selector: string): Promise<void> {
  const element = document.querySelector<HTMLElement>(selector)
  if (element === null) throw new Error(`nothing matches ${selector}`)
  element.click()
  await settle()
}

async function type(element: HTMLInputElement | HTMLTextAreaElement | null, value: string): Promise<void> {
  if (element === null) throw new Error('no field to type into')
  element.value = value
  element.dispatchEvent(new Event('input'))
  await settle()
}

const nameField = () => document.querySelector<HTMLInputElement>('[data-step="agent"] input[type="text"]')

const ready = [providerRecord('openai', true)]
const notReady = [providerRecord('openai', false)]

describe('which steps an agent goes through', () => {
  // [situation, back end, the welcome list, the header title, then per visible step: counter, primary label]
  const rows: Array<[string, Partial<BackendState>, string[], string, Array<[string, string, string]>]> = [
    [
      'the first start, without any agent',
      { profiles: [], providers: [] },
      ['Name it', 'Connect a model', 'Give it instructions', 'Teach it skills', 'Give it tools'],
      'Velmoran Studio',
      [
        ['agent', 'Step 1 of 5', 'Continue'],
        ['provider', 'Step 2 of 5 · Required', 'Continue'],
        ['system-prompt', 'Step 3 of 5', 'Continue'],
        ['skills', 'Step 4 of 5 · Optional', 'Continue'],
        ['mcp', 'Step 5 of 5 · Optional', 'Start chatting'],
      ],
    ],
    [
      'a first agent while a provider is ready',
      { profiles: [profileRecord('a', { isActive: true })], providers: ready },
      ['Name it', 'Connect a model', 'Give it instructions', 'Teach it skills', 'Give it tools'],
      'Velmoran Studio',
      [
        ['agent', 'Step 1 of 5', 'Continue'],
        ['provider', 'Step 2 of 5 · Required', 'Continue'],
        ['mcp', 'Step 5 of 5 · Optional', 'Start chatting'],
      ],
    ],
    [
      'a second agent while a provider is ready',
      {
        profiles: [profileRecord('a', { onboarded: true }), profileRecord('b', { isActive: true })],
        providers: ready,
      },
      ['Give it instructions', 'Teach it skills', 'Give it tools'],
      'Velmoran Studio · B',
      [
        ['system-prompt', 'Step 1 of 3', 'Continue'],
        ['skills', 'Step 2 of 3 · Optional', 'Continue'],
        ['mcp', 'Step 3 of 3 · Optional', 'Start chatting'],
      ],
    ],
    [
      'a second agent without a ready provider',
      {
        profiles: [profileRecord('a', { onboarded: true }), profileRecord('b', { isActive: true })],
        providers: notReady,
      },
      ['Connect a model', 'Give it instructions', 'Teach it skills', 'Give it tools'],
      'Velmoran Studio · B',
      [
        ['provider', 'Step 1 of 4 · Required', 'Continue'],
        ['system-prompt', 'Step 2 of 4', 'Continue'],
        ['mcp', 'Step 4 of 4 · Optional', 'Start chatting'],
      ],
    ],
  ]
  for (const [situation, initial, outline, title, steps] of rows) {
    it(situation, async () => {
      const { store } = await start(initial)
      const listed = [...document.querySelectorAll('[data-welcome-step-title]')].map((item) => item.textContent)
      expect(listed).toEqual(outline)
      expect(text('[data-onboarding-title]')).toBe(title)
      expect(primary().textContent?.trim()).toBe('Get started')
      expect(document.querySelector('[data-header-counter]')).toBeNull()
      for (const [step, counter, label] of steps) {
        await store.setStep(step as never)
        await settle()
        expect([step, text('[data-step-counter]'), primary().textContent?.trim()]).toEqual([step, counter, label])
        expect(text('[data-header-counter]')).toBe(counter.replace(/ · .*/, ''))
      }
    })
  }

  it('shows a stored step that is not among the visible ones at position 0, then goes on to the first', async () => {
    const { store } = await start({
      profiles: [profileRecord('a', { onboarded: true }), profileRecord('b', { isActive: true })],
      providers: ready,
    })
    await store.setStep('provider')
    await settle()
    expect(shownStep()).toBe('provider')
    expect(document.querySelector('[data-onboarding-back]')).toBeNull()
    expect(document.querySelector('[data-header-counter]')).toBeNull()
    await click('[data-onboarding-primary]')
    expect(shownStep()).toBe('system-prompt')
  })
})

describe('moving through the steps', () => {
  it('stores every step, saves nothing unchanged, and opens the chat at the end', async () => {
    await start({
      profiles: [profileRecord('a', { isActive: true })],
      providers: ready,
      configs: { a: defaultConfig('openai') },
      prompts: { a: 'Be brief.' },
    })
    await click('[data-onboarding-primary]')
    expect(shownStep()).toBe('agent')
    await click('[data-onboarding-back]')
    expect(shownStep()).toBe('welcome')
    await click('[data-onboarding-primary]')
    await click('[data-onboarding-primary]')
    expect(shownStep()).toBe('provider')
    expect(text('[data-ready-providers]')).toBe('Ready: openai')
    await click('[data-onboarding-primary]')
    expect(shownStep()).toBe('system-prompt')
    expect(document.querySelector<HTMLTextAreaElement>('[data-identity-editor]')?.value).toBe('Be brief.')
    await click('[data-onboarding-primary]')
    expect(shownStep()).toBe('skills')
    await click('[data-onboarding-skip]')
    expect(shownStep()).toBe('mcp')
    expect(primary().textContent?.trim()).toBe('Start chatting')
    await click('[data-onboarding-primary]')

    expect(router.currentRoute.value.name).toBe('chat')
    expect(stepsCalled()).toEqual(['agent', 'welcome', 'agent', 'provider', 'system-prompt', 'skills', 'mcp'])
    expect(backend.state.onboarding.a).toEqual({ completed: true, step: 'mcp' })
    const called = backend.commandsCalled()
    for (const unchanged of ['update_profile', 'save_general_settings', 'restart_agent', 'save_system_prompt']) {
      expect(called).not.toContain(unchanged)
    }
  })

  it('a failed completion stays on the last step, ready to try again', async () => {
    await start({ profiles: [profileRecord('a', { isActive: true })], providers: ready })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { useOnboarding } = await import('../stores/onboarding')
    await useOnboarding().setStep('mcp')
    backend.state.failures.complete_onboarding = { kind: 'other', message: 'disk full' }
    await click('[data-onboarding-primary]')
    expect(router.currentRoute.value.name).toBe('onboarding')
    expect([shownStep(), primary().disabled, primary().textContent?.trim()]).toEqual(['mcp', false, 'Start chatting'])
    delete backend.state.failures.complete_onboarding
    await click('[data-onboarding-primary]')
    expect(router.currentRoute.value.name).toBe('chat')
  })
})

describe('the agent step', () => {
  it('asks for a name, shows a failed save under the fields, and saves a changed name', async () => {
    const { store } = await start({ profiles: [profileRecord('a', { isActive: true })], providers: ready })
    await store.setStep('agent')
    await settle()
    await type(nameField(), '   ')
    expect([primary().disabled, text('[data-onboarding-hint]')]).toEqual([true, 'Give your agent a name to continue.'])
    await type(nameField(), 'Ada')
    expect([primary().disabled, text('[data-onboarding-hint]')]).toEqual([false, ''])

    backend.state.failures.update_profile = { kind: 'invalid', message: 'the name is taken' }
    await click('[data-onboarding-primary]')
    expect([shownStep(), text('[data-agent-error]')]).toEqual(['agent', 'the name is taken'])

    delete backend.state.failures.update_profile
    await click('[data-onboarding-primary]')
    expect(shownStep()).toBe('provider')
    expect(backend.bridge.callsOf('update_profile').at(-1)?.args).toEqual({
      id: 'a',
      settings: { name: 'Ada', description: '', icon: 'bot', color: '' },
    })
  })

  it('on the first start creates the agent from the first template and goes on with it', async () => {
    await start({ profiles: [], providers: ready })
    await click('[data-onboarding-primary]')
    expect(shownStep()).toBe('agent')
    await type(nameField(), 'Ada')
    await click('[data-onboarding-primary]')

    expect(backend.bridge.callsOf('create_profile')[0]?.args).toEqual({
      template: 'general',
      settings: { name: 'Ada', description: 'A general assistant', icon: 'ai-brain', color: '' },
      sharedMemory: false,
      defaultProviderFrom: null,
    })
    expect(backend.bridge.callsOf('set_active_profile')[0]?.args).toEqual({ id: 'agent1' })
    expect(backend.state.onboarding.agent1?.step).toBe('provider')
    expect(shownStep()).toBe('provider')
    expect(text('[data-step-heading]')).toBe('Connect a model to Ada')
  })

  it('without a template says so and creates nothing', async () => {
    const { store } = await start({ profiles: [], templates: [], providers: ready })
    await store.setStep('agent')
    await settle()
    await type(nameField(), 'Ada')
    await click('[data-onboarding-primary]')
    expect([shownStep(), text('[data-agent-error]')]).toEqual(['agent', 'There is no agent template to start from.'])
    expect(backend.commandsCalled()).not.toContain('create_profile')
  })
})

describe('the default provider', () => {
  it('becomes the first provider switched on during the visit when the old one was not ready', async () => {
    const { store, providers } = await start({
      profiles: [profileRecord('a', { isActive: true })],
      providers: [providerRecord('openai', false), providerRecord('gemini', false), providerRecord('anthropic', false)],
      configs: { a: defaultConfig('openai') },
    })
    await store.setStep('provider')
    await settle()
    expect([primary().disabled, text('[data-onboarding-hint]')]).toEqual([
      true,
      'Add an API key to at least one provider to continue.',
    ])
    expect(text('[data-ready-providers]')).toBe('No provider has an API key yet.')

    backend.state.providers[1]!.hasApiKey = true
    await providers.loadProviders()
    backend.state.providers[0]!.hasApiKey = true
    await providers.loadProviders()
    await settle()
    expect(text('[data-ready-providers]')).toBe('Ready: openai, gemini')
    await click('[data-onboarding-primary]')

    expect(backend.bridge.callsOf('save_general_settings')[0]?.args).toEqual({
      profileId: 'a',
      settings: {
        defaultProvider: 'gemini',
        maxIterations: 10,
        allowShell: false,
        alwaysAllowedTools: ['read_file'],
        defaultSkills: ['notes'],
      },
    })
    expect(backend.commandsCalled()).toContain('restart_agent')
    expect(shownStep()).toBe('system-prompt')
  })

  it('a failed save keeps the step and shows the refusal as the hint', async () => {
    const { store } = await start({
      profiles: [profileRecord('a', { isActive: true })],
      providers: [providerRecord('openai', false), providerRecord('gemini', true)],
      configs: { a: defaultConfig('openai') },
    })
    await store.setStep('provider')
    await settle()
    backend.state.failures.save_general_settings = { kind: 'invalid', message: 'no such provider' }
    await click('[data-onboarding-primary]')
    expect([shownStep(), text('[data-onboarding-hint]')]).toEqual(['provider', 'no such provider'])
  })
})

describe('the identity step', () => {
  it('keeps the step and the text when the save fails, and saves a changed text', async () => {
    const { store } = await start({
      profiles: [profileRecord('a', { name: 'Ada', isActive: true })],
      providers: ready,
      prompts: { a: 'old' },
    })
    await store.setStep('system-prompt')
    await settle()
    await click('[data-use-example]')
    const editor = () => document.querySelector<HTMLTextAreaElement>('[data-identity-editor]')!
    expect(editor().value.startsWith('You are Ada, a helpful assistant.\n')).toBe(true)
    await type(editor(), 'You are Ada.')

    backend.state.failures.save_system_prompt = { kind: 'io', message: 'read-only folder' }
    await click('[data-onboarding-primary]')
    expect([shownStep(), editor().value, text('[data-identity-error]')]).toEqual([
      'system-prompt',
      'You are Ada.',
      'read-only folder',
    ])

    delete backend.state.failures.save_system_prompt
    await click('[data-onboarding-primary]')
    expect([shownStep(), backend.state.prompts.a]).toEqual(['skills', 'You are Ada.'])
  })
})

describe('leaving the setup early', () => {
  it('"Skip setup" finishes at once without choosing a provider; it needs an agent and a ready provider', async () => {
    await start({ profiles: [profileRecord('a', { isActive: true })], providers: notReady })
    expect(document.querySelector('[data-skip-setup]')).toBeNull()
    app?.unmount()
    await start({
      profiles: [profileRecord('a', { isActive: true })],
      providers: [providerRecord('openai', false), providerRecord('gemini', true)],
      configs: { a: defaultConfig('openai') },
    })
    await click('[data-skip-setup]')
    expect(router.currentRoute.value.name).toBe('chat')
    expect(backend.state.onboarding.a?.completed).toBe(true)
    expect(backend.commandsCalled()).not.toContain('save_general_settings')
  })

  it('"Set up later" switches to the other set-up agent, leaving this one unfinished', async () => {
    await start({
      profiles: [profileRecord('a', { onboarded: true }), profileRecord('b', { isActive: true })],
      providers: ready,
      onboarding: { a: { completed: true, step: 'mcp' } },
    })
    await click('[data-set-up-later]')
    expect(backend.bridge.callsOf('set_active_profile').map((call) => call.args)).toEqual([{ id: 'a' }])
    expect(router.currentRoute.value.name).toBe('chat')
    expect(backend.state.onboarding.b?.completed ?? false).toBe(false)
  })

  it('"Get started" on a second agent whose provider step is hidden makes a ready provider the default', async () => {
    await start({
      profiles: [profileRecord('a', { onboarded: true }), profileRecord('b', { isActive: true })],
      providers: [providerRecord('openai', false), providerRecord('gemini', true)],
      configs: { b: defaultConfig('openai') },
    })
    await click('[data-onboarding-primary]')
    expect(shownStep()).toBe('system-prompt')
    expect(backend.state.configs.b?.defaultProvider).toBe('gemini')
  })
})
