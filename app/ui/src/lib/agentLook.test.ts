import { Brain, Rocket, SquareTerminal } from '@lucide/vue'
import { describe, expect, it } from 'vitest'
import { AGENT_COLORS, AGENT_ICONS, iconFor, tintFor } from './agentLook'

describe('agent icons', () => {
  it('lists the 26 icon ids in their order, each with its own glyph', () => {
    expect(AGENT_ICONS.map((icon) => `${icon.id} ${icon.label}`)).toEqual([
      'ai-brain Brain', 'user-ai Assistant', 'robot Robot', 'bot Bot', 'server-stack Servers',
      'cloud Cloud', 'database Database', 'command-line Terminal', 'source-code Code', 'git-branch Git',
      'bug Bug', 'test-tube Testing', 'shield Security', 'analytics Analytics', 'search Research',
      'book Knowledge', 'quill Writing', 'language Languages', 'paint-board Design', 'globe Web',
      'mail Mail', 'calendar Planning', 'briefcase Business', 'money Finance', 'idea Ideas', 'rocket Launch',
    ])
    expect(new Set(AGENT_ICONS.map((icon) => icon.glyph)).size).toBe(26)
  })

  it.each([
    ['rocket', Rocket],
    ['command-line', SquareTerminal],
    ['', Brain],
    ['no-such-icon', Brain],
    [null, Brain],
  ])('iconFor(%j) gives its glyph, or the brain', (id, glyph) => {
    expect(iconFor(id)).toBe(glyph)
  })
})

describe('agent colours', () => {
  it('lists the 12 colours in their order, the default first', () => {
    expect(AGENT_COLORS.map((color) => `${color.id}:${color.label}`)).toEqual([
      ':Default', 'red:Red', 'orange:Orange', 'amber:Amber', 'lime:Lime', 'emerald:Emerald',
      'teal:Teal', 'sky:Sky', 'blue:Blue', 'violet:Violet', 'fuchsia:Fuchsia', 'rose:Rose',
    ])
  })

  it.each([
    ['violet', 'text-violet-400'],
    ['rose', 'text-rose-400'],
    ['', null],
    ['purple', null],
    [undefined, null],
  ])('tintFor(%j) is %j', (id, tint) => {
    expect(tintFor(id)).toBe(tint)
  })

  it('tints every named colour in its own hue', () => {
    for (const color of AGENT_COLORS.slice(1)) {
      expect(color.text).toBe(`text-${color.id}-400`)
      expect(color.fill).toBe(`bg-${color.id}-400`)
    }
  })
})
