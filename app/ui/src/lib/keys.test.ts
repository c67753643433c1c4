import { describe, expect, it } from 'vitest'
import { isReloadKey, isSidebarToggleKey, type KeyChord } from './keys'

function chord(key: string, mods: Partial<Omit<KeyChord, 'key'>> = {}): KeyChord {
  return { key, ctrlKey: false, metaKey: false, altKey: false, ...mods }
}

describe('isReloadKey', () => {
  const rows: Array<[string, KeyChord, boolean]> = [
    ['F5', chord('F5'), true],
    ['Ctrl+F5', chord('F5', { ctrlKey: true }), true],
    ['Alt+F5', chord('F5', { altKey: true }), true],
    ['Ctrl+R', chord('r', { ctrlKey: true }), true],
    ['Ctrl+Shift+R', chord('R', { ctrlKey: true }), true],
    ['Cmd+R', chord('r', { metaKey: true }), true],
    ['Cmd+Shift+R', chord('R', { metaKey: true }), true],
    ['Ctrl+Alt+R', chord('r', { ctrlKey: true, altKey: true }), false],
    ['Cmd+Alt+R', chord('r', { metaKey: true, altKey: true }), false],
    ['plain r while typing', chord('r'), false],
    ['Shift+R while typing', chord('R'), false],
    ['Ctrl+T', chord('t', { ctrlKey: true }), false],
    ['F4', chord('F4'), false],
  ]
  for (const [name, input, expected] of rows) {
    it(`${name} → ${expected ? 'swallowed' : 'passes'}`, () => expect(isReloadKey(input)).toBe(expected))
  }
})

describe('isSidebarToggleKey', () => {
  const rows: Array<[string, KeyChord, boolean]> = [
    ['Ctrl+B', chord('b', { ctrlKey: true }), true],
    ['Cmd+B', chord('b', { metaKey: true }), true],
    ['plain b while typing', chord('b'), false],
    ['Alt+B', chord('b', { altKey: true }), false],
    ['Ctrl+N', chord('n', { ctrlKey: true }), false],
  ]
  for (const [name, input, expected] of rows) {
    it(`${name} → ${expected}`, () => expect(isSidebarToggleKey(input)).toBe(expected))
  }
})
