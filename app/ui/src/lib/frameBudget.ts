// How much rendering work the page may do in one animation frame before the
// rest waits for the next one. A fast model can deliver a whole long answer
// in a few milliseconds; rendering and highlighting all of it at once would
// hold the window still for seconds. Work past the budget is left for the
// next frame, which `frameResumes` announces.
//
// The budget belongs to the frame, not to a task: work done in an event's
// task and again in the frame's own callbacks draws on the same budget. Its
// size follows what the frames cost: the rest of a frame (laying out and
// painting what was rendered, following the end of a transcript) is measured
// as the frame's length less the rendering work in it, and rendering gets
// what is left of the frame length the page aims for. Without a graphics card
// painting a followed transcript takes most of a frame; with one, or with the
// transcript out of sight, rendering gets the most.
//
// Threading: the page's one thread.

import { readonly, ref, type Ref } from 'vue'

/** The frame length the page aims for while it renders, in milliseconds. */
export const TARGET_FRAME_MS = 36
/** The most rendering work one frame gets (a frame lasts about 16 ms). */
export const MAX_BUDGET_MS = 12
/** The least; one block always renders, so a frame makes progress anyway. */
export const MIN_BUDGET_MS = 2
/** The budget before any frame was measured. */
export const FIRST_BUDGET_MS = 6

// Frames without rendering work that are still measured before the watch
// stops: an answer's frames come in a row, with the odd empty one between.
const WATCHED_IDLE_FRAMES = 2

/** When the budget's clock reads the time and where it hands work to later. */
export interface BudgetScheduler {
  now(): number
  /** Runs `callback` at the start of the next animation frame. */
  nextFrame(callback: () => void): void
  /** Runs `callback` once the current task (and its rendering) is over. */
  afterTask(callback: () => void): void
}

const pageScheduler: BudgetScheduler = {
  now: () => performance.now(),
  nextFrame: (callback) => void requestAnimationFrame(() => callback()),
  afterTask: (callback) => void setTimeout(callback, 0),
}

export class FrameBudget {
  private budgetMs = FIRST_BUDGET_MS
  // When the current frame started; null while frames are not watched.
  private frameStart: number | null = null
  // Work done in the current frame by tasks already over.
  private usedMs = 0
  private workedInFrame = false
  // The task doing work now: when it started, and how far its work got.
  private sliceStart: number | null = null
  private sliceMs = 0
  private idleFrames = 0
  private watching = false
  private resumeAsked = false
  private readonly resumeCount: Ref<number> = ref(0)
  private readonly behindNow: Ref<boolean> = ref(false)

  /** Goes up at each frame after work was left over; views with work left read it. */
  readonly resumes = readonly(this.resumeCount)
  /**
   * Whether rendering is behind: work was left over for a frame, and no frame
   * since has begun without any left over.
   */
  readonly behind = readonly(this.behindNow)

  constructor(private readonly scheduler: BudgetScheduler = pageScheduler) {}

  /** The current frame's budget, in milliseconds. */
  get budget(): number {
    return this.budgetMs
  }

  /** Whether the current frame may still take more work. The first call of a task starts its count. */
  left(): boolean {
    const now = this.scheduler.now()
    if (this.sliceStart === null) {
      this.sliceStart = now
      this.scheduler.afterTask(() => this.closeSlice())
      this.watchFrames()
    }
    this.sliceMs = now - this.sliceStart
    return this.usedMs + this.sliceMs < this.budgetMs
  }

  /** Asks for `resumes` to go up at the next frame (once however often asked). */
  resumeNextFrame(): void {
    this.resumeAsked = true
    this.behindNow.value = true
    this.watchFrames()
  }

  private closeSlice(): void {
    this.usedMs += this.sliceMs
    this.workedInFrame = true
    this.sliceStart = null
    this.sliceMs = 0
  }

  private watchFrames(): void {
    if (this.watching) return
    this.watching = true
    this.scheduler.nextFrame(() => this.frameBegins())
  }

  private frameBegins(): void {
    this.watching = false
    const now = this.scheduler.now()
    if (this.frameStart !== null) this.adapt(now - this.frameStart - this.usedMs)
    // A task still counting started in this frame's own callbacks: its work
    // belongs to this frame.
    const worked = this.workedInFrame || this.sliceStart !== null || this.resumeAsked
    this.usedMs = 0
    this.workedInFrame = false
    this.idleFrames = worked ? 0 : this.idleFrames + 1
    if (this.idleFrames < WATCHED_IDLE_FRAMES) {
      this.frameStart = now
      this.watchFrames()
    } else {
      // Frames go unwatched from here: the next frame measured starts afresh.
      this.frameStart = null
    }
    this.behindNow.value = this.resumeAsked
    if (this.resumeAsked) {
      this.resumeAsked = false
      this.resumeCount.value += 1
    }
  }

  // Halfway to what the last frame left over, so one odd frame does not
  // swing the budget from one end to the other.
  private adapt(otherMs: number): void {
    const wanted = Math.min(MAX_BUDGET_MS, Math.max(MIN_BUDGET_MS, TARGET_FRAME_MS - otherMs))
    this.budgetMs = (this.budgetMs + wanted) / 2
  }
}

const pageBudget = new FrameBudget()

/** Whether the page's current frame may still take more rendering work. */
export const budgetLeft = (): boolean => pageBudget.left()

/** Asks for `frameResumes` to go up at the next animation frame. */
export const resumeNextFrame = (): void => pageBudget.resumeNextFrame()

/** Goes up at each frame after work was left over; views with work left read it. */
export const frameResumes = pageBudget.resumes

/** Whether the page's rendering is behind (see `FrameBudget.behind`). */
export const renderingBehind = pageBudget.behind
