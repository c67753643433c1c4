// @vitest-environment happy-dom
// The update dialog: its texts, what closes it and what never does, the
// progress bar and the error line.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, type App } from 'vue'
import { channelEventName } from '../lib/ipc'
import { installAnsweringBridge } from '../testdata/answeringBridge'

let app: App | null = null
let bridge: ReturnType<typeof installAnsweringBridge>
let finishDownload: ((failure?: string) => void) | null = null
let downloadChannel = ''
let store: typeof import('../stores/updater')

const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await new Promise((resolve) => setTimeout(resolve, 0))
    await nextTick()
  }
}

function button(text: string): HTMLButtonElement {
  const found = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)
  if (found === undefined) throw new Error(`no button "${text}"`)
  return found
}

const dialog = () => document.querySelector('[data-update-dialog]')

async function mountDialog() {
  vi.resetModules()
  bridge = installAnsweringBridge({
    'plugin:updater|check': () => ({ rid: 1, version: '0.9.0', currentVersion: '0.8.0', date: null, body: '' }),
    'plugin:updater|download_and_install': (args) => {
      downloadChannel = channelEventName(args.onEvent as number)
      return new Promise((resolve, reject) => {
        finishDownload = (failure) => (failure === undefined ? resolve(null) : reject(failure))
      })
    },
    'plugin:process|restart': () => null,
  })
  store = await import('../stores/updater')
  await store.useUpdater().checkForUpdates()
  const { default: UpdateDialog } = await import('./UpdateDialog.vue')
  const root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp({ render: () => h(UpdateDialog) })
  app.mount(root)
  await settle()
}

function pressEscape() {
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
}

function clickOutside() {
  document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true, button: 0 }))
  document.body.dispatchEvent(new PointerEvent('pointerup', { bubbles: true, cancelable: true, button: 0 }))
  document.body.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }))
}

// The first import transforms the dialog library: slow on a busy machine.
beforeAll(async () => {
  await import('./UpdateDialog.vue')
}, 120_000)
beforeEach(mountDialog, 30_000)
afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  finishDownload = null
  vi.unstubAllGlobals()
})

describe('UpdateDialog', () => {
  it('offers the update with its texts', () => {
    expect(dialog()?.textContent).toContain('Update available — v0.9.0')
    expect(dialog()?.textContent).toContain(
      'A new version of Velmoran Studio is ready to install. The app will restart once the update is applied.',
    )
    expect(button('Later').disabled).toBe(false)
    expect(button('Install & restart').disabled).toBe(false)
    expect(document.querySelector('[data-update-progress]')).toBeNull()
  })

  it('is not closed by Escape or a click outside', async () => {
    pressEscape()
    await settle()
    expect(store.useUpdater().isOpen.value).toBe(true)
    clickOutside()
    await settle()
    expect(store.useUpdater().isOpen.value).toBe(true)
    expect(dialog()).not.toBeNull()
  })

  it('closes through Later and through its close button', async () => {
    button('Later').click()
    await settle()
    expect(store.useUpdater().isOpen.value).toBe(false)
    await mountDialog()
    ;(document.querySelector('[data-update-close]') as HTMLButtonElement).click()
    await settle()
    expect(store.useUpdater().isOpen.value).toBe(false)
  })

  it('while installing shows the bar and nothing closes it', async () => {
    button('Install & restart').click()
    await settle()
    bridge.deliver(downloadChannel, { event: 'Started', data: { contentLength: 300 } })
    bridge.deliver(downloadChannel, { event: 'Progress', data: { chunkLength: 100 } })
    await settle()
    expect(button('Installing…').disabled).toBe(true)
    expect(button('Later').disabled).toBe(true)
    expect(document.querySelector('[data-update-close]')).toBeNull()
    const bar = document.querySelector('[data-update-progress]')
    expect(bar?.getAttribute('aria-valuenow')).toBe('33')
    expect((bar?.firstElementChild as HTMLElement).style.width).toBe('33%')

    pressEscape()
    clickOutside()
    button('Later').click()
    await settle()
    expect(store.useUpdater().isOpen.value).toBe(true)

    finishDownload?.()
    await settle()
    expect(bridge.callsOf('plugin:process|restart')).toHaveLength(1)
  })

  it('shows a failure in the destructive colour and lets the user try again', async () => {
    button('Install & restart').click()
    await settle()
    finishDownload?.("the update's signature does not match the downloaded file")
    await settle()
    const error = document.querySelector('[data-update-error]')
    expect(error?.textContent).toBe("the update's signature does not match the downloaded file")
    expect(error?.classList.contains('text-destructive')).toBe(true)
    expect(button('Install & restart').disabled).toBe(false)
    expect(document.querySelector('[data-update-close]')).not.toBeNull()
    expect(document.querySelector('[data-update-progress]')).toBeNull()
  })
})
