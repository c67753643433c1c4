// Binds an atom decoration to a canvas element: follows its size and the
// device pixel ratio, and pauses with the page, the reduced-motion setting,
// the element leaving the view and the caller's own pause flag.

import { onBeforeUnmount, onMounted, watch, type Ref } from 'vue'
import {
  buildAtomModel,
  createDotList,
  dotSize,
  renderAtomFrame,
  type AtomLayout,
  type AtomModel,
  type AtomDesign,
  type DotList,
} from './atom'
import { animationFrames, COLOUR_REREAD_MS, drawDots, fitCanvas, ThrottledValue } from './canvas'
import { DecorationLoop } from './loop'

export const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)'

export interface AtomCanvasOptions {
  canvas: Ref<HTMLCanvasElement | null>
  design: AtomDesign
  /** The dots' colour, read from the element (at most every 0.5 s). */
  readColour: (canvas: HTMLCanvasElement) => string
  /** Where the atom sits in a canvas of the given CSS size at `nowMs`. */
  layout: (width: number, height: number, nowMs: number) => AtomLayout
  /** Stop while the element is scrolled out of view. */
  pauseOutOfView: boolean
  paused?: Ref<boolean>
  /** Draws over each frame once its dots are drawn (in CSS pixels). */
  drawOver?: (context: CanvasRenderingContext2D, width: number, height: number) => void
  /** Called after each frame drawn while the decoration stands still. */
  onStillFrame?: (canvas: HTMLCanvasElement) => void
}

export interface AtomCanvas {
  /** Something the frame depends on changed: draw again. */
  invalidate(): void
  /** Draw every frame, uncapped, until `untilMs`. */
  runFastUntil(untilMs: number): void
  prefersReducedMotion(): boolean
}

// Every instance of a decoration draws the same figure, and drawing is
// synchronous, so the model and the scratch list are shared per design.
const shared = new Map<AtomDesign, { model: AtomModel; dots: DotList }>()

function sharedFor(design: AtomDesign) {
  let entry = shared.get(design)
  if (entry === undefined) {
    entry = { model: buildAtomModel(design), dots: createDotList(design) }
    shared.set(design, entry)
  }
  return entry
}

export function useAtomCanvas(options: AtomCanvasOptions): AtomCanvas {
  let loop: DecorationLoop | null = null
  let cleanups: Array<() => void> = []
  let width = 0
  let height = 0
  let context: CanvasRenderingContext2D | null = null
  const reducedMotion = window.matchMedia(REDUCED_MOTION_QUERY)
  const colour = new ThrottledValue(() => {
    const canvas = options.canvas.value
    return canvas === null ? 'transparent' : options.readColour(canvas)
  }, COLOUR_REREAD_MS)

  const draw = (nowMs: number) => {
    if (context === null || width === 0 || height === 0) return
    const { model, dots } = sharedFor(options.design)
    const layout = options.layout(width, height, nowMs)
    renderAtomFrame(model, nowMs / 1000, layout, dots)
    const size = dotSize(options.design, layout.radius)
    drawDots(context, dots, options.design.opacityLevels, size, colour.get(nowMs), width, height)
    options.drawOver?.(context, width, height)
    const canvas = options.canvas.value
    if (canvas !== null && loop !== null && !loop.isAnimating()) options.onStillFrame?.(canvas)
  }

  const resize = () => {
    const canvas = options.canvas.value
    if (canvas === null) return
    // A canvas taken out of the page keeps its frame for when it comes back.
    if (canvas.clientWidth === 0 && canvas.clientHeight === 0 && width !== 0) return
    width = canvas.clientWidth
    height = canvas.clientHeight
    context = fitCanvas(canvas, width, height, window.devicePixelRatio || 1)
    loop?.invalidate()
  }

  onMounted(() => {
    const canvas = options.canvas.value
    if (canvas === null) return
    resize()
    loop = new DecorationLoop(animationFrames, draw, {
      pageVisible: document.visibilityState === 'visible',
      reducedMotion: reducedMotion.matches,
      paused: options.paused?.value ?? false,
    })

    const resizeObserver = new ResizeObserver(resize)
    resizeObserver.observe(canvas)
    cleanups.push(() => resizeObserver.disconnect())

    // The ratio changes when the window moves to another screen or zooms.
    const ratioQuery = () => window.matchMedia(`(resolution: ${window.devicePixelRatio}dppx)`)
    let ratio = ratioQuery()
    const onRatio = () => {
      ratio.removeEventListener('change', onRatio)
      ratio = ratioQuery()
      ratio.addEventListener('change', onRatio)
      resize()
    }
    ratio.addEventListener('change', onRatio)
    cleanups.push(() => ratio.removeEventListener('change', onRatio))

    const onVisibility = () => loop?.update({ pageVisible: document.visibilityState === 'visible' })
    document.addEventListener('visibilitychange', onVisibility)
    cleanups.push(() => document.removeEventListener('visibilitychange', onVisibility))

    const onMotion = () => loop?.update({ reducedMotion: reducedMotion.matches })
    reducedMotion.addEventListener('change', onMotion)
    cleanups.push(() => reducedMotion.removeEventListener('change', onMotion))

    if (options.pauseOutOfView) {
      const viewObserver = new IntersectionObserver((entries) => {
        const entry = entries[entries.length - 1]
        if (entry !== undefined) loop?.update({ inView: entry.isIntersecting })
      })
      viewObserver.observe(canvas)
      cleanups.push(() => viewObserver.disconnect())
    }
  })

  if (options.paused !== undefined) {
    watch(
      options.paused,
      (paused) => {
        // The caller restyles the element with the pause (its colour too).
        colour.expire()
        loop?.update({ paused })
      },
      { flush: 'post' },
    )
  }

  onBeforeUnmount(() => {
    for (const cleanup of cleanups) cleanup()
    cleanups = []
    loop?.destroy()
    loop = null
  })

  return {
    invalidate: () => loop?.invalidate(),
    runFastUntil: (untilMs) => loop?.runFastUntil(untilMs),
    prefersReducedMotion: () => reducedMotion.matches,
  }
}
