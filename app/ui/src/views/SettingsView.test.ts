// @vitest-environment happy-dom
// The settings view under the router: the "tab" query chooses the tab, every
// tab stays mounted, opening reports the view and loads the providers, and
// the close button leads to the chat.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, type App } from 'vue'
import { createMemoryHistory, createRouter, RouterView, type Router } from 'vue-router'
import { installAnsweringBridge } from '../testdata/answeringBridge'

let app: App | null = null
let bridge: ReturnType<typeof installAnsweringBridge>

const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await new Promise((resolve) => setTimeout(resolve, 0))
    await nextTick()
  }
}

async function mountAt(path: string): Promise<Router> {
  const { routes } = await import('../router')
  const settings = routes.find((route) => route.name === 'settings')
  if (settings === undefined) throw new Error('no settings route')
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/', name: 'chat', component: { render: () => h('p', { 'data-view': 'chat' }) } }, settings],
  })
  await router.push(path)
  const root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp({ render: () => h(RouterView) })
  app.use(router)
  app.mount(root)
  await router.isReady()
  await settle()
  return router
}

/** The label of the tab whose panel shows, and how many panels have their content mounted. */
function shownTab(): { selected: string | undefined; shown: string[]; mounted: number } {
  const panels = [...document.querySelectorAll<HTMLElement>('[role="tabpanel"]')]
  const labelOf = (panel: HTMLElement) =>
    document.getElementById(panel.getAttribute('aria-labelledby') ?? '')?.textContent?.trim() ?? '?'
  return {
    selected: document.querySelector('[role="tab"][aria-selected="true"]')?.textContent?.trim(),
    shown: panels.filter((panel) => !panel.hidden).map(labelOf),
    mounted: panels.filter((panel) => panel.childElementCount > 0).length,
  }
}

beforeEach(() => {
  bridge = installAnsweringBridge({
    track_view_opened: () => null,
    list_known_providers: () => [],
    list_providers: () => [],
    get_analytics_enabled: () => true,
    get_onboarding_state: () => ({ completed: true, step: 'done' }),
  })
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.resetModules()
})

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

describe('the settings view', () => {
  const rows: Array<[string, string]> = [
    ['/settings', 'Providers'],
    ['/settings?tab=servers', 'Servers'],
    ['/settings?tab=notifications', 'Notifications'],
    ['/settings?tab=privacy', 'Privacy'],
    ['/settings?tab=unknown', 'Providers'],
  ]
  for (const [path, tab] of rows) {
    it(`opened at ${path} shows ${tab}, with every tab mounted`, async () => {
      await mountAt(path)
      expect(shownTab()).toEqual({ selected: tab, shown: [tab], mounted: 4 })
    })
  }

  it('follows a changed query, and reports the opening and loads the providers once', async () => {
    const router = await mountAt('/settings?tab=privacy')
    await router.push('/settings?tab=servers')
    await settle()
    expect(shownTab().shown).toEqual(['Servers'])
    await router.push('/settings?tab=nonsense')
    await settle()
    expect(shownTab().shown).toEqual(['Providers'])
    expect(bridge.argsOf('track_view_opened')).toEqual([{ view: 'settings' }])
    expect(bridge.argsOf('list_known_providers')).toHaveLength(1)
    expect(bridge.argsOf('list_providers')).toHaveLength(1)
    expect([...document.querySelectorAll('[role="tab"]')].map((tab) => tab.textContent?.trim())).toEqual([
      'Providers',
      'Servers',
      'Notifications',
      'Privacy',
    ])
  })

  it('closes to the chat', async () => {
    const router = await mountAt('/settings')
    expect(document.querySelector('h1')?.textContent).toBe('Settings')
    document.querySelector<HTMLButtonElement>('button[title="Close"]')?.click()
    await settle()
    expect(router.currentRoute.value.name).toBe('chat')
    expect(document.querySelector('[data-view="chat"]')).not.toBeNull()
  })
})

describe('the privacy tab', () => {
  it('shows a refused change under the switch, which stays where the back end has it', async () => {
    bridge = installAnsweringBridge({
      get_analytics_enabled: () => true,
      set_analytics_enabled: (args) => {
        if (args.enabled === false) throw { kind: 'other', message: 'database is locked' }
        return null
      },
    })
    const { default: PrivacyTab } = await import('../components/settings/PrivacyTab.vue')
    const root = document.createElement('div')
    document.body.appendChild(root)
    app = createApp({ render: () => h(PrivacyTab) })
    app.mount(root)
    await settle()
    const toggle = document.querySelector<HTMLButtonElement>('[data-usage-data-switch]')
    expect(toggle?.getAttribute('aria-checked')).toBe('true')
    toggle?.click()
    await settle()
    expect(bridge.argsOf('set_analytics_enabled')).toEqual([{ enabled: false }])
    expect(toggle?.getAttribute('aria-checked')).toBe('true')
    expect(document.querySelector('[data-privacy-error]')?.textContent).toBe('database is locked')
    expect(document.querySelector('[data-privacy-tab]')?.textContent).toContain(
      'Feedback you send from the chat is sent either way, since you choose to send it.',
    )
  })
})
