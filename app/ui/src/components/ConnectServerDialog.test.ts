// @vitest-environment happy-dom
// The connect-server dialog over the real servers store and a bridge the test
// answers: blank fields refused without asking the back end, the arguments
// sent, a refused dial keeping the dialog and its input, and a success
// closing it and selecting the server unless asked to stay.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, ref, type App } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import type { ServerDto } from '../bindings'
import { SERVER_NAME_REQUIRED, SERVER_URL_REQUIRED } from '../lib/serverForms'
import { installGatedBridge, installPageBridge, removePageBridge, settle } from '../testdata/gatedBridge'

let bridge: ReturnType<typeof installGatedBridge>
let app: App | null = null
const open = ref(false)
const connected: string[] = []

const added: ServerDto = {
  id: 'new-id',
  name: 'Home',
  url: 'http://127.0.0.1:9',
  hasAuthToken: false,
  createdAt: 1,
  isActive: false,
  connectionId: 'remote:new-id',
}

async function mountDialog(stay: boolean): Promise<void> {
  vi.resetModules()
  const { default: ConnectServerDialog } = await import('./ConnectServerDialog.vue')
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', name: 'chat', component: { render: () => null } }] })
  const root = document.createElement('div')
  document.body.appendChild(root)
  open.value = true
  app = createApp({
    render: () =>
      h(ConnectServerDialog, {
        open: open.value,
        stay,
        'onUpdate:open': (value: boolean) => (open.value = value),
        onConnected: (id: string) => connected.push(id),
      }),
  })
  app.use(router)
  app.mount(root)
  await settle()
  await nextTick()
}

function field(name: string): HTMLInputElement {
  const found = document.querySelector<HTMLInputElement>(`[data-connect-server-dialog] input[data-field="${name}"]`)
  if (found === null) throw new Error(`no field ${name}`)
  return found
}

async function type(name: string, text: string): Promise<void> {
  field(name).value = text
  field(name).dispatchEvent(new Event('input'))
  await nextTick()
}

function submitButton(): HTMLButtonElement {
  const found = document.querySelector<HTMLButtonElement>('[data-connect-submit]')
  if (found === null) throw new Error('no submit button')
  return found
}

function alertText(): string | undefined {
  return document.querySelector('[data-connect-server-dialog] [role="alert"]')?.textContent?.trim()
}

beforeEach(() => {
  bridge = installPageBridge()
  connected.length = 0
})

afterEach(() => {
  app?.unmount()
  app = null
  removePageBridge()
})

describe('checking the fields', () => {
  const rows: Array<[string, string, string]> = [
    ['  ', 'http://h:1', SERVER_NAME_REQUIRED],
    ['Home', '   ', SERVER_URL_REQUIRED],
  ]
  it.each(rows)('name %j, URL %j shows its message and sends nothing', async (name, url, message) => {
    await mountDialog(true)
    await type('name', name)
    await type('url', url)
    submitButton().click()
    await settle()
    expect(alertText()).toBe(message)
    expect(bridge.callsOf('add_server')).toEqual([])
  })
})

describe('submitting', () => {
  it('Enter in the token field sends the trimmed fields, and a refusal keeps the dialog and its input', async () => {
    await mountDialog(true)
    await type('name', ' Home ')
    await type('url', ' http://127.0.0.1:9 ')
    await type('token', ' secret ')
    field('token').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))
    await settle()
    expect(bridge.last('add_server').args).toEqual({ name: 'Home', url: 'http://127.0.0.1:9', authToken: 'secret' })
    expect(submitButton().textContent?.trim()).toBe('Connecting…')
    expect(submitButton().disabled).toBe(true)
    bridge.last('add_server').reject({ kind: 'other', message: 'Connection refused' })
    await settle()
    await nextTick()
    expect(alertText()).toBe('Connection refused')
    expect(open.value).toBe(true)
    expect(field('url').value).toBe(' http://127.0.0.1:9 ')
    expect(submitButton().textContent?.trim()).toBe('Connect')
    expect(connected).toEqual([])
  })

  it('sends no token when none was typed; with stay it closes and selects nothing', async () => {
    await mountDialog(true)
    await type('name', 'Home')
    await type('url', 'http://127.0.0.1:9')
    field('url').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))
    await settle()
    expect(bridge.last('add_server').args).toEqual({ name: 'Home', url: 'http://127.0.0.1:9', authToken: null })
    bridge.last('add_server').resolve(added)
    await settle()
    bridge.last('list_servers').resolve([added])
    bridge.last('list_connections').resolve([])
    await settle()
    expect(open.value).toBe(false)
    expect(connected).toEqual(['new-id'])
    expect(bridge.callsOf('set_active_server')).toEqual([])
  })

  it('without stay selects the new server', async () => {
    await mountDialog(false)
    await type('name', 'Home')
    await type('url', 'http://127.0.0.1:9')
    submitButton().click()
    await settle()
    bridge.last('add_server').resolve(added)
    await settle()
    bridge.last('list_servers').resolve([added])
    bridge.last('list_connections').resolve([])
    await settle()
    expect(connected).toEqual(['new-id'])
    expect(bridge.last('set_active_server').args).toEqual({ id: 'new-id' })
  })
})

describe('opening', () => {
  it('starts with empty fields and no error each time', async () => {
    await mountDialog(true)
    await type('name', '')
    submitButton().click()
    await settle()
    expect(alertText()).toBe(SERVER_NAME_REQUIRED)
    await type('name', 'Half typed')
    open.value = false
    await nextTick()
    await settle()
    open.value = true
    await nextTick()
    await settle()
    expect(field('name').value).toBe('')
    expect(alertText()).toBeUndefined()
  })
})
