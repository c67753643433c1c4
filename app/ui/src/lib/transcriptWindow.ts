// Which messages of a long transcript the chat view draws: the newest ones
// first, and older ones in steps as the user scrolls up to them. Opening a
// session of thousands of messages then costs as much as opening a short one.

import { computed, ref, type ComputedRef } from 'vue'

/** How many of the newest messages are drawn when a session opens, and per step up. */
export const MESSAGES_PER_STEP = 60
/** How close to the top (px) a scroll has to come before older messages are drawn. */
export const EARLIER_MESSAGES_MARGIN = 600

export interface TranscriptWindow {
  /** The index of the first drawn message. */
  first: ComputedRef<number>
  nearTop(scrollTop: number): boolean
  /** Draws one more step of older messages; false when all are drawn already. */
  showMore(): boolean
  /**
   * Keeps the first drawn message where it is while new ones arrive: the
   * user is reading above the end, and the text there must not move.
   */
  pin(): void
  /** Back to the newest messages only (another session was selected). */
  reset(): void
}

export function transcriptWindow(total: () => number): TranscriptWindow {
  // null: the window follows the end, always the newest step of messages.
  const pinnedFirst = ref<number | null>(null)
  const first = computed(() =>
    pinnedFirst.value === null
      ? Math.max(0, total() - MESSAGES_PER_STEP)
      : Math.min(pinnedFirst.value, Math.max(0, total() - 1)),
  )
  return {
    first,
    nearTop: (scrollTop) => first.value > 0 && scrollTop <= EARLIER_MESSAGES_MARGIN,
    showMore(): boolean {
      if (first.value === 0) return false
      pinnedFirst.value = Math.max(0, first.value - MESSAGES_PER_STEP)
      return true
    },
    pin(): void {
      if (pinnedFirst.value === null) pinnedFirst.value = first.value
    },
    reset(): void {
      pinnedFirst.value = null
    },
  }
}
