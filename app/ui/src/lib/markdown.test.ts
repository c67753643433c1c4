// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest'
import { highlightCode } from './highlighter'
import { installConformingNodeIterator } from '../testdata/nodeIterator'
import { MarkdownBlocks, renderMarkdown, WHOLE_TEXT_LIMIT, type Highlight } from './markdown'

installConformingNodeIterator()

const parse = (html: string) => {
  const root = document.createElement('div')
  root.innerHTML = html
  return root
}

/** Highlights the language "known" only, recording every request. */
function fakeHighlighter() {
  const asked: Array<[string, string]> = []
  const highlight: Highlight = (code, language) => {
    asked.push([language, code])
    return language === 'known' ? `<pre class="lit"><code>${code.toUpperCase()}</code></pre>` : null
  }
  return { highlight, asked }
}

describe('renderMarkdown: the dialect', () => {
  it('keeps a single line feed inside a paragraph as a soft break', () => {
    expect(renderMarkdown('one\ntwo', null)).toBe('<p>one\ntwo</p>\n')
  })

  it('renders tables, strikethrough, task lists and bare links', () => {
    const root = parse(
      renderMarkdown('| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~\n\n- [x] done\n- [ ] open\n\nsee https://example.com/x', null),
    )
    expect([...root.querySelectorAll('th')].map((cell) => cell.textContent)).toEqual(['a', 'b'])
    expect(root.querySelector('s')?.textContent).toBe('gone')
    const boxes = [...root.querySelectorAll('input[type="checkbox"]')] as HTMLInputElement[]
    expect(boxes.map((box) => [box.checked, box.disabled])).toEqual([
      [true, true],
      [false, true],
    ])
    const link = root.querySelector('a')
    expect(link?.getAttribute('href')).toBe('https://example.com/x')
    expect(link?.getAttribute('target')).toBe('_blank')
    expect(link?.getAttribute('rel')).toBe('noopener noreferrer')
  })

  it('passes harmless raw HTML through', () => {
    expect(parse(renderMarkdown('<details><summary>More</summary>\n\nbody\n\n</details>', null)).querySelector('summary')?.textContent).toBe('More')
  })

  it('highlights a fence by the first word of its info string, else shows it plain', () => {
    const { highlight, asked } = fakeHighlighter()
    const html = renderMarkdown('```known extra words\nabc\n```\n\n```other\n<b>x</b>\n```\n\n```\nplain\n```', highlight)
    const root = parse(html)
    const blocks = [...root.querySelectorAll('pre')]
    expect(blocks[0]?.className).toBe('lit')
    expect(blocks[0]?.textContent).toBe('ABC')
    expect(blocks[1]?.querySelector('code')?.className).toBe('language-other')
    expect(blocks[1]?.textContent).toBe('<b>x</b>\n')
    expect(blocks[2]?.textContent).toBe('plain\n')
    expect(asked).toEqual([
      ['known', 'abc'],
      ['other', '<b>x</b>'],
    ])
  })
})

describe('renderMarkdown with the page highlighter', () => {
  it('keeps the highlighted colours through the sanitiser', async () => {
    const text = '```ts twoslash\nconst a = 1\n```'
    expect(renderMarkdown(text)).toBe('<pre><code class="language-ts">const a = 1\n</code></pre>\n')
    // Asked once, the code's HTML arrives later; until then it stays plain.
    await vi.waitFor(() => expect(highlightCode('const a = 1', 'ts')).not.toBeNull(), { timeout: 20_000 })
    const code = parse(renderMarkdown(text)).querySelector('pre.shiki code')
    expect(code?.textContent).toBe('const a = 1')
    expect(code?.querySelector('span[style*="color:"]')).not.toBeNull()
  })
})

describe('renderMarkdown: sanitising', () => {
  const corpus = [
    '<script>alert(1)</script>',
    'text <script src="https://evil.example/x.js"></script>',
    '<img src=x onerror="alert(1)">',
    '<a href="javascript:alert(1)">js</a>',
    '<a href="JaVaScRiPt:alert(1)">js mixed case</a>',
    '<a href="  javascript:alert(1)">js spaces</a>',
    '<a href="data:text/html,<script>alert(1)</script>">data</a>',
    '[md js](javascript:alert(1)) and [md data](data:text/html;base64,PHNjcmlwdD4=)',
    '<a href="https://example.com" onclick="alert(1)" onmouseover="alert(2)">ok</a>',
    '<svg><script>alert(1)</script><circle onload="alert(1)"/></svg>',
    '<svg onload="alert(1)"><a xlink:href="javascript:alert(1)"><text>x</text></a></svg>',
    '<iframe srcdoc="<script>alert(1)</script>"></iframe>',
    '<div onmouseover="alert(1)"><b>unclosed <i>tags <a href="https://example.org">link',
    '<img src="x" onerror=alert(1)//',
    '<<script>script>alert(1)<</script>/script>',
    '<style>body{display:none}</style><base href="https://evil.example/"><meta http-equiv="refresh" content="0;url=https://evil.example">',
    '<form action="https://evil.example"><input name="x"><button formaction="javascript:alert(1)">go</button></form>',
    '<object data="x.swf"></object><embed src="x.swf">',
    '<p style="x" onpointerdown="alert(1)">a</p><body onload="alert(1)">',
    '[ok](https://example.com/a) <https://example.com/b> www.example.com',
  ]
  const html = corpus.map((text) => renderMarkdown(text, null)).join('')
  const root = parse(html)
  const elements = [...root.querySelectorAll('*')]

  it('leaves no script, frame, base, meta or object', () => {
    expect(root.querySelectorAll('script, iframe, base, meta, object, embed').length).toBe(0)
    expect(html).not.toMatch(/<script/i)
  })

  // A style sheet from the model would restyle the whole window (the
  // permission buttons among it); a form would navigate it when submitted.
  it('leaves no style sheet and no form', () => {
    expect(root.querySelectorAll('style, form').length).toBe(0)
    expect(root.querySelector('input')).not.toBeNull()
  })

  it('leaves no event handler attribute', () => {
    const handlers = elements.flatMap((element) =>
      [...element.attributes].filter((attribute) => attribute.name.toLowerCase().startsWith('on')).map((a) => a.name),
    )
    expect(handlers).toEqual([])
  })

  it('leaves no javascript: or data: address', () => {
    const addresses = elements.flatMap((element) =>
      ['href', 'xlink:href', 'src', 'action', 'formaction'].flatMap((name) => element.getAttribute(name) ?? []),
    )
    expect(addresses.length).toBeGreaterThan(0)
    for (const address of addresses) expect(address.trim()).not.toMatch(/^(javascript|data):/i)
  })

  it('marks every link of the corpus to open outside', () => {
    const links = [...root.querySelectorAll('a')]
    expect(links.map((link) => link.getAttribute('href')).filter((href) => href !== null)).toEqual(
      expect.arrayContaining(['https://example.com', 'https://example.org', 'https://example.com/a', 'https://example.com/b', 'http://www.example.com']),
    )
    for (const link of links) {
      expect(link.getAttribute('target')).toBe('_blank')
      expect(link.getAttribute('rel')).toBe('noopener noreferrer')
    }
  })
})

describe('MarkdownBlocks', () => {
  const unlimited = () => true
  const answer = [
    '# Plan\n\nFirst a paragraph\nwith a soft break and a [ref link][docs].\n\n',
    '1. one\n2. two\n\n   still two\n3. three\n\n',
    '```known\nconst a = 1\n\nconst b = 2\n```\n\n',
    'Setext heading\n---\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n',
    '> quoted\nlazy line\n\n    indented code\n\n<div>\nraw\n</div>\n\n',
    '[docs]: https://example.com/docs\n\nDone.',
  ].join('')

  it('gives what the whole text gives, at every step of a streamed answer', () => {
    const { highlight } = fakeHighlighter()
    const blocks = new MarkdownBlocks(highlight, unlimited)
    for (let end = 1; end <= answer.length; end += 7) {
      const text = answer.slice(0, end)
      const streamed = blocks.render(text, { highlight: true, openEnd: false })
      expect(streamed.map((block) => block.html).join(''), `after ${end} characters`).toBe(
        renderMarkdown(text, highlight),
      )
    }
  })

  it('gives what the whole text gives while it streams, the last block plain', () => {
    const blocks = new MarkdownBlocks(() => null, unlimited)
    for (let end = 1; end <= answer.length; end += 5) {
      const text = answer.slice(0, end)
      const streamed = blocks.render(text, { highlight: true, openEnd: true })
      expect(streamed.map((block) => block.html).join(''), `after ${end} characters`).toBe(renderMarkdown(text, null))
    }
  })

  it('renders again only what changed while text is appended', () => {
    const { highlight, asked } = fakeHighlighter()
    const blocks = new MarkdownBlocks(highlight, unlimited)
    const first = blocks.render('para one\n\n```known\nx\n```\n\npara', { highlight: true, openEnd: true })
    expect(asked).toEqual([['known', 'x']])
    const second = blocks.render('para one\n\n```known\nx\n```\n\npara two', { highlight: true, openEnd: true })
    expect(asked.length).toBe(1)
    expect(second[0]).toBe(first[0])
    expect(second[1]).toBe(first[1])
    expect(second[2]?.html).toBe('<p>para two</p>\n')
  })

  it('shows the fence still being written plain, and highlights it once it is done', () => {
    const { highlight, asked } = fakeHighlighter()
    const blocks = new MarkdownBlocks(highlight, unlimited)
    const writing = blocks.render('```known\nabc', { highlight: true, openEnd: true })
    expect(asked).toEqual([])
    expect(writing[0]?.html).toContain('language-known')
    const done = blocks.render('```known\nabc', { highlight: true, openEnd: false })
    expect(done[0]?.html).toBe('<pre class="lit"><code>ABC</code></pre>\n')
  })

  it('stops at the budget, shows the blocks done so far, and goes on at the next frame', () => {
    let allowance = 2
    const blocks = new MarkdownBlocks(() => null, () => allowance-- > 0)
    const text = 'one\n\ntwo <b>x</b>\n\nthree\n\nfour\n\nfive'
    const streaming = { highlight: false, openEnd: true }
    const first = blocks.render(text, streaming).map((block) => block.html)
    // The first block always renders, then two more fit the budget.
    expect(first).toEqual(['<p>one</p>\n', '<p>two <b>x</b></p>\n', '<p>three</p>\n'])
    allowance = 0
    expect(blocks.render(text, streaming).map((block) => block.html)).toEqual([...first, '<p>four</p>\n'])
    allowance = 10
    const done = blocks.render(text, streaming)
    expect(done.map((block) => block.html).join('')).toBe(renderMarkdown(text, null))
    // Complete and unchanged: the same blocks, no work.
    expect(blocks.render(text, streaming)).toBe(done)
  })

  it('splits a long text a part per frame, and ends with what the whole text gives', () => {
    const { highlight } = fakeHighlighter()
    // Without its reference definition, which needs the whole text at once;
    // longer than a finished text rendered in one pass.
    const part = answer.replace('[docs]: https://example.com/docs\n\n', '')
    const text = part.repeat(Math.ceil(WHOLE_TEXT_LIMIT / part.length) + 1)
    for (const openEnd of [false, true]) {
      // While the text is open, its last block is plain: compare plain throughout.
      const used: Highlight = openEnd ? () => null : highlight
      const blocks = new MarkdownBlocks(used, unlimited, 1000)
      const shown: string[] = []
      for (let frame = 0; frame < 100; frame += 1) {
        const html = blocks.render(text, { highlight: true, openEnd })
          .map((block) => block.html)
          .join('')
        if (html === shown.at(-1)) break
        shown.push(html)
      }
      expect(shown.length, `frames until done, openEnd ${openEnd}`).toBeGreaterThan(5)
      // Each frame shows more of the same text.
      expect(shown[0]?.length).toBeLessThan(shown.at(-1)?.length ?? 0)
      expect(shown.at(-1)).toBe(renderMarkdown(text, used))

      // A text that replaces it is split from its start, a part per frame too.
      const other = `Another start.\n\n${text}`
      const first = blocks.render(other, { highlight: true, openEnd }).map((block) => block.html).join('')
      expect(first.length).toBeLessThan(renderMarkdown(other, used).length / 2)
    }
  })

  it('splits a text with a reference definition whole, so every link finds it', () => {
    const blocks = new MarkdownBlocks(() => null, unlimited, 40)
    const html = blocks.render(answer, { highlight: false, openEnd: true }).map((block) => block.html)
    expect(html.join('')).toBe(renderMarkdown(answer, null))
    expect(html.join('')).toContain('href="https://example.com/docs"')
  })

  it('asks for no highlighting until allowed, then only for the fences left plain', () => {
    const { highlight, asked } = fakeHighlighter()
    const blocks = new MarkdownBlocks(highlight, unlimited)
    const text = 'a\n\n```known\nq\n```\n\n```other\nr\n```'
    blocks.render(text, { highlight: false, openEnd: false })
    expect(asked).toEqual([])
    blocks.render(text, { highlight: true, openEnd: false })
    blocks.render(text, { highlight: true, openEnd: false })
    expect(asked).toEqual([
      ['known', 'q'],
      ['other', 'r'],
    ])
  })
})
