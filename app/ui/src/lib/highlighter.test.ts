// The real highlighter and grammars, counted on the way through.
import { describe, expect, it, vi } from 'vitest'
import type { HighlighterCore } from 'shiki/core'
import {
  createCodeHighlighter,
  HIGHLIGHT_CACHE_LIMIT,
  MAX_HIGHLIGHTED_LENGTH,
  shikiSource,
  type CodeHighlighter,
} from './highlighter'

function counted() {
  const asked: string[] = []
  let renders = 0
  let creations = 0
  const highlighter = createCodeHighlighter({
    create: async () => {
      creations += 1
      const real = await shikiSource.create()
      const codeToHtml: HighlighterCore['codeToHtml'] = (code, options) => {
        renders += 1
        return real.codeToHtml(code, options)
      }
      return Object.assign(Object.create(real) as HighlighterCore, { codeToHtml })
    },
    grammar: (name) => {
      asked.push(name)
      return shikiSource.grammar(name)
    },
  })
  return { highlighter, asked, renders: () => renders, creations: () => creations }
}

async function loaded(highlighter: CodeHighlighter, code: string, language: string): Promise<string> {
  let html: string | null = null
  await vi.waitFor(
    () => {
      html = highlighter.highlight(code, language)
      if (html === null) throw new Error(`${language} not loaded yet`)
    },
    { timeout: 20_000, interval: 5 },
  )
  return html ?? ''
}

describe('the code highlighter', () => {
  it('leaves a block plain when the frame has no time left and asks once for a retry at the next frame', async () => {
    let allowed = true
    const retries: (() => void)[] = []
    const highlighter = createCodeHighlighter(shikiSource, {
      budgetLeft: () => allowed,
      later: (retry) => retries.push(retry),
    })
    await loaded(highlighter, 'const a = 1', 'ts')
    const before = highlighter.changes.value
    allowed = false
    expect(highlighter.highlight('const b = 2', 'ts')).toBeNull()
    expect(highlighter.highlight('const c = 3', 'ts')).toBeNull()
    // Already highlighted code costs nothing and is still given.
    expect(highlighter.highlight('const a = 1', 'ts')).not.toBeNull()
    expect(retries).toHaveLength(1)
    retries[0]?.()
    expect(highlighter.changes.value).toBe(before + 1)
    allowed = true
    expect(highlighter.highlight('const b = 2', 'ts')).toContain('const')
  })

  it('waits for a file preview language and highlights a text of any length once', async () => {
    const { highlighter, asked } = counted()
    const long = `const a = 1\n${'// x\n'.repeat(MAX_HIGHLIGHTED_LENGTH / 5)}`
    expect(long.length).toBeGreaterThan(MAX_HIGHLIGHTED_LENGTH)
    const [first, second] = await Promise.all([
      highlighter.highlightWhenLoaded(long, 'ts'),
      highlighter.highlightWhenLoaded('let b = 2', 'TS'),
    ])
    expect(first).toContain('<pre class="shiki github-dark-default"')
    expect(second).toMatch(/<span style="color:#[0-9A-F]{6}">let<\/span>/i)
    expect(await highlighter.highlightWhenLoaded('x', 'no-such-language')).toBeNull()
    expect(asked).toEqual(['ts', 'no-such-language'])
  })

  it('is plain until the language loads, then highlights in the theme and bumps the counter once', async () => {
    const { highlighter, asked, creations } = counted()
    expect(highlighter.highlight('const a = 1', 'TypeScript')).toBeNull()
    expect(highlighter.highlight('let b = 2', 'typescript')).toBeNull()
    const html = await loaded(highlighter, 'const a = 1', 'TYPESCRIPT')
    expect(html).toContain('<pre class="shiki github-dark-default"')
    expect(html).toMatch(/<span style="color:#[0-9A-F]{6}">const<\/span>/i)
    expect(highlighter.changes.value).toBe(1)
    expect(asked).toEqual(['typescript'])
    expect(creations()).toBe(1)
  })

  it('loads an alias under its own name and a second language with the same highlighter', async () => {
    const { highlighter, asked, creations } = counted()
    expect(await loaded(highlighter, 'x = 1', 'py')).toContain('shiki')
    expect(await loaded(highlighter, 'echo hi', 'bash')).toContain('shiki')
    expect(asked).toEqual(['py', 'bash'])
    expect(highlighter.changes.value).toBe(2)
    expect(creations()).toBe(1)
  })

  it('leaves unknown names plain forever without asking for them again', async () => {
    const { highlighter, asked } = counted()
    expect(highlighter.highlight('x', 'no-such-language')).toBeNull()
    await loaded(highlighter, 'x', 'json')
    expect(highlighter.highlight('x', 'No-Such-Language')).toBeNull()
    expect(highlighter.highlight('y', 'no-such-language')).toBeNull()
    expect(asked).toEqual(['no-such-language', 'json'])
    expect(highlighter.changes.value).toBe(1)
  })

  it('never highlights code over the limit', async () => {
    const { highlighter, renders } = counted()
    await loaded(highlighter, '1', 'json')
    const before = renders()
    expect(highlighter.highlight('1'.repeat(MAX_HIGHLIGHTED_LENGTH + 1), 'json')).toBeNull()
    expect(highlighter.highlight('1'.repeat(MAX_HIGHLIGHTED_LENGTH), 'json')).not.toBeNull()
    expect(renders() - before).toBe(1)
  })

  it('keeps the newest results: the one past the limit evicts the oldest even when just used', async () => {
    const { highlighter, renders } = counted()
    await loaded(highlighter, '0', 'json')
    const first = renders()
    expect(first).toBe(1)
    for (let i = 1; i < HIGHLIGHT_CACHE_LIMIT; i++) highlighter.highlight(String(i), 'json')
    expect(renders()).toBe(HIGHLIGHT_CACHE_LIMIT)
    // A hit: no rendering, and no refreshed age.
    highlighter.highlight('0', 'json')
    expect(renders()).toBe(HIGHLIGHT_CACHE_LIMIT)
    highlighter.highlight(String(HIGHLIGHT_CACHE_LIMIT), 'json')
    expect(renders()).toBe(HIGHLIGHT_CACHE_LIMIT + 1)
    // The second entry is still there; the first was evicted.
    highlighter.highlight('1', 'json')
    expect(renders()).toBe(HIGHLIGHT_CACHE_LIMIT + 1)
    highlighter.highlight('0', 'json')
    expect(renders()).toBe(HIGHLIGHT_CACHE_LIMIT + 2)
  })
})
