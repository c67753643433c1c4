// Canvas plumbing shared by the decorations: sizing to the device pixel
// ratio, drawing a frame's dots level by level, and cheap colour reads.

import { levelAlpha, type DotList } from './atom'
import type { FrameScheduler } from './loop'

export const COLOUR_REREAD_MS = 500

export const animationFrames: FrameScheduler = {
  request: (callback) => window.requestAnimationFrame(callback),
  cancel: (handle) => window.cancelAnimationFrame(handle),
}

/**
 * A value read again at most every `intervalMs` (reading a computed style on
 * every frame would force style recalculation 30 times a second).
 */
export class ThrottledValue<T> {
  private value: T | undefined
  private readAtMs = -Infinity

  constructor(
    private readonly read: () => T,
    private readonly intervalMs: number,
  ) {}

  get(nowMs: number): T {
    if (this.value === undefined || nowMs - this.readAtMs >= this.intervalMs) {
      this.value = this.read()
      this.readAtMs = nowMs
    }
    return this.value
  }

  /** The next `get` reads again (the element's state just changed). */
  expire(): void {
    this.value = undefined
  }
}

/**
 * Sizes the canvas's backing store to `width` × `height` CSS pixels at the
 * device pixel ratio and scales its context so drawing uses CSS pixels.
 */
export function fitCanvas(
  canvas: HTMLCanvasElement,
  width: number,
  height: number,
  pixelRatio: number,
): CanvasRenderingContext2D | null {
  const backingWidth = Math.max(1, Math.round(width * pixelRatio))
  const backingHeight = Math.max(1, Math.round(height * pixelRatio))
  if (canvas.width !== backingWidth) canvas.width = backingWidth
  if (canvas.height !== backingHeight) canvas.height = backingHeight
  const context = canvas.getContext('2d')
  context?.setTransform(pixelRatio, 0, 0, pixelRatio, 0, 0)
  return context
}

/** Clears the canvas and draws the dots as squares of side `size`, centred. */
export function drawDots(
  context: CanvasRenderingContext2D,
  dots: DotList,
  levels: number,
  size: number,
  colour: string,
  width: number,
  height: number,
): void {
  context.clearRect(0, 0, width, height)
  context.fillStyle = colour
  const half = size / 2
  // One alpha per level keeps state changes to the number of levels.
  for (let level = 1; level < levels; level++) {
    context.globalAlpha = levelAlpha(level, levels)
    for (let index = 0; index < dots.count; index++) {
      if (dots.levels[index] !== level) continue
      context.fillRect((dots.xs[index] ?? 0) - half, (dots.ys[index] ?? 0) - half, size, size)
    }
  }
  context.globalAlpha = 1
}
