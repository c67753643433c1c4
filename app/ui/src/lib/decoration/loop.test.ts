import { describe, expect, it } from 'vitest'
import { DecorationLoop, FrameGate, type FrameScheduler } from './loop'
import { createRandom } from './random'

// Animation frames on demand: `runFor` plays a display of the given rate.
class FakeFrames implements FrameScheduler {
  private callbacks = new Map<number, (nowMs: number) => void>()
  private nextHandle = 1
  now = 0

  request(callback: (nowMs: number) => void): number {
    const handle = this.nextHandle++
    this.callbacks.set(handle, callback)
    return handle
  }

  cancel(handle: number): void {
    this.callbacks.delete(handle)
  }

  get pending(): number {
    return this.callbacks.size
  }

  tick(nowMs: number): void {
    this.now = nowMs
    const due = [...this.callbacks.values()]
    this.callbacks.clear()
    for (const callback of due) callback(nowMs)
  }

  runFor(durationMs: number, hz: number, jitterMs = () => 0): void {
    const period = 1000 / hz
    const start = this.now
    for (let frame = 1; frame * period <= durationMs; frame++) this.tick(start + frame * period + jitterMs())
  }
}

function setup(initial = {}) {
  const frames = new FakeFrames()
  const drawn: number[] = []
  const loop = new DecorationLoop(frames, (now) => drawn.push(now), initial)
  return { frames, drawn, loop }
}

function jitter(amplitudeMs: number): () => number {
  const random = createRandom(1)
  return () => (random() * 2 - 1) * amplitudeMs
}

describe('DecorationLoop frame rate', () => {
  const rows: Array<[string, number, () => number, number, number]> = [
    ['60 Hz', 60, () => 0, 299, 301],
    ['60 Hz with ±1.5 ms jitter', 60, jitter(1.5), 290, 301],
    ['144 Hz', 144, () => 0, 270, 301],
    ['240 Hz', 240, () => 0, 280, 301],
    ['30 Hz', 30, () => 0, 299, 301],
    ['24 Hz, below the cap', 24, () => 0, 239, 241],
  ]
  for (const [name, hz, jitter, min, max] of rows) {
    it(`${name}: at most 30 frames a second, over 10 s`, () => {
      const { frames, drawn } = setup()
      frames.runFor(10_000, hz, jitter)
      expect(drawn.length).toBeGreaterThanOrEqual(min)
      expect(drawn.length).toBeLessThanOrEqual(max)
      // No second holds more than 30 frames (plus one at its edge).
      for (let second = 0; second < 10; second++) {
        const inSecond = drawn.filter((t) => t >= second * 1000 && t < (second + 1) * 1000)
        expect(inSecond.length).toBeLessThanOrEqual(31)
      }
    })
  }

  it('draws every frame while a layout change animates, then returns to the cap', () => {
    const { frames, drawn, loop } = setup()
    loop.runFastUntil(700)
    frames.runFor(700, 60)
    expect(drawn.length).toBeGreaterThanOrEqual(41)
    drawn.length = 0
    frames.runFor(1000, 60)
    expect(drawn.length).toBeLessThanOrEqual(31)
  })
})

describe('DecorationLoop pauses', () => {
  it('stops scheduling while the page is hidden and resumes without a burst', () => {
    const { frames, drawn, loop } = setup()
    frames.runFor(1000, 60)
    loop.update({ pageVisible: false })
    frames.runFor(5000, 60)
    const beforeResume = drawn.length
    expect(frames.pending).toBe(0)
    loop.update({ pageVisible: true })
    frames.runFor(1000, 60)
    expect(drawn.length - beforeResume).toBeGreaterThanOrEqual(29)
    expect(drawn.length - beforeResume).toBeLessThanOrEqual(31)
  })

  const stills: Array<[string, object]> = [
    ['reduced motion', { reducedMotion: true }],
    ['paused', { paused: true }],
  ]
  for (const [name, condition] of stills) {
    it(`${name}: one still frame, drawn again only when invalidated`, () => {
      const { frames, drawn, loop } = setup(condition)
      frames.runFor(2000, 60)
      expect(drawn.length).toBe(1)
      expect(frames.pending).toBe(0)
      loop.invalidate()
      frames.runFor(2000, 60)
      expect(drawn.length).toBe(2)
    })

    it(`${name} from animating: draws the frame it stops on`, () => {
      const { frames, drawn, loop } = setup()
      frames.runFor(1000, 60)
      const animated = drawn.length
      loop.update(condition)
      frames.runFor(1000, 60)
      expect(drawn.length).toBe(animated + 1)
      expect(frames.pending).toBe(0)
    })
  }

  it('does not draw while out of view, and animates again when back', () => {
    const { frames, drawn, loop } = setup({ inView: false })
    frames.runFor(1000, 60)
    expect(drawn.length).toBe(0)
    expect(frames.pending).toBe(0)
    loop.update({ inView: true })
    frames.runFor(1000, 60)
    expect(drawn.length).toBeGreaterThanOrEqual(29)
  })

  it('draws an owed still frame only once the element is back in view', () => {
    const { frames, drawn, loop } = setup({ paused: true, inView: false })
    frames.runFor(1000, 60)
    expect(drawn.length).toBe(0)
    loop.update({ inView: true })
    frames.runFor(1000, 60)
    expect(drawn.length).toBe(1)
  })

  it('cancels its pending frame when destroyed', () => {
    const { frames, drawn, loop } = setup()
    expect(frames.pending).toBe(1)
    loop.destroy()
    expect(frames.pending).toBe(0)
    frames.runFor(1000, 60)
    expect(drawn).toEqual([])
  })
})

describe('FrameGate', () => {
  it('lets the first frame through and then one per interval', () => {
    const gate = new FrameGate(30)
    expect(gate.isDue(1000)).toBe(true)
    expect(gate.isDue(1016.7)).toBe(false)
    expect(gate.isDue(1033.3)).toBe(true)
    expect(gate.isDue(1050)).toBe(false)
  })

  it('starts a fresh grid after a long gap', () => {
    const gate = new FrameGate(30)
    gate.isDue(0)
    expect(gate.isDue(5000)).toBe(true)
    expect(gate.isDue(5016.7)).toBe(false)
    expect(gate.isDue(5033.3)).toBe(true)
  })
})
