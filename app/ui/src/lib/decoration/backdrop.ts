// Where the chat's backdrop atom sits. Compact (no messages yet): small and
// high in the view. Full: large and centred, behind the transcript. Changes
// between the two are animated with a cubic ease-in-out.

import type { AtomLayout } from './atom'

export const COMPACT_TRANSITION_MS = 700

const FULL = { centreY: 0.5, radius: 0.44 }
const COMPACT = { centreY: 0.3, radius: 0.22 }

export function easeInOutCubic(progress: number): number {
  const p = Math.min(1, Math.max(0, progress))
  return p < 0.5 ? 4 * p * p * p : 1 - (-2 * p + 2) ** 3 / 2
}

/**
 * The atom's layout in a canvas of `width` × `height` CSS pixels, for a
 * compactness between 0 (full) and 1 (compact).
 */
export function backdropLayout(width: number, height: number, compactness: number): AtomLayout {
  const shorter = Math.min(width, height)
  const mix = (full: number, compact: number) => full + (compact - full) * compactness
  return {
    cx: width / 2,
    cy: height * mix(FULL.centreY, COMPACT.centreY),
    radius: shorter * mix(FULL.radius, COMPACT.radius),
  }
}

/**
 * The compactness over time. A new target starts from wherever the figure is
 * now, so a change in the middle of a transition does not jump.
 */
export class CompactTransition {
  private from: number
  private to: number
  private startMs = 0

  constructor(compact: boolean) {
    this.from = this.to = compact ? 1 : 0
  }

  /** Heads for `compact` from `nowMs`; under reduced motion it is there at once. */
  set(compact: boolean, nowMs: number, reducedMotion: boolean): void {
    const target = compact ? 1 : 0
    if (target === this.to) return
    this.from = reducedMotion ? target : this.value(nowMs)
    this.to = target
    this.startMs = nowMs
  }

  value(nowMs: number): number {
    const progress = (nowMs - this.startMs) / COMPACT_TRANSITION_MS
    return this.from + (this.to - this.from) * easeInOutCubic(progress)
  }

  isAnimating(nowMs: number): boolean {
    return this.from !== this.to && nowMs - this.startMs < COMPACT_TRANSITION_MS
  }
}

/**
 * The transcript's column that the backdrop's dots keep out of, in rem: half
 * its width. The column's own widths are ChatView's `.chat-column`.
 */
export const MASK_HALF_COLUMN_REM = 24
/** Half the column's width in a window at least `WIDE_WINDOW_REM` wide. */
export const WIDE_MASK_HALF_COLUMN_REM = 28
export const WIDE_WINDOW_REM = 64
/** How far on each side of the column the dots fade back in, in rem. */
export const MASK_FADE_REM = 10

/** Half the masked column's width and its fade, in CSS pixels, for a window `windowWidth` wide. */
export function maskGeometry(windowWidth: number, remPx: number): { halfColumn: number; fade: number } {
  const half = windowWidth >= WIDE_WINDOW_REM * remPx ? WIDE_MASK_HALF_COLUMN_REM : MASK_HALF_COLUMN_REM
  return { halfColumn: half * remPx, fade: MASK_FADE_REM * remPx }
}

/**
 * Erases the dots in a column centred in a canvas `width` × `height` CSS
 * pixels, fading them back in over `fade` pixels on each side of it.
 */
export function eraseColumn(
  context: CanvasRenderingContext2D,
  width: number,
  height: number,
  { halfColumn, fade }: { halfColumn: number; fade: number },
): void {
  const left = width / 2 - halfColumn - fade
  const span = 2 * (halfColumn + fade)
  if (span <= 0) return
  const gradient = context.createLinearGradient(left, 0, left + span, 0)
  const edge = fade / span
  gradient.addColorStop(0, 'rgba(0, 0, 0, 0)')
  gradient.addColorStop(edge, 'rgba(0, 0, 0, 1)')
  gradient.addColorStop(1 - edge, 'rgba(0, 0, 0, 1)')
  gradient.addColorStop(1, 'rgba(0, 0, 0, 0)')
  context.save()
  context.globalCompositeOperation = 'destination-out'
  context.fillStyle = gradient
  context.fillRect(left, 0, span, height)
  context.restore()
}
