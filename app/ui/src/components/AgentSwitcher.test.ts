// @vitest-environment happy-dom
// The switcher's servers over the real stores and a bridge the test answers:
// the status beside the selected server in the trigger and beside each
// server in the menu, the check beside the selection only, and the gears that
// open a server's or an agent's settings.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick, type App } from 'vue'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import type { ConnectionDescriptor, ProfileDto, ServerDto } from '../bindings'
import { ROUTE } from '../router'
import { installGatedBridge, installPageBridge, removePageBridge, settle } from '../testdata/gatedBridge'

let bridge: ReturnType<typeof installGatedBridge>
let app: App | null = null
let router: Router

function server(id: string, isActive = false): ServerDto {
  return { id, name: `Server ${id}`, url: 'http://h:1', hasAuthToken: false, createdAt: 1, isActive, connectionId: `remote:${id}` }
}

const scout = { id: 'scout', name: 'Scout', isActive: true, onboarded: true, embeddedConnectionId: 'local:scout' } as ProfileDto

/** Servers a (selected), b and c; `online` are live, `dialing` are being dialed (their dials left pending). */
async function mountSwitcher(online: string[], dialing: string[]): Promise<void> {
  vi.resetModules()
  const servers = await import('../stores/servers')
  const connections = await import('../stores/connections')
  const profiles = await import('../stores/profiles')
  const listing = servers.refreshServers()
  bridge.last('list_servers').resolve([server('a', true), server('b'), server('c')])
  await listing
  const connecting = connections.useConnections().refreshConnections()
  bridge.last('list_connections').resolve(online.map((id) => ({ id: `remote:${id}`, kind: 'remote_ws' }) as unknown as ConnectionDescriptor))
  await connecting
  for (const id of dialing) void servers.connectServer(id)
  const loading = profiles.loadProfiles()
  bridge.last('list_profiles').resolve([scout])
  bridge.last('list_profile_templates').resolve([])
  await loading
  const { default: AgentSwitcher } = await import('./AgentSwitcher.vue')
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', name: 'chat', component: { render: () => null } },
      { path: '/settings', name: 'settings', component: { render: () => null } },
      { path: '/agents/:id/settings', name: ROUTE.agentSettings, component: { render: () => null } },
    ],
  })
  const root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp(AgentSwitcher)
  app.use(router)
  app.mount(root)
  await settle()
}

async function openMenu(): Promise<void> {
  const trigger = document.querySelector<HTMLElement>('[data-agent-switcher]')
  trigger?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))
  await settle()
  await nextTick()
}

function statusOf(id: string): string | null {
  const row = document.querySelector(`[data-switcher-server][data-server-id="${id}"]`)
  if (row === null) throw new Error(`no switcher row ${id}: ${document.body.innerHTML}`)
  return row.querySelector('[data-switcher-status]')?.textContent?.trim() ?? null
}

beforeEach(() => {
  bridge = installPageBridge()
})

afterEach(() => {
  app?.unmount()
  app = null
  removePageBridge()
})

describe('server status in the switcher', () => {
  it('the trigger names the selected server and says "offline" while it is down', async () => {
    await mountSwitcher([], [])
    const trigger = document.querySelector('[data-agent-switcher]')
    expect(trigger?.querySelector('[data-selection-name]')?.textContent).toBe('Server a')
    expect(trigger?.querySelector('[data-switcher-status]')?.textContent?.trim()).toBe('offline')
  })

  it('the trigger says "connecting…" while the selected server is dialed, nothing once online', async () => {
    await mountSwitcher([], ['a'])
    expect(document.querySelector('[data-agent-switcher] [data-switcher-status]')?.textContent?.trim()).toBe('connecting…')
    app?.unmount()
    document.body.innerHTML = ''
    await mountSwitcher(['a'], [])
    expect(document.querySelector('[data-agent-switcher] [data-switcher-status]')).toBeNull()
  })

  it('each menu entry shows its own status, and the menu offers "Connect server…"', async () => {
    await mountSwitcher(['a'], ['b'])
    await openMenu()
    expect([statusOf('a'), statusOf('b'), statusOf('c')]).toEqual([null, 'connecting…', 'offline'])
    expect(document.querySelector('[data-connect-server]')?.textContent?.trim()).toBe('Connect server…')
  })

  it('a server\'s gear opens the settings on its Servers tab', async () => {
    await mountSwitcher([], [])
    await openMenu()
    const gear = document.querySelector<HTMLElement>('[title="Server b settings"]')
    gear?.click()
    await settle()
    expect(router.currentRoute.value.name).toBe('settings')
    expect(router.currentRoute.value.query).toEqual({ tab: 'servers', server: 'b' })
  })
  it('only the selection is checked, and an agent\'s gear opens that agent\'s settings', async () => {
    await mountSwitcher(['a'], [])
    await openMenu()
    const checked = (selector: string) => document.querySelector(`${selector} [aria-label="Selected"]`) !== null
    expect([checked('[data-agent-row]'), checked('[data-server-id="a"]'), checked('[data-server-id="b"]')]).toEqual([
      false,
      true,
      false,
    ])
    document.querySelector<HTMLElement>('[title="Scout settings"]')?.click()
    await settle()
    expect(router.currentRoute.value.name).toBe(ROUTE.agentSettings)
    expect(router.currentRoute.value.params).toEqual({ id: 'scout' })
  })
})
