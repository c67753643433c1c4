// The transcript as the chat view draws it: a copy of the store's messages
// taken at most once per animation frame.
//
// The sessions store applies every turn event at once, in order; a fast model
// sends thousands of them a second. Drawing straight from the store would
// re-render the streaming message for each one and freeze the window, so the
// view draws from these copies instead. Messages that no longer change are
// handed over as they are (same object, so their components do not render
// again); a message that streams, or streamed at the last copy, is copied
// shallowly per block so that its component sees a new object once a frame.

import { shallowRef, toRaw, watch, type ShallowRef, type WatchStopHandle } from 'vue'
import type { TranscriptBlock, TranscriptMessage } from '../stores/sessions'

/** How the copies are timed: the page's animation frames, or a test's clock. */
export interface FrameScheduler {
  request(callback: () => void): number
  cancel(handle: number): void
}

export const animationFrames: FrameScheduler = {
  request: (callback) => requestAnimationFrame(() => callback()),
  cancel: (handle) => cancelAnimationFrame(handle),
}

// Only the newest messages stream: a turn's user message and its reply.
// Looking at a few more covers a turn started while the last one ended.
const STREAMING_TAIL = 4

export interface FrameSnapshots {
  /** The messages to draw, replaced at most once per frame. */
  shown: ShallowRef<readonly TranscriptMessage[]>
  /** Copies now instead of at the next frame (a session was just selected). */
  flush(): void
  stop(): void
}

function copyBlock(block: TranscriptBlock): TranscriptBlock {
  return block.type === 'tool' ? { ...block, tool: { ...block.tool } } : { ...block }
}

function copyMessage(message: TranscriptMessage): TranscriptMessage {
  const raw = toRaw(message)
  return raw.blocks === undefined ? { ...raw } : { ...raw, blocks: raw.blocks.map(copyBlock) }
}

// Reads every field of a streaming message that a turn event can change, so
// the watcher below runs again after each such change.
function touchStreaming(message: TranscriptMessage): void {
  for (const block of message.blocks ?? []) {
    if (block.type === 'tool') {
      void block.tool.status
      void block.tool.output
      void block.tool.input
      void block.tool.name
    } else {
      void block.text
    }
  }
}

/**
 * Follows `messagesOf()` and keeps `shown` a per-frame copy of it. `onShown`
 * runs after each replacement (the view scrolls to the end from there).
 */
export function frameSnapshots(
  messagesOf: () => readonly TranscriptMessage[],
  onShown: () => void = () => {},
  scheduler: FrameScheduler = animationFrames,
): FrameSnapshots {
  const shown = shallowRef<readonly TranscriptMessage[]>([])
  let streamedLastTime = new Set<TranscriptMessage>()
  let pending: number | null = null

  function take(): void {
    pending = null
    const streamedNow = new Set<TranscriptMessage>()
    shown.value = messagesOf().map((message) => {
      const raw = toRaw(message)
      if (raw.isStreaming === true) streamedNow.add(raw)
      if (raw.isStreaming === true || streamedLastTime.has(raw)) return copyMessage(raw)
      return raw
    })
    streamedLastTime = streamedNow
    onShown()
  }

  function schedule(): void {
    if (pending === null) pending = scheduler.request(take)
  }

  const stopWatching: WatchStopHandle = watch(
    () => {
      const messages = messagesOf()
      const tail = messages.slice(-STREAMING_TAIL)
      for (const message of tail) {
        if (message.isStreaming === true) touchStreaming(message)
      }
      // A new array each time: every run of this getter is a change.
      return [messages, messages.length, ...tail.map((message) => message.isStreaming)]
    },
    schedule,
    { immediate: true },
  )

  return {
    shown,
    flush(): void {
      if (pending !== null) scheduler.cancel(pending)
      take()
    },
    stop(): void {
      stopWatching()
      if (pending !== null) scheduler.cancel(pending)
      pending = null
    },
  }
}
