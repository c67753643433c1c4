import { describe, expect, it } from 'vitest'
import {
  ATOM_LOADER,
  buildAtomModel,
  CHAT_BACKDROP,
  createDotList,
  dotCapacity,
  levelAlpha,
  opacityLevel,
  ORBIT_AXES_RATIO,
  ORBIT_COUNT,
  orbitPoint,
  orbitTilt,
  renderAtomFrame,
  type AtomDesign,
  type DotList,
} from './atom'

const designs: Array<[string, AtomDesign]> = [
  ['loader', ATOM_LOADER],
  ['backdrop', CHAT_BACKDROP],
]

const layout = { cx: 200, cy: 150, radius: 100 }

function frame(design: AtomDesign, seconds: number): DotList {
  const dots = createDotList(design)
  renderAtomFrame(buildAtomModel(design), seconds, layout, dots)
  return dots
}

function positions(dots: DotList, count = dots.count): string[] {
  return Array.from({ length: count }, (_, i) => `${dots.xs[i]},${dots.ys[i]}`)
}

describe.each(designs)('the %s atom', (_name, design) => {
  it('places the same dots on every build', () => {
    expect(buildAtomModel(design)).toEqual(buildAtomModel(design))
    expect(buildAtomModel(design)).not.toEqual(buildAtomModel(design, 8))
  })

  it('has three orbits with the minor axis 0.36 of the major', () => {
    const model = buildAtomModel(design)
    for (let orbit = 0; orbit < ORBIT_COUNT; orbit++) {
      const tilt = orbitTilt(orbit)
      let major = 0
      let minor = 0
      for (const dot of model.orbitDots.filter((d) => d.orbit === orbit)) {
        const { x, y } = orbitPoint(orbit, dot.t, 1)
        major = Math.max(major, Math.abs(x * Math.cos(tilt) + y * Math.sin(tilt)))
        minor = Math.max(minor, Math.abs(-x * Math.sin(tilt) + y * Math.cos(tilt)))
      }
      expect(minor / major).toBeCloseTo(ORBIT_AXES_RATIO, 2)
    }
  })

  it('draws only visible opacity levels, inside the layout', () => {
    const dots = frame(design, 3.7)
    expect(dots.count).toBeGreaterThan(0)
    expect(dots.count).toBeLessThanOrEqual(dotCapacity(design))
    const seen = new Set<number>()
    const outside: number[] = []
    for (let i = 0; i < dots.count; i++) {
      seen.add(dots.levels[i]!)
      const dx = Math.abs(dots.xs[i]! - layout.cx)
      const dy = Math.abs(dots.ys[i]! - layout.cy)
      if (dx > layout.radius * 1.2 || dy > layout.radius * 1.2) outside.push(i)
    }
    expect(outside).toEqual([])
    expect(Math.min(...seen)).toBeGreaterThanOrEqual(1)
    expect(Math.max(...seen)).toBeLessThan(design.opacityLevels)
    // Orbits, trails and clouds fade: many levels are in use.
    expect(seen.size).toBeGreaterThan(design.opacityLevels / 2)
  })

  it('is a function of time: the same instant draws the same frame, another moves', () => {
    expect(positions(frame(design, 1.25))).toEqual(positions(frame(design, 1.25)))
    expect(positions(frame(design, 1.25))).not.toEqual(positions(frame(design, 1.5)))
  })
})

describe('orbit motion', () => {
  const orbitDots = (design: AtomDesign) => ORBIT_COUNT * design.orbitPoints

  it('keeps the small mark\'s orbits still', () => {
    const early = frame(ATOM_LOADER, 0.2)
    const late = frame(ATOM_LOADER, 5.9)
    // Every orbit dot of the mark is visible, so they lead both lists.
    expect(positions(late, orbitDots(ATOM_LOADER))).toEqual(positions(early, orbitDots(ATOM_LOADER)))
  })

  it("lets the backdrop's orbits breathe within their amplitude", () => {
    const a = frame(CHAT_BACKDROP, 0)
    const b = frame(CHAT_BACKDROP, 2)
    expect(positions(b, orbitDots(CHAT_BACKDROP))).not.toEqual(positions(a, orbitDots(CHAT_BACKDROP)))
    let largest = 0
    for (let i = 0; i < orbitDots(CHAT_BACKDROP); i++) {
      const ra = Math.hypot(a.xs[i]! - layout.cx, a.ys[i]! - layout.cy)
      const rb = Math.hypot(b.xs[i]! - layout.cx, b.ys[i]! - layout.cy)
      largest = Math.max(largest, Math.abs(rb / ra - 1))
    }
    expect(largest).toBeGreaterThan(0)
    expect(largest).toBeLessThanOrEqual(2 * CHAT_BACKDROP.breathing + 1e-6)
  })
})

describe('opacity levels', () => {
  const rows: Array<[number, number, number]> = [
    [0, 16, 0],
    [0.03, 16, 0],
    [1 / 15, 16, 1],
    [0.5, 16, 8],
    [1, 16, 15],
    [1.4, 16, 15],
    [-0.2, 16, 0],
    [0.07, 8, 0],
    [0.5, 8, 4],
    [1, 8, 7],
  ]
  for (const [alpha, levels, level] of rows) {
    it(`alpha ${alpha.toFixed(3)} of ${levels} levels is level ${level}`, () => {
      expect(opacityLevel(alpha, levels)).toBe(level)
    })
  }

  it('draws a level at a multiple of 1/(levels - 1)', () => {
    expect(levelAlpha(1, 16)).toBeCloseTo(1 / 15)
    expect(levelAlpha(15, 16)).toBe(1)
    expect(levelAlpha(7, 8)).toBe(1)
  })

  it('leaves out the backdrop dots that fade to nothing', () => {
    // The trail's last dots round to level 0 at 16 levels.
    expect(frame(CHAT_BACKDROP, 1).count).toBeLessThan(dotCapacity(CHAT_BACKDROP))
  })
})
