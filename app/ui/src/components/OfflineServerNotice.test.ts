// @vitest-environment happy-dom
// The notice in place of a down server's chats, over the real servers store
// and a bridge the test answers: "Connecting…" while dialed, else the name,
// the last failure and a Connect button that dials again.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, type App } from 'vue'
import type { ServerDto } from '../bindings'
import { installGatedBridge, installPageBridge, removePageBridge, settle } from '../testdata/gatedBridge'

let bridge: ReturnType<typeof installGatedBridge>
let app: App | null = null

const lab: ServerDto = {
  id: 'lab',
  name: 'Lab',
  url: 'http://127.0.0.1:9',
  hasAuthToken: false,
  createdAt: 1,
  isActive: true,
  connectionId: 'remote:lab',
}

const notice = () => document.querySelector('[data-offline-notice]')

async function mountNotice(): Promise<void> {
  vi.resetModules()
  const { default: OfflineServerNotice } = await import('./OfflineServerNotice.vue')
  const root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp({ render: () => h(OfflineServerNotice, { server: lab }) })
  app.mount(root)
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

describe('the offline notice', () => {
  it('says the server is offline, dials it on Connect, and shows the failure once the dial fails', async () => {
    await mountNotice()
    expect(notice()?.textContent).toContain('Lab is offline')
    expect(notice()?.querySelector('[data-offline-error]')).toBeNull()
    notice()?.querySelector('button')?.click()
    await nextTick()
    expect(bridge.last('connect_server').args).toEqual({ id: 'lab' })
    expect(notice()?.textContent?.trim()).toBe('Connecting…')
    expect(notice()?.querySelector('button')).toBeNull()
    bridge.last('connect_server').reject({ kind: 'other', message: 'Connection refused' })
    await settle()
    bridge.last('list_connections').resolve([])
    await settle()
    await nextTick()
    expect(notice()?.textContent).toContain('Lab is offline')
    expect(notice()?.querySelector('[data-offline-error]')?.textContent?.trim()).toBe('Connection refused')
  })
})
