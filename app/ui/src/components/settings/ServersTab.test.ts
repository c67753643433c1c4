// @vitest-environment happy-dom
// The Servers tab and its server pane over the real stores and a bridge the
// test answers: which server shows, the tools of an online one, what a save
// sends as the token, Discard, and removing the selected server.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, ref, type App } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import type { ConnectionDescriptor, ProfileDto, ServerDto } from '../../bindings'
import { installGatedBridge, installPageBridge, removePageBridge, settle } from '../../testdata/gatedBridge'

let bridge: ReturnType<typeof installGatedBridge>
let app: App | null = null
const query = ref<string | null>(null)

function server(id: string, extra: Partial<ServerDto> = {}): ServerDto {
  return {
    id,
    name: `Server ${id}`,
    url: `http://${id}:7700`,
    hasAuthToken: false,
    createdAt: 1,
    isActive: false,
    connectionId: `remote:${id}`,
    ...extra,
  }
}

function live(id: string): ConnectionDescriptor {
  return { id: `remote:${id}`, kind: 'remote_ws' } as unknown as ConnectionDescriptor
}

const scout = { id: 'scout', name: 'Scout', isActive: true, embeddedConnectionId: 'local:scout' } as ProfileDto

/** Loads the stores with the servers, the live ones and an active agent, then mounts the tab. */
async function mountTab(list: ServerDto[], online: string[], wanted: string | null): Promise<void> {
  vi.resetModules()
  const servers = await import('../../stores/servers')
  const connections = await import('../../stores/connections')
  const profiles = await import('../../stores/profiles')
  const listing = servers.refreshServers()
  bridge.last('list_servers').resolve(list)
  await listing
  const connecting = connections.useConnections().refreshConnections()
  bridge.last('list_connections').resolve(online.map(live))
  await connecting
  for (const call of bridge.callsOf('get_connection_work_dir')) call.resolve('/srv/work')
  const loading = profiles.loadProfiles()
  bridge.last('list_profiles').resolve([scout])
  bridge.last('list_profile_templates').resolve([])
  await loading
  const { default: ServersTab } = await import('./ServersTab.vue')
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', name: 'chat', component: { render: () => null } }] })
  const root = document.createElement('div')
  document.body.appendChild(root)
  query.value = wanted
  app = createApp({ render: () => h(ServersTab, { server: query.value }) })
  app.use(router)
  app.mount(root)
  await settle()
  await nextTick()
}

function shownId(): string | null | undefined {
  return document.querySelector('[data-server-pane]')?.getAttribute('data-server-id')
}

function button(text: string): HTMLButtonElement {
  const found = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)
  if (found === undefined) throw new Error(`no button ${text}: ${document.body.textContent}`)
  return found
}

function hasButton(text: string): boolean {
  return [...document.querySelectorAll('button')].some((b) => b.textContent?.trim() === text)
}

function field(name: string): HTMLInputElement {
  const found = document.querySelector<HTMLInputElement>(`[data-server-pane] input[data-field="${name}"]`)
  if (found === null) throw new Error(`no field ${name}`)
  return found
}

async function type(name: string, text: string): Promise<void> {
  field(name).value = text
  field(name).dispatchEvent(new Event('input'))
  await nextTick()
}

beforeEach(() => {
  bridge = installPageBridge()
})

afterEach(() => {
  app?.unmount()
  app = null
  removePageBridge()
})

describe('the shown server', () => {
  it('is the one the query names, follows the query, and an unknown id shows the first', async () => {
    await mountTab([server('a'), server('b')], [], 'b')
    expect(shownId()).toBe('b')
    query.value = 'nope'
    await nextTick()
    expect(shownId()).toBe('a')
    query.value = 'b'
    await nextTick()
    expect(shownId()).toBe('b')
    document.querySelector<HTMLElement>('[data-server-row][data-server-id="a"]')?.click()
    await nextTick()
    expect(shownId()).toBe('a')
  })

  it('with no servers shows the empty state', async () => {
    await mountTab([], [], null)
    expect(shownId()).toBeUndefined()
    expect(document.body.textContent).toContain('No servers yet')
    expect(document.body.textContent).toContain('Connect a running velmoran server to chat with its agent from here.')
  })
})

describe('status and tools', () => {
  it('an online server reads its tools for its connection; an offline one asks for none', async () => {
    await mountTab([server('a'), server('b')], ['a'], 'a')
    expect(document.querySelector('[data-server-status]')?.textContent).toBe('Connected')
    expect(document.querySelector('[data-server-work-dir]')?.textContent?.trim()).toBe('/srv/work')
    expect(bridge.last('list_available_tools').args).toEqual({ connectionId: 'remote:a' })
    bridge.last('list_available_tools').resolve([{ name: 'read_file', description: 'Reads a file' }])
    await settle()
    expect(document.querySelector('#server-tools-heading')?.textContent?.trim()).toBe('Tools (1)')
    expect(document.querySelector('[data-server-tool]')?.getAttribute('title')).toBe('Reads a file')

    query.value = 'b'
    await nextTick()
    await settle()
    expect(document.querySelector('[data-server-status]')?.textContent).toBe('Offline')
    expect(document.querySelector('#server-tools-heading')?.textContent?.trim()).toBe('Tools')
    expect(document.querySelector('[data-server-tools]')?.textContent).toContain('Shown once the server is connected.')
    expect(bridge.callsOf('list_available_tools')).toHaveLength(1)
  })

  it('an empty answer reads "No tools registered", a failure its message', async () => {
    await mountTab([server('a'), server('b')], ['a', 'b'], 'a')
    bridge.last('list_available_tools').resolve([])
    await settle()
    expect(document.querySelector('[data-server-tools]')?.textContent).toContain('No tools registered')
    query.value = 'b'
    await nextTick()
    bridge.last('list_available_tools').reject({ kind: 'other', message: 'server went away' })
    await settle()
    expect(document.querySelector('[data-server-tools] [role="alert"]')?.textContent).toBe('server went away')
  })
})

describe('the connection form', () => {
  it('with only a token typed sends the unchanged name and URL and the token, then redials', async () => {
    await mountTab([server('a', { hasAuthToken: true })], [], 'a')
    expect(field('token').placeholder).toBe('Saved. Type a new one to replace it')
    expect(hasButton('Discard')).toBe(false)
    expect(button('Save and reconnect').disabled).toBe(true)
    await type('token', ' fresh ')
    button('Save and reconnect').click()
    await settle()
    expect(bridge.last('update_server').args).toEqual({ id: 'a', name: 'Server a', url: 'http://a:7700', authToken: 'fresh' })
    expect(button('Saving…').disabled).toBe(true)
    bridge.last('update_server').resolve(server('a', { hasAuthToken: true }))
    await settle()
    bridge.last('list_servers').resolve([server('a', { hasAuthToken: true })])
    bridge.last('list_connections').resolve([])
    await settle()
    expect(bridge.last('connect_server').args).toEqual({ id: 'a' })
  })

  it('removing the saved token sends the empty text, and Discard restores the form', async () => {
    await mountTab([server('a', { hasAuthToken: true })], [], 'a')
    await type('name', 'Lab')
    await type('token', 'typed')
    button('Remove the saved token').click()
    await nextTick()
    expect(field('token').value).toBe('')
    expect(field('token').disabled).toBe(true)
    button('Discard').click()
    await nextTick()
    expect([field('name').value, field('token').disabled, hasButton('Discard')]).toEqual(['Server a', false, false])
    expect(hasButton('Remove the saved token')).toBe(true)

    button('Remove the saved token').click()
    await nextTick()
    button('Save and reconnect').click()
    await settle()
    expect(bridge.last('update_server').args).toEqual({ id: 'a', name: 'Server a', url: 'http://a:7700', authToken: '' })
  })

  it('a refused save shows its message in the form', async () => {
    await mountTab([server('a')], [], 'a')
    expect(field('token').placeholder).toBe('Bearer token, if required')
    expect(hasButton('Remove the saved token')).toBe(false)
    await type('url', '  ')
    button('Save and reconnect').click()
    await settle()
    bridge.last('update_server').reject({ kind: 'invalid', message: 'the server needs a URL' })
    await settle()
    expect(document.querySelector('[data-form-error]')?.textContent?.trim()).toBe('the server needs a URL')
  })
})

describe('removing', () => {
  it('the selected server selects the active agent again, staying on the page, and the first remaining one shows', async () => {
    await mountTab([server('a', { isActive: true }), server('b')], [], 'a')
    button('Remove').click()
    await settle()
    expect(document.querySelector('[data-remove-server-dialog]')?.textContent).toContain('Remove Server a?')
    document.querySelector<HTMLButtonElement>('[data-confirm-remove]')?.click()
    await settle()
    expect(bridge.last('remove_server').args).toEqual({ id: 'a' })
    bridge.last('remove_server').resolve(null)
    await settle()
    bridge.last('list_servers').resolve([server('b')])
    bridge.last('list_connections').resolve([])
    await settle()
    await nextTick()
    expect(document.querySelector('[data-remove-server-dialog]')).toBeNull()
    expect(shownId()).toBe('b')
    expect(bridge.last('set_active_profile').args).toEqual({ id: 'scout' })
  })
})
