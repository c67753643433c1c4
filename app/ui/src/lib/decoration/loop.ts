// When a canvas decoration draws. It animates only while the page is shown,
// the element is in view, the user has not asked for reduced motion and the
// decoration is not paused; otherwise it shows one still frame, drawn again
// only when something it depends on changes (size, colour, layout). Frames
// are capped at 30 a second, except while a layout change animates.

export const MAX_FRAMES_PER_SECOND = 30

/** The browser's animation-frame scheduler, or a test's. */
export interface FrameScheduler {
  request(callback: (nowMs: number) => void): number
  cancel(handle: number): void
}

export interface LoopConditions {
  pageVisible: boolean
  inView: boolean
  reducedMotion: boolean
  paused: boolean
}

/**
 * Spaces frames at least 1/30 s apart on average. Animation-frame times jitter
 * around the display's period, so a frame a little early still counts; the
 * next deadline then moves on by one full interval, which keeps the average
 * at or below the cap.
 */
export class FrameGate {
  private readonly intervalMs: number
  private readonly slackMs: number
  private last: number | null = null

  constructor(framesPerSecond: number) {
    this.intervalMs = 1000 / framesPerSecond
    this.slackMs = Math.min(2, this.intervalMs / 4)
  }

  isDue(nowMs: number): boolean {
    if (this.last !== null && nowMs - this.last < this.intervalMs - this.slackMs) return false
    // After a long gap (hidden page, a stall) start a fresh grid rather than
    // catching up with a burst.
    if (this.last === null || nowMs - this.last >= 2 * this.intervalMs) this.last = nowMs
    else this.last += this.intervalMs
    return true
  }

  reset(): void {
    this.last = null
  }
}

export class DecorationLoop {
  private readonly gate = new FrameGate(MAX_FRAMES_PER_SECOND)
  private conditions: LoopConditions = {
    pageVisible: true,
    inView: true,
    reducedMotion: false,
    paused: false,
  }
  private handle: number | null = null
  private stillFrameOwed = true
  private fastUntilMs = -Infinity

  constructor(
    private readonly scheduler: FrameScheduler,
    private readonly draw: (nowMs: number) => void,
    initial: Partial<LoopConditions> = {},
  ) {
    this.conditions = { ...this.conditions, ...initial }
    this.schedule()
  }

  update(changes: Partial<LoopConditions>): void {
    const wasAnimating = this.isAnimating()
    this.conditions = { ...this.conditions, ...changes }
    // Stopping leaves the last animated frame; a still frame drawn now shows
    // the state the decoration stopped in (paused, reduced motion).
    if (wasAnimating && !this.isAnimating()) this.stillFrameOwed = true
    this.schedule()
  }

  /** Something drawn depends on changed (size, colour, layout): draw again. */
  invalidate(): void {
    this.stillFrameOwed = true
    this.schedule()
  }

  /** Draws every frame, uncapped, until `untilMs` (a layout change animates). */
  runFastUntil(untilMs: number): void {
    this.fastUntilMs = untilMs
    this.schedule()
  }

  isAnimating(): boolean {
    const c = this.conditions
    return c.pageVisible && c.inView && !c.reducedMotion && !c.paused
  }

  destroy(): void {
    if (this.handle !== null) this.scheduler.cancel(this.handle)
    this.handle = null
  }

  private canShow(): boolean {
    return this.conditions.pageVisible && this.conditions.inView
  }

  private schedule(): void {
    if (this.handle !== null) return
    if (!this.isAnimating() && !(this.stillFrameOwed && this.canShow())) return
    this.handle = this.scheduler.request((nowMs) => this.onFrame(nowMs))
  }

  private onFrame(nowMs: number): void {
    this.handle = null
    if (this.isAnimating()) {
      const fast = nowMs < this.fastUntilMs
      if (fast || this.stillFrameOwed || this.gate.isDue(nowMs)) {
        this.stillFrameOwed = false
        this.draw(nowMs)
      }
    } else if (this.stillFrameOwed && this.canShow()) {
      this.stillFrameOwed = false
      this.gate.reset()
      this.draw(nowMs)
    }
    this.schedule()
  }
}
