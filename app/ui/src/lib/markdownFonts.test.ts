// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { resetMarkdownFontsForTest, warmMarkdownFonts } from './markdownFonts'

describe('warmMarkdownFonts', () => {
  afterEach(() => {
    vi.restoreAllMocks()
    resetMarkdownFontsForTest()
  })

  it('lays out a hidden sample of every styled element once and leaves nothing behind', () => {
    const seen: { inDocument: boolean; sample: HTMLElement }[] = []
    const offsetHeight = vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (
      this: HTMLElement,
    ) {
      seen.push({ inDocument: this.isConnected, sample: this })
      return 0
    })
    const before = document.body.innerHTML

    warmMarkdownFonts(document)
    warmMarkdownFonts(document)

    expect(offsetHeight).toHaveBeenCalledTimes(1)
    expect(seen).toHaveLength(1)
    const { inDocument, sample } = seen[0]!
    expect(inDocument).toBe(true)
    expect(sample.isConnected).toBe(false)
    expect(document.body.innerHTML).toBe(before)
    expect(sample.classList.contains('markdown')).toBe(true)
    expect(sample.getAttribute('aria-hidden')).toBe('true')
    expect(sample.style.visibility).toBe('hidden')
    expect(sample.style.position).toBe('absolute')
    for (const selector of ['h1', 'h2', 'h3', 'em', 'strong', 'p code', 'pre code', 'li', 'blockquote', 'th', 'a']) {
      expect(sample.querySelector(selector), selector).not.toBeNull()
    }
  })
})
