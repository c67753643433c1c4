import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import type { VelmoranBridge } from './lib/ipc'

// The onboarding state is loaded once per page, so each test gets fresh
// modules (a fresh page) and its own stand-in for the shell's bridge.
async function freshPage(answer: () => Promise<unknown>) {
  const invoke = vi.fn<VelmoranBridge['invoke']>(answer)
  vi.stubGlobal('window', { __VELMORAN__: { invoke } })
  const { createAppRouter, routeShowsSidebar } = await import('./router')
  const { useOnboarding, ONBOARDING_LOAD_FAILED } = await import('./stores/onboarding')
  const router = createAppRouter(createMemoryHistory())
  return { router, invoke, routeShowsSidebar, onboarding: useOnboarding(), ONBOARDING_LOAD_FAILED }
}

const paths: Array<[string, string]> = [
  ['/', 'chat'],
  ['/settings?tab=servers&server=s1', 'settings'],
  ['/agents/p1/settings', 'agent-settings'],
  ['/artifacts', 'artifacts'],
  ['/onboarding', 'onboarding'],
]

beforeEach(() => {
  vi.resetModules()
})

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('onboarding guard', () => {
  it('sends every route to onboarding until it is completed', async () => {
    const { router } = await freshPage(async () => ({ completed: false, step: 'provider' }))
    for (const [path] of paths) {
      await router.push(path)
      expect(router.currentRoute.value.name, path).toBe('onboarding')
    }
  })

  it('opens every route directly once onboarding is completed', async () => {
    const { router } = await freshPage(async () => ({ completed: true, step: null }))
    for (const [path, name] of paths) {
      await router.push(path)
      expect(router.currentRoute.value.name, path).toBe(name)
    }
    await router.push('/agents/p7/settings')
    expect(router.currentRoute.value.params).toEqual({ id: 'p7' })
  })

  it('lets the user in when the state cannot be loaded, and logs why', async () => {
    const errorLog = vi.spyOn(console, 'error').mockImplementation(() => {})
    const refusal = 'Command get_onboarding_state not found'
    const { router, ONBOARDING_LOAD_FAILED } = await freshPage(async () => Promise.reject(refusal))
    await router.push('/settings')
    expect(router.currentRoute.value.name).toBe('settings')
    expect(errorLog).toHaveBeenCalledWith(ONBOARDING_LOAD_FAILED, refusal)
  })

  it('treats an answer of the wrong shape like a failed load', async () => {
    const errorLog = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { router, ONBOARDING_LOAD_FAILED } = await freshPage(async () => ({ completed: 'no' }))
    await router.push('/artifacts')
    expect(router.currentRoute.value.name).toBe('artifacts')
    expect(errorLog).toHaveBeenCalledWith(ONBOARDING_LOAD_FAILED, expect.any(Error))
  })

  it('asks the back end once per page, even for navigations at the same time', async () => {
    const { router, invoke } = await freshPage(async () => ({ completed: true, step: null }))
    await Promise.all([router.push('/settings'), router.push('/artifacts')])
    await router.push('/')
    await router.push('/onboarding')
    expect(invoke).toHaveBeenCalledTimes(1)
    expect(invoke).toHaveBeenCalledWith('get_onboarding_state', {})
  })

  const steps: Array<[unknown, string]> = [
    ['welcome', 'welcome'],
    ['system-prompt', 'system-prompt'],
    ['mcp', 'mcp'],
    ['tools', 'welcome'],
    ['', 'welcome'],
    [null, 'welcome'],
    [3, 'welcome'],
  ]
  for (const [stored, step] of steps) {
    it(`reads the stored step ${JSON.stringify(stored)} as "${step}"`, async () => {
      const { router, onboarding } = await freshPage(async () => ({ completed: false, step: stored }))
      await router.push('/')
      expect(onboarding.step.value).toBe(step)
      expect(onboarding.completed.value).toBe(false)
    })
  }
})

describe('routes', () => {
  it('send an unknown address to the chat', async () => {
    const { router } = await freshPage(async () => ({ completed: true, step: null }))
    await router.push('/no/such/view')
    expect(router.currentRoute.value.name).toBe('chat')
  })

  it('show the sidebar only beside the chat', async () => {
    const { routeShowsSidebar } = await freshPage(async () => null)
    const shown = paths.map(([, name]) => [name, routeShowsSidebar(name)])
    expect(shown).toEqual([
      ['chat', true],
      ['settings', false],
      ['agent-settings', false],
      ['artifacts', false],
      ['onboarding', false],
    ])
  })
})
