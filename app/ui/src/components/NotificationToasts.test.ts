// @vitest-environment happy-dom
// The toasts and the Notifications tab over the real notifications store,
// with the back end's answers given by the test.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick, type App, type Component } from 'vue'
import { installAnsweringBridge, type Answer } from '../testdata/answeringBridge'

const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await new Promise((resolve) => setTimeout(resolve, 0))
    await nextTick()
  }
}

let app: App | null = null
let opened: unknown[] = []

async function start(component: () => Promise<{ default: Component }>, answers: Record<string, Answer> = {}) {
  vi.resetModules()
  const bridge = installAnsweringBridge({
    get_notification_settings: () => ({ turnFinished: true, approvalNeeded: true }),
    save_notification_settings: () => null,
    'plugin:notification|is_permission_granted': () => true,
    'plugin:notification|request_permission': () => 'granted',
    'plugin:notification|notify': () => null,
    respond_permission: () => null,
    ...answers,
  })
  const { useNotifications, initNotifications } = await import('../stores/notifications')
  opened = []
  await initNotifications(async (target) => {
    opened.push(target)
  })
  const root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp((await component()).default)
  app.mount(root)
  await settle()
  return { bridge, notifications: useNotifications() }
}

const subject = { connectionId: 'local:p1', sessionId: 's1', sessionTitle: 'Fix the build', viewing: false }
const texts = (selector: string) => [...document.querySelectorAll(selector)].map((node) => node.textContent?.trim())

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

describe('NotificationToasts', () => {
  it('shows each toast with its title and body; a click opens it, the cross dismisses it', async () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(true)
    const { notifications } = await start(() => import('./NotificationToasts.vue'))
    notifications.notifyTurnFinished(subject, null)
    notifications.notifyTurnFailed({ ...subject, sessionId: 's2' }, 'quota exceeded')
    await settle()
    expect(texts('[role="status"] [data-toast-title]')).toEqual(['Fix the build', 'Fix the build'])
    expect(texts('[role="status"] [data-toast-body]')).toEqual(['Finished.', 'Failed: quota exceeded'])
    document.querySelector<HTMLElement>('[data-toast="failed"] [data-toast-open]')?.click()
    await settle()
    expect(opened).toEqual([{ connectionId: 'local:p1', sessionId: 's2' }])
    document.querySelector<HTMLElement>('[data-toast="finished"] [data-toast-dismiss]')?.click()
    await settle()
    expect(notifications.toasts.value).toEqual([])
  })
})

describe('NotificationsTab', () => {
  it('saves the whole settings when a switch flips; a failure flips it back and shows the error', async () => {
    const saved: unknown[] = []
    let failNext = false
    const { notifications } = await start(() => import('./settings/NotificationsTab.vue'), {
      save_notification_settings: (args) => {
        if (failNext) throw { kind: 'other', message: 'database is locked' }
        saved.push(args?.settings)
        return null
      },
    })
    expect(texts('h2')).toEqual(['Notifications'])
    const turnSwitch = () => document.querySelector<HTMLElement>('[data-notification-switch="turnFinished"]')!
    expect(turnSwitch().getAttribute('aria-checked')).toBe('true')
    turnSwitch().click()
    await settle()
    expect(saved).toEqual([{ turnFinished: false, approvalNeeded: true }])
    expect(turnSwitch().getAttribute('aria-checked')).toBe('false')
    failNext = true
    turnSwitch().click()
    await settle()
    expect(turnSwitch().getAttribute('aria-checked')).toBe('false')
    expect(notifications.settings.value).toEqual({ turnFinished: false, approvalNeeded: true })
    expect(texts('[data-notification-error]')).toEqual(['database is locked'])
  })

  it('reports a sent test notification, and blocked notifications', async () => {
    await start(() => import('./settings/NotificationsTab.vue'))
    document.querySelector<HTMLElement>('[data-test-notification]')?.click()
    await settle()
    expect(texts('[data-notification-status]')).toEqual([
      'Sent. If nothing showed up, check the system notification settings for Velmoran Studio.',
    ])
  })

  it('shows the blocked text when the desktop denies notifications', async () => {
    await start(() => import('./settings/NotificationsTab.vue'), {
      'plugin:notification|is_permission_granted': () => false,
      'plugin:notification|request_permission': () => 'denied',
    })
    document.querySelector<HTMLElement>('[data-test-notification]')?.click()
    await settle()
    expect(texts('[data-notification-status]')).toEqual([
      'Notifications are blocked. Allow them for Velmoran Studio in the system settings.',
    ])
  })
})
