// The faces model output is shown in (bold headings, italics, inline and
// block code, table heads), laid out once while the page is idle. WebKit
// looks a face up and loads it the first time text is laid out in it, and
// without a graphics card that made the frame showing an answer's first
// heading, emphasis and code 20-30 ms longer than the frames after it.
//
// Threading: the page's one thread.

import { renderMarkdown } from './markdown'

// One of each styled element the renderer writes for model output.
const SAMPLE = [
  '# Heading 1',
  '## Heading 2',
  '### Heading 3',
  'Text with *emphasis*, **strong**, ***both***, `code` and a [link](https://example.com).',
  '- A list item',
  '> A quote',
  '| Head |\n| --- |\n| Cell |',
  '```\nconst code = () => [0, 1]\n```',
].join('\n\n')

let warmed = false

/**
 * Lays out a hidden sample of rendered Markdown in `doc` and takes it away
 * again in the same task, so nothing of it is ever painted. Once per page.
 */
export function warmMarkdownFonts(doc: Document = document): void {
  if (warmed) return
  warmed = true
  const sample = doc.createElement('div')
  sample.className = 'markdown'
  sample.setAttribute('aria-hidden', 'true')
  sample.style.cssText = 'position:absolute;top:0;left:0;width:40rem;visibility:hidden;pointer-events:none'
  // No highlighter: the fence stays plain, in the same face as highlighted code.
  sample.innerHTML = renderMarkdown(SAMPLE, null)
  doc.body.append(sample)
  // Reading a size lays the sample out now, which loads its faces.
  void sample.offsetHeight
  sample.remove()
}

/** Warms the faces once the page has nothing else to do. */
export function warmMarkdownFontsWhenIdle(): void {
  if (warmed) return
  if (typeof requestIdleCallback === 'function') {
    requestIdleCallback(() => warmMarkdownFonts(), { timeout: 2000 })
  } else {
    setTimeout(() => warmMarkdownFonts(), 500)
  }
}

/** Lets a test warm again. */
export function resetMarkdownFontsForTest(): void {
  warmed = false
}
