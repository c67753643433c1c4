// @vitest-environment happy-dom
// The prompt box as the user drives it: keys, pastes and the send/stop button.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { isProxy, nextTick } from 'vue'
import type { TranscriptImage } from '../../stores/sessions'
import { settle } from '../../testdata/gatedBridge'
import { freshPage, mount, unmountPage } from '../../testdata/chatInputPage'

type Sent = [text: string, model: string | null, skills: string[], images: TranscriptImage[]]

let page: Awaited<ReturnType<typeof freshPage>>
let sent: Sent[]
let stops: number

beforeEach(async () => {
  page = await freshPage()
  sent = []
  stops = 0
})

afterEach(() => {
  unmountPage()
  vi.restoreAllMocks()
})

async function mountInput(isStreaming: boolean) {
  const { default: ChatInput } = await import('./ChatInput.vue')
  const root = mount(ChatInput, {
    isStreaming,
    onSend: (...args: Sent) => sent.push(args),
    onStop: () => (stops += 1),
  })
  const area = root.querySelector('textarea')
  const button = root.querySelector<HTMLButtonElement>('[data-send-button]')
  if (area === null || button === null) throw new Error('the prompt box did not render')
  return { root, area, button }
}

function type(area: HTMLTextAreaElement, text: string): void {
  area.value = text
  area.dispatchEvent(new Event('input'))
}

/** Presses a key in the text area; answers whether its default was prevented. */
function press(area: HTMLTextAreaElement, init: KeyboardEventInit): boolean {
  const event = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init })
  area.dispatchEvent(event)
  return event.defaultPrevented
}

function paste(area: HTMLTextAreaElement, fill: (data: DataTransfer) => void): boolean {
  const data = new DataTransfer()
  fill(data)
  const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true })
  area.dispatchEvent(event)
  return event.defaultPrevented
}

describe('keys', () => {
  it('Enter sends the trimmed text with copies of the model and skills, then empties the box', async () => {
    page.config.setModel('openai', 'gpt-a')
    page.config.toggleSkill('review')
    const { area } = await mountInput(false)
    type(area, '  fix the build \n')
    expect(press(area, {})).toBe(true)
    expect(sent).toEqual([['fix the build', 'gpt-a', ['review'], []]])
    // The receiver owns a plain array, not a view of the pickers' state.
    expect(isProxy(sent[0]?.[2])).toBe(false)
    await nextTick()
    expect(area.value).toBe('')
    expect(press(area, {})).toBe(true)
    expect(sent).toHaveLength(1)
    expect(stops).toBe(0)
  })

  it('Shift+Enter is a line break, not a send', async () => {
    const { area } = await mountInput(false)
    type(area, 'first line')
    expect(press(area, { shiftKey: true })).toBe(false)
    expect(sent).toEqual([])
  })

  it('Enter that ends an input method composition neither sends nor is taken', async () => {
    const { area } = await mountInput(false)
    type(area, 'にほんご')
    expect(press(area, { isComposing: true })).toBe(false)
    expect(press(area, { keyCode: 229 })).toBe(false)
    expect(sent).toEqual([])
  })

  it('while a turn streams, Enter with only spaces stops it and Enter with text sends', async () => {
    const { area } = await mountInput(true)
    type(area, '   ')
    expect(press(area, {})).toBe(true)
    expect([stops, sent.length]).toEqual([1, 0])
    type(area, 'actually, do this instead')
    press(area, {})
    expect(stops).toBe(1)
    expect(sent).toEqual([['actually, do this instead', null, [], []]])
  })
})

describe('the send/stop button', () => {
  const rows: Array<[string, boolean, string, { label: string; disabled: boolean; pickersDisabled: boolean }]> = [
    ['idle and empty', false, ' ', { label: 'Send', disabled: true, pickersDisabled: false }],
    ['idle with text', false, 'hi', { label: 'Send', disabled: false, pickersDisabled: false }],
    ['streaming and empty', true, '', { label: 'Stop', disabled: false, pickersDisabled: true }],
    ['streaming with text', true, 'hi', { label: 'Send', disabled: false, pickersDisabled: true }],
  ]
  it.each(rows)('%s', async (_name, streaming, text, expected) => {
    const { root, area, button } = await mountInput(streaming)
    type(area, text)
    await nextTick()
    const pickers = [...root.querySelectorAll<HTMLButtonElement>('[data-picker="mode"], [data-picker="model"]')]
    expect(pickers).toHaveLength(2)
    expect({
      label: button.getAttribute('aria-label'),
      disabled: button.disabled,
      pickersDisabled: pickers.every((picker) => picker.disabled),
    }).toEqual(expected)
  })

  it('stops a streaming turn when clicked with nothing typed', async () => {
    const { button } = await mountInput(true)
    button.click()
    expect([stops, sent.length]).toEqual([1, 0])
  })
})

describe('paste', () => {
  it('takes an image pasted together with text and keeps the text out', async () => {
    const { root, area } = await mountInput(false)
    const prevented = paste(area, (data) => {
      data.setData('text/plain', 'screenshot.png')
      data.items.add(new File([new Uint8Array([1, 2, 3])], 'shot.png', { type: 'image/png' }))
    })
    expect(prevented).toBe(true)
    await vi.waitFor(() => expect(root.querySelectorAll('img[alt="pasted image"]')).toHaveLength(1))
    // An image alone is enough to send.
    press(area, {})
    expect(sent).toEqual([['', null, [], [{ dataUrl: 'data:image/png;base64,AQID', data: 'AQID', mimeType: 'image/png' }]]])
    await nextTick()
    expect(root.querySelectorAll('img[alt="pasted image"]')).toHaveLength(0)
  })

  it('lets text alone paste as usual', async () => {
    const { root, area } = await mountInput(false)
    expect(paste(area, (data) => data.setData('text/plain', 'just words'))).toBe(false)
    await settle()
    expect(root.querySelectorAll('img')).toHaveLength(0)
  })

  it('removes a pasted image with its remove button', async () => {
    const { root, area, button } = await mountInput(false)
    paste(area, (data) => data.items.add(new File([new Uint8Array([9])], 'a.gif', { type: 'image/gif' })))
    await vi.waitFor(() => expect(root.querySelectorAll('img[alt="pasted image"]')).toHaveLength(1))
    root.querySelector<HTMLButtonElement>('button[aria-label="Remove image"]')?.click()
    await nextTick()
    expect(root.querySelectorAll('img[alt="pasted image"]')).toHaveLength(0)
    expect(button.disabled).toBe(true)
  })
})

it('loads the providers on first display when none are loaded', async () => {
  await mountInput(false)
  expect(page.bridge.callsOf('list_providers')).toHaveLength(1)
})
