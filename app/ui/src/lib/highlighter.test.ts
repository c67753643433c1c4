// The page's highlighter talking to the real highlighting service over a real
// message channel, as it talks to the worker in the window; the service's
// grammars and renders are counted on the way through.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick, ref, type Ref } from 'vue'
import {
  createCodeHighlighter,
  HIGHLIGHT_CACHE_LIMIT,
  MAX_HIGHLIGHTED_LENGTH,
  remoteHighlightService,
  type CodeHighlighter,
  type HighlightChannel,
} from './highlighter'
import { createHighlightService, serveHighlighting, shikiSource } from './highlightService'

const channels: MessageChannel[] = []
afterEach(() => {
  for (const channel of channels.splice(0)) {
    channel.port1.close()
    channel.port2.close()
  }
})

function served(held: Ref<boolean> = ref(false)) {
  const asked: string[] = []
  let renders = 0
  const service = createHighlightService({
    create: shikiSource.create,
    grammar: (name) => {
      asked.push(name)
      return shikiSource.grammar(name)
    },
  })
  const channel = new MessageChannel()
  channels.push(channel)
  serveHighlighting(channel.port2, {
    load: service.load,
    render: (code, language) => {
      renders += 1
      return service.render(code, language)
    },
  })
  const bumps: (() => void)[] = []
  const highlighter = createCodeHighlighter(
    remoteHighlightService(channel.port1 as unknown as HighlightChannel),
    (bump) => bumps.push(bump),
    held,
  )
  // Runs the bumps asked for so far, as the next frame would.
  const frame = () => {
    for (const bump of bumps.splice(0)) bump()
  }
  return { highlighter, asked, renders: () => renders, bumps, frame }
}

/** Asks until the answer is there, running a frame between asks. */
async function answered(highlighter: CodeHighlighter, frame: () => void, code: string, language: string) {
  let html: string | null = null
  await vi.waitFor(
    () => {
      frame()
      html = highlighter.highlight(code, language)
      if (html === null) throw new Error(`${language} not highlighted yet`)
    },
    { timeout: 20_000, interval: 5 },
  )
  return html ?? ''
}

describe('the code highlighter', () => {
  it('is plain until the language loads and the code is answered, then highlights in the theme', async () => {
    const { highlighter, asked, frame, bumps } = served()
    expect(highlighter.highlight('const a = 1', 'TypeScript')).toBeNull()
    expect(highlighter.highlight('let b = 2', 'typescript')).toBeNull()
    const html = await answered(highlighter, frame, 'const a = 1', 'TYPESCRIPT')
    expect(html).toContain('<pre class="shiki github-dark-default"')
    expect(html).toMatch(/<span style="color:#[0-9A-F]{6}">const<\/span>/i)
    expect(asked).toEqual(['typescript'])
    // Each answer asked for one bump; none is left waiting once answered.
    expect(await answered(highlighter, frame, 'let b = 2', 'typescript')).toContain('<pre class="shiki')
    expect(bumps).toHaveLength(0)
  })

  it('while held sends no new code but keeps what it has, and asks the blocks again once let go', async () => {
    const held = ref(false)
    const { highlighter, frame, bumps, renders } = served(held)
    const first = await answered(highlighter, frame, 'const a = 1', 'typescript')
    const sent = renders()

    held.value = true
    expect(highlighter.highlight('const a = 1', 'typescript')).toBe(first)
    expect(highlighter.highlight('let b = 2', 'typescript')).toBeNull()
    await new Promise((resolve) => setTimeout(resolve, 50))
    frame()
    expect(highlighter.highlight('let b = 2', 'typescript')).toBeNull()
    expect(renders()).toBe(sent)
    expect(bumps).toHaveLength(0)

    const before = highlighter.changes.value
    held.value = false
    await nextTick()
    expect(bumps).toHaveLength(1)
    frame()
    expect(highlighter.changes.value).toBe(before + 1)
    expect(await answered(highlighter, frame, 'let b = 2', 'typescript')).toContain('<pre class="shiki')
    expect(renders()).toBe(sent + 1)
  })

  it('bumps the counter once per frame however many answers arrived', async () => {
    const { highlighter, frame, bumps } = served()
    await answered(highlighter, frame, '1', 'json')
    const before = highlighter.changes.value
    for (const code of ['2', '3', '4', '5']) expect(highlighter.highlight(code, 'json')).toBeNull()
    await vi.waitFor(() => expect(bumps).toHaveLength(1))
    // Answers still arriving before the frame ask for no second bump.
    await new Promise((resolve) => setTimeout(resolve, 50))
    expect(bumps).toHaveLength(1)
    frame()
    expect(highlighter.changes.value).toBe(before + 1)
    for (const code of ['2', '3', '4', '5']) expect(highlighter.highlight(code, 'json')).toContain('shiki')
  })

  it('sends code once while its answer is on the way', async () => {
    const { highlighter, frame, renders } = served()
    await answered(highlighter, frame, '1', 'json')
    const before = renders()
    for (let i = 0; i < 5; i++) expect(highlighter.highlight('[2]', 'json')).toBeNull()
    await answered(highlighter, frame, '[2]', 'json')
    expect(renders() - before).toBe(1)
  })

  it('waits for a file preview language and highlights a text of any length', async () => {
    const { highlighter, asked } = served()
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

  it('loads an alias under its own name and a second language with the same highlighter', async () => {
    const { highlighter, asked, frame } = served()
    expect(await answered(highlighter, frame, 'x = 1', 'py')).toContain('shiki')
    expect(await answered(highlighter, frame, 'echo hi', 'bash')).toContain('shiki')
    expect(asked).toEqual(['py', 'bash'])
  })

  it('leaves unknown names plain forever without asking for them again', async () => {
    const { highlighter, asked, frame } = served()
    expect(highlighter.highlight('x', 'no-such-language')).toBeNull()
    await answered(highlighter, frame, 'x', 'json')
    expect(highlighter.highlight('x', 'No-Such-Language')).toBeNull()
    expect(highlighter.highlight('y', 'no-such-language')).toBeNull()
    expect(asked).toEqual(['no-such-language', 'json'])
  })

  it('never highlights code over the limit', async () => {
    const { highlighter, frame, renders } = served()
    await answered(highlighter, frame, '1', 'json')
    const before = renders()
    expect(highlighter.highlight('1'.repeat(MAX_HIGHLIGHTED_LENGTH + 1), 'json')).toBeNull()
    await answered(highlighter, frame, '1'.repeat(MAX_HIGHLIGHTED_LENGTH), 'json')
    expect(highlighter.highlight('1'.repeat(MAX_HIGHLIGHTED_LENGTH + 1), 'json')).toBeNull()
    expect(renders() - before).toBe(1)
  })

  it('keeps the newest results: the one past the limit evicts the oldest even when just used', async () => {
    const { highlighter, frame, renders } = served()
    await answered(highlighter, frame, '0', 'json')
    expect(renders()).toBe(1)
    for (let i = 1; i < HIGHLIGHT_CACHE_LIMIT; i++) highlighter.highlight(String(i), 'json')
    await vi.waitFor(() => expect(renders()).toBe(HIGHLIGHT_CACHE_LIMIT))
    await answered(highlighter, frame, String(HIGHLIGHT_CACHE_LIMIT - 1), 'json')
    // A hit: no rendering, and no refreshed age.
    expect(highlighter.highlight('0', 'json')).not.toBeNull()
    await answered(highlighter, frame, String(HIGHLIGHT_CACHE_LIMIT), 'json')
    expect(renders()).toBe(HIGHLIGHT_CACHE_LIMIT + 1)
    // The second entry is still there; the first was evicted.
    expect(highlighter.highlight('1', 'json')).not.toBeNull()
    expect(highlighter.highlight('0', 'json')).toBeNull()
    await vi.waitFor(() => expect(renders()).toBe(HIGHLIGHT_CACHE_LIMIT + 2))
  })

  it('shows code plain for good once the worker fails, answering what was waiting', async () => {
    const worker = new EventTarget()
    const sent: unknown[] = []
    const channel = Object.assign(worker, { postMessage: (message: unknown) => void sent.push(message) })
    const highlighter = createCodeHighlighter(remoteHighlightService(channel as unknown as HighlightChannel))
    const preview = highlighter.highlightWhenLoaded('x', 'json')
    expect(highlighter.highlight('y', 'ts')).toBeNull()
    expect(sent).toEqual([
      { id: 1, op: 'load', language: 'json' },
      { id: 2, op: 'load', language: 'ts' },
    ])
    vi.spyOn(console, 'error').mockImplementation(() => {})
    worker.dispatchEvent(new Event('error'))
    expect(await preview).toBeNull()
    expect(await highlighter.highlightWhenLoaded('z', 'python')).toBeNull()
    expect(highlighter.highlight('y', 'ts')).toBeNull()
    expect(sent).toHaveLength(2)
  })
})
