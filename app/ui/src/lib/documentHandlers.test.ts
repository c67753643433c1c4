// @vitest-environment happy-dom
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { allowsNativeContextMenu, installDocumentHandlers } from './documentHandlers'

function byId(id: string): HTMLElement {
  const element = document.getElementById(id)
  if (element === null) throw new Error(`no #${id}`)
  return element
}

beforeAll(() => {
  installDocumentHandlers(document)
})

beforeEach(() => {
  document.body.innerHTML = `
    <p id="plain">Some <b id="bold">text</b></p>
    <input id="field" />
    <textarea id="area"></textarea>
    <div id="editor" contenteditable="true"><span id="inside-editor">typed</span>
      <span id="locked" contenteditable="false"><i id="inside-locked">chip</i></span>
    </div>
    <div id="empty-attr" contenteditable><span id="inside-empty-attr">x</span></div>
    <div id="invalid-value" contenteditable="banana">y</div>
    <button id="button">Go</button>`
  document.getSelection()?.removeAllRanges()
})

function rightClick(target: EventTarget): boolean {
  const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 })
  target.dispatchEvent(event)
  return !event.defaultPrevented
}

describe('context menu', () => {
  const rows: Array<[string, boolean]> = [
    ['plain', false],
    ['bold', false],
    ['button', false],
    ['field', true],
    ['area', true],
    ['editor', true],
    ['inside-editor', true],
    ['locked', false],
    ['inside-locked', false],
    ['inside-empty-attr', true],
    ['invalid-value', false],
  ]
  for (const [id, shown] of rows) {
    it(`right-click on #${id} ${shown ? 'shows' : 'suppresses'} the menu`, () => {
      expect(rightClick(byId(id))).toBe(shown)
    })
  }

  it('is shown over plain text while some text is selected anywhere', () => {
    const range = document.createRange()
    range.selectNodeContents(byId('bold'))
    document.getSelection()?.addRange(range)
    expect(rightClick(byId('button'))).toBe(true)
  })

  it('decides on the element of a text-node target', () => {
    const textInEditor = byId('inside-editor').firstChild
    const textInParagraph = byId('plain').firstChild
    expect(allowsNativeContextMenu(textInEditor, '')).toBe(true)
    expect(allowsNativeContextMenu(textInParagraph, '')).toBe(false)
    expect(allowsNativeContextMenu(null, '')).toBe(false)
  })
})

describe('reload keys', () => {
  function press(target: EventTarget, init: KeyboardEventInit): boolean {
    const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })
    target.dispatchEvent(event)
    return event.defaultPrevented
  }

  it('are swallowed before a component that stops the event sees them', () => {
    const field = byId('field')
    let componentSaw = false
    field.addEventListener('keydown', (event) => {
      componentSaw = true
      event.stopPropagation()
    })
    expect(press(field, { key: 'F5' })).toBe(true)
    expect(press(field, { key: 'R', ctrlKey: true, shiftKey: true })).toBe(true)
    expect(componentSaw).toBe(true)
  })

  it('leave other keys alone', () => {
    expect(press(byId('field'), { key: 'r', ctrlKey: true, altKey: true })).toBe(false)
    expect(press(byId('field'), { key: 'r' })).toBe(false)
  })
})

describe('installDocumentHandlers', () => {
  it('installs its two handlers once per document', () => {
    const other = document.implementation.createHTMLDocument('other')
    const added = vi.spyOn(other, 'addEventListener')
    installDocumentHandlers(other)
    installDocumentHandlers(other)
    expect(added.mock.calls.map(([type]) => type)).toEqual(['keydown', 'contextmenu'])
  })
})
