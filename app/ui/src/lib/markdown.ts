// Model output as HTML: GitHub-flavoured Markdown (tables, strikethrough,
// task lists, bare links; a single line feed inside a paragraph stays a
// space), raw HTML handed to the sanitiser rather than escaped, and the result
// sanitised with DOMPurify's default rules, less two tags: a style sheet in a
// model's answer would restyle the whole window (the permission prompt among
// it), and a form would navigate it when submitted. Every link is marked to open
// outside the app; the view that shows the HTML also stops a plain click from
// navigating the window.
//
// Fenced code goes through the code highlighter when its info string's first
// word names a language it returns HTML for, else it is a plain code block.
//
// `MarkdownBlocks` renders a growing text block by block and keeps each
// top-level block's HTML, so a streamed answer costs one block per update
// instead of the whole text.
//
// Needs a DOM window (the sanitiser parses HTML); the page's thread only.

import DOMPurify, { type DOMPurify as Purifier } from 'dompurify'
import taskLists from '@hedgedoc/markdown-it-task-lists'
import MarkdownIt from 'markdown-it'
import type Token from 'markdown-it/lib/token.mjs'
import { budgetLeft, frameResumes, resumeNextFrame } from './frameBudget'
import { highlightChanges, highlightCode } from './highlighter'

/** Highlights code in a language, or null to show it plain. */
export type Highlight = (code: string, language: string) => string | null

// The highlighting of the render in progress; markdown-it's option reads it.
let activeHighlight: Highlight | null = null
// Set when a fence named a language but was rendered plain.
let fenceLeftPlain = false

const markdown = new MarkdownIt({
  html: true,
  linkify: true,
  breaks: false,
  highlight: (code, language) => {
    if (language === '') return ''
    // A fence's code ends with a line feed, which the highlighter would show as an empty last line.
    const html = activeHighlight?.(code.endsWith('\n') ? code.slice(0, -1) : code, language) ?? null
    if (html === null) {
      fenceLeftPlain = true
      return ''
    }
    return html
  },
}).use(taskLists, { enabled: false, label: false, lineNumber: false })

let purifier: Purifier | null = null

function sanitiser(): Purifier {
  if (purifier !== null) return purifier
  const created = DOMPurify(window)
  created.setConfig({ FORBID_TAGS: ['style', 'form'] })
  created.addHook('afterSanitizeAttributes', (node) => {
    // HTML's A, and SVG's a.
    if (node.nodeName.toUpperCase() !== 'A') return
    node.setAttribute('target', '_blank')
    node.setAttribute('rel', 'noopener noreferrer')
  })
  purifier = created
  return created
}

export function sanitizeHtml(html: string): string {
  return sanitiser().sanitize(html)
}

type References = Record<string, unknown>


interface Rendered {
  html: string
  /** A fence named a language and was shown plain. */
  leftPlain: boolean
}

function renderWith(text: string, highlight: Highlight | null, references?: References): Rendered {
  activeHighlight = highlight
  fenceLeftPlain = false
  try {
    const env = references === undefined ? {} : { references: { ...references } }
    const html = sanitizeHtml(markdown.render(text, env))
    return { html, leftPlain: fenceLeftPlain }
  } finally {
    activeHighlight = null
  }
}

/** The sanitised HTML of a Markdown text, code highlighted where the highlighter is ready. */
export function renderMarkdown(text: string, highlight: Highlight | null = highlightCode): string {
  return renderWith(text, highlight).html
}

// ---- block by block ------------------------------------------------------------------

/** One top-level block of the source: a paragraph, a list, a fence, a table ... */
interface SourceBlock {
  /** Offset of the block's first character in the normalised text. */
  start: number
  source: string
}

/** Finished texts up to this length render in one pass; longer ones block by block. */
export const WHOLE_TEXT_LIMIT = 8000

/**
 * How much new text one render splits into blocks. A long answer can arrive
 * all at once; splitting all of it would hold one frame for tens of
 * milliseconds, while only a screenful of blocks is rendered per frame.
 */
export const SPLIT_LIMIT = 8000

// A link reference definition anywhere means blocks must be rendered knowing
// every definition of the text.
const REFERENCE_DEFINITION = /^ {0,3}\[[^\]\n]+\]:/m

function normalise(text: string): string {
  return text.replace(/\r\n?/g, '\n').replace(/\0/g, '\uFFFD')
}

/** Where a split that should stop near `at` ends: after the line holding `at`, or at the text's end. */
function splitEnd(text: string, at: number): number {
  if (at >= text.length) return text.length
  const lineEnd = text.indexOf('\n', at)
  return lineEnd === -1 ? text.length : lineEnd + 1
}

/** The top-level blocks of `text` (blank lines between them dropped), offsets from `base`. */
function splitBlocks(text: string, base: number, env: { references?: References }): SourceBlock[] {
  const tokens: Token[] = []
  markdown.block.parse(text, markdown, env, tokens)
  const lineStarts = [0]
  for (let at = text.indexOf('\n'); at !== -1; at = text.indexOf('\n', at + 1)) lineStarts.push(at + 1)
  const blocks: SourceBlock[] = []
  for (const token of tokens) {
    if (token.level !== 0 || token.nesting === -1 || token.map === null) continue
    const [first, end] = token.map
    const from = lineStarts[first] ?? text.length
    // With the line feed that ends its last line: a fence open to the end keeps it.
    const to = lineStarts[end] ?? text.length
    blocks.push({ start: base + from, source: text.slice(from, to) })
  }
  return blocks
}

export interface RenderedBlock {
  readonly html: string
}

interface CachedBlock extends Rendered {
  source: string
  /** Whether highlighting was allowed for it, and the highlighter's state then. */
  highlighted: boolean
  version: number
}

export interface BlockRenderOptions {
  /** Ask the highlighter for fences (false: every fence plain). */
  highlight: boolean
  /** The text is still being written: its last block is shown plain, not highlighted on every update. */
  openEnd: boolean
}

/**
 * Renders one view's text, block by block once it grows. Appending to the
 * text re-splits only from the second-to-last block on, and a call splits at
 * most `splitLimit` characters of new text; a block whose source
 * is unchanged keeps its HTML unless it showed a fence plain and highlighting
 * has since become possible. A text first seen finished is one block. Joined,
 * the blocks' HTML is what `renderMarkdown` gives for the whole text.
 */
export class MarkdownBlocks {
  private text = ''
  private blocks: SourceBlock[] = []
  private cache: CachedBlock[] = []
  // The text's link reference definitions, which every block must know.
  private referenceKey = ''
  private referenceTable: References | undefined = undefined

  private options: BlockRenderOptions | null = null
  // Whether every block of the text is rendered (false: some wait for a frame).
  private complete = true
  private whole = false

  constructor(
    private readonly highlight: Highlight = highlightCode,
    // Whether this task may render one more block; past it, blocks wait for the next frame.
    private readonly budget: () => boolean = budgetLeft,
    // How much new text one call splits into blocks; the rest waits for the next frame.
    private readonly splitLimit: number = SPLIT_LIMIT,
  ) {}

  render(input: string, options: BlockRenderOptions): RenderedBlock[] {
    const text = normalise(input)
    const sameOptions =
      this.options !== null &&
      this.options.highlight === options.highlight &&
      this.options.openEnd === options.openEnd
    // Unchanged, and nothing waits for the highlighter: no work, and no
    // dependency on the highlighter's change counter either.
    const waiting = (block: CachedBlock) => block.leftPlain && block.highlighted
    if (text === this.text && sameOptions && this.complete && !this.cache.some(waiting)) {
      return this.cache
    }
    this.options = { ...options }
    if (this.whole && text !== this.text) {
      // The text grows after all: from now on block by block.
      this.whole = false
      this.reset()
    }
    if (this.blocks.length === 0 && !options.openEnd && text.length <= WHOLE_TEXT_LIMIT) {
      // A short finished text (a stored answer) is rendered whole, in one
      // pass through the sanitiser; block by block pays off while it grows,
      // and for a long text, whose blocks then share the frames.
      this.whole = true
      this.text = text
      this.blocks = [{ start: 0, source: text }]
    } else if (text !== this.text || this.blocks.length === 0) {
      this.split(text)
    }
    // Read only when a fence waits, so views with none do not render again when a language loads.
    const version = () => highlightChanges.value
    const previous = this.cache
    const blocks = this.blocks
    // Text not split yet: the last block split so far may still grow, like a streamed one.
    const splitLeft = this.text.length < text.length
    const openTail = options.openEnd || splitLeft
    let renderedOne = false
    let deferred = splitLeft
    const next: CachedBlock[] = []
    for (const [index, block] of blocks.entries()) {
      const highlighted = options.highlight && !(openTail && index === blocks.length - 1)
      const cached = previous[index]
      const sameSource = cached !== undefined && cached.source === block.source
      if (
        sameSource &&
        (!cached.leftPlain ||
          (cached.highlighted === highlighted && (!highlighted || cached.version === version())))
      ) {
        next.push(cached)
        continue
      }
      // Past the task's budget a block waits for the next frame: an earlier
      // rendering of it stays meanwhile; without one, the text shown ends
      // before it. The first block of a call always renders, so every frame
      // makes progress.
      if (renderedOne && !this.budget()) {
        deferred = true
        if (!sameSource) break
        next.push(cached)
        continue
      }
      renderedOne = true
      const rendered = renderWith(block.source, highlighted ? this.highlight : null, this.referenceTable)
      const waits = rendered.leftPlain && highlighted
      next.push({ ...rendered, source: block.source, highlighted, version: waits ? version() : 0 })
    }
    this.cache = next
    this.complete = next.length === blocks.length && !splitLeft
    if (deferred) {
      // Read so the view renders again when the next frame comes.
      void frameResumes.value
      resumeNextFrame()
    }
    // A block not rendered again is the same object as before.
    return this.cache
  }

  private reset(): void {
    this.text = ''
    this.blocks = []
    this.cache = []
    this.referenceKey = ''
    this.referenceTable = undefined
  }

  // Splits the text into blocks, at most `splitLimit` characters further than
  // before; `this.text` is the part split so far.
  private split(text: string): void {
    const env: { references?: References } = {}
    let splitTo = text.length
    if (REFERENCE_DEFINITION.test(text) || this.referenceKey !== '') {
      // Every block must know every definition: the whole text at once.
      this.blocks = splitBlocks(text, 0, env)
    } else {
      // Text appended: only the last two blocks can have changed. Other text
      // is split from its start.
      const appended = text.startsWith(this.text)
      const from = appended ? (this.blocks.at(-2)?.start ?? 0) : 0
      const kept = appended ? this.blocks.filter((block) => block.start < from) : []
      splitTo = splitEnd(text, (appended ? this.text.length : 0) + this.splitLimit)
      this.blocks = [...kept, ...splitBlocks(text.slice(from, splitTo), from, env)]
    }
    const references = env.references ?? {}
    const referenceKey = Object.keys(references).length === 0 ? '' : JSON.stringify(references)
    if (referenceKey !== this.referenceKey) this.cache = []
    this.referenceKey = referenceKey
    this.referenceTable = referenceKey === '' ? undefined : references
    this.text = text.slice(0, splitTo)
  }
}
