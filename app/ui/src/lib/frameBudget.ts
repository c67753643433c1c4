// How much rendering work one task of the page may do before the rest waits
// for the next animation frame. A fast model can deliver a whole long answer
// in a few milliseconds; rendering and highlighting all of it at once would
// hold the window still for seconds. Work past the budget is left for the
// next frame, which `frameResumes` announces.
//
// Threading: the page's one thread.

import { readonly, ref } from 'vue'

/** Milliseconds of optional rendering work per task; a frame lasts about 16. */
export const FRAME_BUDGET_MS = 12

let sliceStart: number | null = null
const resumes = ref(0)
let resumeScheduled = false

/**
 * Whether this task may still do more work. The first call of a task starts
 * its budget; the budget ends with the task.
 */
export function budgetLeft(): boolean {
  const now = performance.now()
  if (sliceStart === null) {
    sliceStart = now
    setTimeout(() => (sliceStart = null), 0)
  }
  return now - sliceStart < FRAME_BUDGET_MS
}

/** Asks for `frameResumes` to go up at the next animation frame (once however often asked). */
export function resumeNextFrame(): void {
  if (resumeScheduled) return
  resumeScheduled = true
  requestAnimationFrame(() => {
    resumeScheduled = false
    resumes.value += 1
  })
}

/** Goes up at each frame after work was left over; views with work left read it. */
export const frameResumes = readonly(resumes)
