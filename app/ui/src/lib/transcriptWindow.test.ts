import { describe, expect, it } from 'vitest'
import { ref } from 'vue'
import { EARLIER_MESSAGES_MARGIN, MESSAGES_PER_STEP, transcriptWindow } from './transcriptWindow'

describe('transcriptWindow', () => {
  it('draws the newest step, then older steps until the first message', () => {
    const total = ref(2000)
    const window = transcriptWindow(() => total.value)
    expect(window.first.value).toBe(2000 - MESSAGES_PER_STEP)
    expect(window.nearTop(EARLIER_MESSAGES_MARGIN)).toBe(true)
    expect(window.nearTop(EARLIER_MESSAGES_MARGIN + 1)).toBe(false)
    expect(window.showMore()).toBe(true)
    expect(window.first.value).toBe(2000 - 2 * MESSAGES_PER_STEP)
    while (window.showMore());
    expect(window.first.value).toBe(0)
    expect(window.nearTop(0)).toBe(false)
    window.reset()
    expect(window.first.value).toBe(2000 - MESSAGES_PER_STEP)
  })

  it('follows new messages at the end until pinned, then keeps its first message', () => {
    const total = ref(100)
    const window = transcriptWindow(() => total.value)
    total.value = 102
    expect(window.first.value).toBe(102 - MESSAGES_PER_STEP)
    window.pin()
    total.value = 110
    expect(window.first.value).toBe(102 - MESSAGES_PER_STEP)
    // A shorter transcript (a failed turn's reply removed) never leaves nothing drawn.
    total.value = 10
    expect(window.first.value).toBe(9)
  })

  it('draws everything of a short session', () => {
    const window = transcriptWindow(() => 5)
    expect(window.first.value).toBe(0)
    expect(window.showMore()).toBe(false)
  })
})
