import { describe, expect, it } from 'vitest'
import { nextTick, reactive } from 'vue'
import type { TranscriptMessage } from '../stores/sessions'
import { frameSnapshots, type FrameScheduler } from './frameSnapshots'

// Frames run only when the test says so.
function manualFrames(): FrameScheduler & { requests: number; run(): void } {
  let queued: (() => void) | null = null
  return {
    requests: 0,
    request(callback) {
      this.requests += 1
      queued = callback
      return this.requests
    },
    cancel() {
      queued = null
    },
    run() {
      const callback = queued
      queued = null
      callback?.()
    },
  }
}

function transcript(): { messages: TranscriptMessage[] } {
  return reactive({
    messages: [
      { id: 's-0', role: 'user', content: 'hi', timestamp: new Date(0) },
      {
        id: 's-1',
        role: 'assistant',
        content: '',
        timestamp: new Date(0),
        isStreaming: true,
        blocks: [{ type: 'text', id: 'b0', text: '' }],
      },
    ],
  }) as { messages: TranscriptMessage[] }
}

function streamingText(state: { messages: TranscriptMessage[] }): { text: string } {
  const block = state.messages[1]?.blocks?.[0]
  if (block?.type !== 'text') throw new Error('no text block')
  return block
}

describe('frameSnapshots', () => {
  it('copies the transcript once per frame however many events arrive, and hands the last text over', async () => {
    const state = transcript()
    const frames = manualFrames()
    let shownCount = 0
    const snapshots = frameSnapshots(() => state.messages, () => (shownCount += 1), frames)
    frames.run()
    const requestsBefore = frames.requests
    for (let i = 0; i < 1000; i += 1) {
      streamingText(state).text += `${i},`
      await nextTick()
    }
    expect(frames.requests - requestsBefore).toBe(1)
    expect(shownCount).toBe(1)
    frames.run()
    expect(shownCount).toBe(2)
    const shownReply = snapshots.shown.value[1]
    expect(shownReply?.blocks?.[0]).toMatchObject({ type: 'text' })
    expect((shownReply?.blocks?.[0] as { text: string }).text).toBe(streamingText(state).text)
    snapshots.stop()
  })

  it('gives a streaming message a new object each frame and a finished one the same object', async () => {
    const state = transcript()
    const frames = manualFrames()
    const snapshots = frameSnapshots(() => state.messages, () => {}, frames)
    frames.run()
    const [firstUser, firstReply] = snapshots.shown.value
    streamingText(state).text += 'a'
    await nextTick()
    frames.run()
    const [secondUser, secondReply] = snapshots.shown.value
    expect(secondUser).toBe(firstUser)
    expect(secondReply).not.toBe(firstReply)

    // The turn ends: one more copy without the streaming mark, then it stays.
    delete state.messages[1]?.isStreaming
    await nextTick()
    frames.run()
    const ended = snapshots.shown.value[1]
    expect(ended?.isStreaming).toBeUndefined()
    state.messages.push({ id: 's-2', role: 'user', content: 'next', timestamp: new Date(0) })
    await nextTick()
    frames.run()
    expect(snapshots.shown.value).toHaveLength(3)
    const afterPush = snapshots.shown.value[1]
    state.messages.push({ id: 's-3', role: 'user', content: 'more', timestamp: new Date(0) })
    await nextTick()
    frames.run()
    expect(snapshots.shown.value[1]).toBe(afterPush)
    snapshots.stop()
  })

  it('sees a tool call change status inside the streaming message', async () => {
    const state = transcript()
    const frames = manualFrames()
    const snapshots = frameSnapshots(() => state.messages, () => {}, frames)
    frames.run()
    state.messages[1]?.blocks?.push({
      type: 'tool',
      id: 'c1',
      tool: { id: 'c1', name: 'list_dir', status: 'in_progress', timestamp: new Date(0) },
    })
    await nextTick()
    frames.run()
    const block = state.messages[1]?.blocks?.[1]
    if (block?.type !== 'tool') throw new Error('no tool block')
    block.tool.status = 'completed'
    await nextTick()
    frames.run()
    expect(snapshots.shown.value[1]?.blocks?.[1]).toMatchObject({ tool: { status: 'completed' } })
    snapshots.stop()
  })

  it('copies at once on flush and stops following after stop', async () => {
    const state = transcript()
    const frames = manualFrames()
    const snapshots = frameSnapshots(() => state.messages, () => {}, frames)
    streamingText(state).text = 'now'
    snapshots.flush()
    expect((snapshots.shown.value[1]?.blocks?.[0] as { text: string }).text).toBe('now')
    snapshots.stop()
    const requests = frames.requests
    streamingText(state).text += ' later'
    await nextTick()
    expect(frames.requests).toBe(requests)
  })
})
