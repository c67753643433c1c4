// @vitest-environment happy-dom
// The feedback dialog: when Send is enabled, the counter, what is sent, the
// thank-you and failure views, and what a new opening keeps.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, ref, type App } from 'vue'
import { installAnsweringBridge } from '../testdata/answeringBridge'

let app: App | null = null
let bridge: ReturnType<typeof installAnsweringBridge>
let answer: { resolve: (value: unknown) => void; reject: (error: unknown) => void } | null

const open = ref(false)

const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await new Promise((resolve) => setTimeout(resolve, 0))
    await nextTick()
  }
}

async function mountDialog() {
  const { default: FeedbackDialog } = await import('./FeedbackDialog.vue')
  const root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp({
    render: () => h(FeedbackDialog, { open: open.value, 'onUpdate:open': (value: boolean) => (open.value = value) }),
  })
  app.mount(root)
  open.value = true
  await settle()
}

function el<T extends Element = HTMLElement>(selector: string): T {
  const found = document.querySelector<T>(selector)
  if (found === null) throw new Error(`nothing matches ${selector}`)
  return found
}

function button(text: string): HTMLButtonElement {
  const found = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)
  if (found === undefined) throw new Error(`no button "${text}"`)
  return found
}

async function type(selector: string, value: string) {
  const field = el<HTMLInputElement | HTMLTextAreaElement>(selector)
  field.value = value
  field.dispatchEvent(new Event('input'))
  await settle()
}

const sendButton = () => el<HTMLButtonElement>('[data-feedback-send]')
const counter = () => document.querySelector('[data-feedback-counter]')?.textContent?.trim() ?? null

beforeEach(() => {
  answer = null
  open.value = false
  bridge = installAnsweringBridge({
    send_feedback: () =>
      new Promise((resolve, reject) => {
        answer = { resolve, reject }
      }),
  })
  vi.resetModules()
})

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
})

describe('the feedback form', () => {
  it('enables Send only for a message with text of at most 5000 characters, counting above 4500', async () => {
    await mountDialog()
    const rows: Array<[string, boolean, string | null, boolean]> = [
      ['', false, null, false],
      ['    \n  ', false, null, false],
      ['x'.repeat(4500), true, null, false],
      ['x'.repeat(4501), true, '4501 / 5000', false],
      ['x'.repeat(5000), true, '5000 / 5000', false],
      ['x'.repeat(5001), false, '5001 / 5000', true],
    ]
    for (const [message, enabled, shown, invalid] of rows) {
      await type('[data-feedback-message]', message)
      expect([message.length, !sendButton().disabled, counter()]).toEqual([message.length, enabled, shown])
      expect(el('[data-feedback-message]').getAttribute('aria-invalid')).toBe(String(invalid))
      if (shown !== null) expect(el('[data-feedback-counter]').classList.contains('text-red-400')).toBe(invalid)
    }
  })

  it('changes the placeholder with the kind', async () => {
    await mountDialog()
    const placeholder = () => el<HTMLTextAreaElement>('[data-feedback-message]').placeholder
    expect(placeholder()).toBe('What happened, and what did you expect?')
    button('Idea').click()
    await settle()
    expect(placeholder()).toBe('Tell us what you think…')
  })

  it('sends the kind, the message as typed and the trimmed e-mail, then thanks by that address', async () => {
    await mountDialog()
    button('Idea').click()
    await type('[data-feedback-message]', '  Dark mode please  ')
    await type('[data-feedback-email]', '  me@example.com ')
    sendButton().click()
    await settle()
    expect(sendButton().textContent?.trim()).toBe('Sending…')
    expect(sendButton().disabled).toBe(true)
    expect(el<HTMLTextAreaElement>('[data-feedback-message]').disabled).toBe(true)
    expect(document.querySelector('button[title="Close"]')).toBeNull()
    // Escape does not dismiss a report on its way.
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    await settle()
    expect(open.value).toBe(true)
    expect(bridge.argsOf('send_feedback')).toEqual([
      { kind: 'idea', message: '  Dark mode please  ', email: 'me@example.com' },
    ])
    answer?.resolve(null)
    await settle()
    expect(el('[data-feedback-sent]').textContent?.replace(/\s+/g, ' ').trim()).toBe(
      "Thanks for the feedback It's on its way. We may reply to me@example.com.",
    )
    button('Done').click()
    await settle()
    expect(open.value).toBe(false)

    // The next report starts fresh, keeping the address.
    open.value = true
    await settle()
    expect(el<HTMLTextAreaElement>('[data-feedback-message]').value).toBe('')
    expect(el<HTMLTextAreaElement>('[data-feedback-message]').placeholder).toBe('What happened, and what did you expect?')
    // (An e-mail field drops surrounding blanks from what it shows.)
    expect(el<HTMLInputElement>('[data-feedback-email]').value).toBe('me@example.com')
  })

  it('keeps the form after a failed send, shows why, and sends a blank e-mail as none', async () => {
    await mountDialog()
    await type('[data-feedback-message]', 'It crashed')
    await type('[data-feedback-email]', '   ')
    el<HTMLTextAreaElement>('[data-feedback-message]').dispatchEvent(
      new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true }),
    )
    await settle()
    answer?.reject({ kind: 'other', message: "Couldn't send feedback: no usage-analytics service is configured in this build" })
    await settle()
    expect(el('[data-feedback-error]').textContent?.trim()).toBe(
      "Couldn't send feedback: no usage-analytics service is configured in this build",
    )
    expect(bridge.argsOf('send_feedback')).toEqual([{ kind: 'bug', message: 'It crashed', email: null }])
    expect(el<HTMLTextAreaElement>('[data-feedback-message]').value).toBe('It crashed')
    expect(sendButton().textContent?.trim()).toBe('Send')

    // Closed without sending, it keeps the text; the error goes at the next opening.
    button('Cancel').click()
    await settle()
    open.value = true
    await settle()
    expect(el<HTMLTextAreaElement>('[data-feedback-message]').value).toBe('It crashed')
    expect(document.querySelector('[data-feedback-error]')).toBeNull()
  })
})
