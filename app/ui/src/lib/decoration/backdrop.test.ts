import { describe, expect, it } from 'vitest'
import { backdropLayout, COMPACT_TRANSITION_MS, CompactTransition, easeInOutCubic, maskGeometry } from './backdrop'

describe('backdropLayout', () => {
  it('centres the full atom with a radius of 0.44 of the shorter side', () => {
    expect(backdropLayout(800, 600, 0)).toEqual({ cx: 400, cy: 300, radius: 264 })
    expect(backdropLayout(500, 900, 0)).toEqual({ cx: 250, cy: 450, radius: 220 })
  })

  it('puts the compact atom at 0.3 of the height with a radius of 0.22', () => {
    const compact = backdropLayout(800, 600, 1)
    expect(compact.cx).toBe(400)
    expect(compact.cy).toBeCloseTo(180)
    expect(compact.radius).toBeCloseTo(132)
  })
})

describe('easeInOutCubic', () => {
  it('starts and ends slowly, symmetric about the middle', () => {
    expect(easeInOutCubic(0)).toBe(0)
    expect(easeInOutCubic(0.5)).toBe(0.5)
    expect(easeInOutCubic(1)).toBe(1)
    expect(easeInOutCubic(0.1)).toBeCloseTo(0.004)
    for (const p of [0.1, 0.25, 0.4]) expect(easeInOutCubic(1 - p)).toBeCloseTo(1 - easeInOutCubic(p))
    expect(easeInOutCubic(-1)).toBe(0)
    expect(easeInOutCubic(2)).toBe(1)
  })
})

describe('CompactTransition', () => {
  it('animates a change over 0.7 s', () => {
    const transition = new CompactTransition(true)
    expect(transition.value(0)).toBe(1)
    transition.set(false, 1000, false)
    expect(transition.value(1000)).toBe(1)
    expect(transition.isAnimating(1000)).toBe(true)
    expect(transition.value(1000 + COMPACT_TRANSITION_MS / 2)).toBeCloseTo(0.5)
    expect(transition.value(1000 + COMPACT_TRANSITION_MS)).toBe(0)
    expect(transition.isAnimating(1000 + COMPACT_TRANSITION_MS)).toBe(false)
  })

  it('jumps at once under reduced motion', () => {
    const transition = new CompactTransition(false)
    transition.set(true, 500, true)
    expect(transition.value(500)).toBe(1)
    expect(transition.isAnimating(500)).toBe(false)
  })

  it('turns back from where it is when the target changes midway', () => {
    const transition = new CompactTransition(false)
    transition.set(true, 0, false)
    const midway = transition.value(200)
    expect(midway).toBeGreaterThan(0)
    expect(midway).toBeLessThan(1)
    transition.set(false, 200, false)
    expect(transition.value(200)).toBeCloseTo(midway)
    expect(transition.value(200 + COMPACT_TRANSITION_MS)).toBe(0)
  })

  it('ignores a change to the target it already has', () => {
    const transition = new CompactTransition(false)
    transition.set(true, 0, false)
    transition.set(true, 600, false)
    expect(transition.value(COMPACT_TRANSITION_MS)).toBe(1)
  })
})

describe('maskGeometry', () => {
  it('keeps the dots out of the transcript column, 48 rem wide or 56 rem from a 64 rem window on', () => {
    const cases = [
      { window: 1023, rem: 16, halfColumn: 24 * 16 },
      { window: 1024, rem: 16, halfColumn: 28 * 16 },
      { window: 1200, rem: 20, halfColumn: 24 * 20 },
    ]
    for (const { window, rem, halfColumn } of cases) {
      expect(maskGeometry(window, rem), `${window} px at ${rem} px a rem`).toEqual({ halfColumn, fade: 10 * rem })
    }
  })
})
