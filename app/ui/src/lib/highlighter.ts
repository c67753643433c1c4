// Syntax highlighting of code in chat answers and file previews: one
// TextMate-grammar highlighter with one dark theme, built on first use with no
// languages; each language is loaded the first time a block asks for it.
//
// Highlighting never waits: a block in a language that is not loaded yet is
// shown plain, the load starts in the background, and when it succeeds the
// shared change counter goes up so that every view rendering code renders
// again. A name the highlighter does not know stays plain and is never asked
// for again. Uses the JavaScript regular-expression engine: the page's policy
// allows no WebAssembly.
//
// Threading: the page's one thread; loads complete on later tasks.

import { readonly, ref, type Ref } from 'vue'
import type { HighlighterCore, LanguageInput } from 'shiki/core'
import { bundledLanguages, type BundledLanguage } from 'shiki/langs'
import { budgetLeft } from './frameBudget'

export const HIGHLIGHT_THEME = 'github-dark-default'
/** Longer code is never highlighted: its grammar pass would hold up the page. */
export const MAX_HIGHLIGHTED_LENGTH = 30000
/** Highlighted results kept; the oldest goes first, however recently it was used. */
export const HIGHLIGHT_CACHE_LIMIT = 200

/** Where the highlighter and its grammars come from. */
export interface HighlighterSource {
  /** Builds the highlighter with the theme and no languages. */
  create(): Promise<HighlighterCore>
  /** The grammar of a lower-case language name or alias; undefined when none is known. */
  grammar(name: string): LanguageInput | undefined
}

export interface CodeHighlighter {
  /**
   * The highlighted HTML of `code` in `language`, or null when it is shown
   * plain: too long, an unknown language, or one still loading (a load is
   * started then). Never throws.
   */
  highlight(code: string, language: string): string | null
  /**
   * The highlighted HTML of a whole file's text in `language`, once the
   * language has loaded; null for a language the highlighter does not know.
   * No length limit and no caching: the caller decides what to show. Never
   * rejects.
   */
  highlightWhenLoaded(code: string, language: string): Promise<string | null>
  /** Goes up by one each time a language finishes loading. */
  readonly changes: Readonly<Ref<number>>
}

type LanguageState = 'loading' | 'ready' | 'unknown'

/** How highlighting shares the page's time with the rest of a frame's rendering. */
export interface HighlightPacing {
  /** Whether this task may still highlight (false: the block shows plain for now). */
  budgetLeft(): boolean
  /** Runs `retry` at the next frame, after a block was left plain for lack of time. */
  later(retry: () => void): void
}

const unpaced: HighlightPacing = { budgetLeft: () => true, later: () => {} }

export function createCodeHighlighter(source: HighlighterSource, pacing: HighlightPacing = unpaced): CodeHighlighter {
  const changes = ref(0)
  const languages = new Map<string, LanguageState>()
  // Insertion order is age order: a hit does not move an entry.
  const cache = new Map<string, string>()
  let highlighter: HighlighterCore | null = null
  let creating: Promise<HighlighterCore> | null = null
  const loads = new Map<string, Promise<void>>()
  let retryPending = false
  // A block left plain for lack of time is tried again at the next frame:
  // the counter tells the views to render their waiting blocks again.
  const retryLater = (): void => {
    if (retryPending) return
    retryPending = true
    pacing.later(() => {
      retryPending = false
      changes.value += 1
    })
  }

  const ensureHighlighter = (): Promise<HighlighterCore> => {
    creating ??= source.create().then((created) => (highlighter = created))
    return creating
  }

  const startLoad = (name: string, grammar: LanguageInput): void => {
    languages.set(name, 'loading')
    const load = ensureHighlighter()
      .then((loaded) => loaded.loadLanguage(grammar))
      .then(
        () => {
          languages.set(name, 'ready')
          changes.value += 1
        },
        (error: unknown) => {
          languages.set(name, 'unknown')
          console.error('Failed to load the highlighting of', name, error)
        },
      )
    loads.set(name, load)
  }

  const render = (loaded: HighlighterCore, code: string, name: string): string | null => {
    const key = `${name}\u0000${code}`
    const cached = cache.get(key)
    if (cached !== undefined) return cached
    let html: string
    try {
      html = loaded.codeToHtml(code, { lang: name, theme: HIGHLIGHT_THEME })
    } catch (error) {
      // A grammar the regular-expression engine cannot run: plain from now on.
      languages.set(name, 'unknown')
      console.error('Failed to highlight', name, error)
      return null
    }
    cache.set(key, html)
    if (cache.size > HIGHLIGHT_CACHE_LIMIT) {
      const oldest = cache.keys().next().value
      if (oldest !== undefined) cache.delete(oldest)
    }
    return html
  }

  const highlight = (code: string, language: string): string | null => {
    if (code.length > MAX_HIGHLIGHTED_LENGTH) return null
    const name = language.toLowerCase()
    const state = languages.get(name)
    if (state === 'ready' && highlighter !== null) {
      const cached = cache.get(`${name}\u0000${code}`)
      if (cached !== undefined) return cached
      if (!pacing.budgetLeft()) {
        retryLater()
        return null
      }
      return render(highlighter, code, name)
    }
    if (state !== undefined) return null
    const grammar = source.grammar(name)
    if (grammar === undefined) {
      languages.set(name, 'unknown')
      return null
    }
    startLoad(name, grammar)
    return null
  }

  const highlightWhenLoaded = async (code: string, language: string): Promise<string | null> => {
    const name = language.toLowerCase()
    if (!languages.has(name)) {
      const grammar = source.grammar(name)
      if (grammar === undefined) {
        languages.set(name, 'unknown')
        return null
      }
      startLoad(name, grammar)
    }
    await loads.get(name)
    if (languages.get(name) !== 'ready' || highlighter === null) return null
    try {
      return highlighter.codeToHtml(code, { lang: name, theme: HIGHLIGHT_THEME })
    } catch (error) {
      console.error('Failed to highlight', name, error)
      return null
    }
  }

  return { highlight, highlightWhenLoaded, changes: readonly(changes) }
}

async function createShikiHighlighter(): Promise<HighlighterCore> {
  const [{ createHighlighterCore }, { createJavaScriptRegexEngine }] = await Promise.all([
    import('shiki/core'),
    import('shiki/engine/javascript'),
  ])
  return createHighlighterCore({
    themes: [import('shiki/themes/github-dark-default.mjs')],
    langs: [],
    engine: createJavaScriptRegexEngine(),
  })
}

/** Shiki's bundled grammars, each imported on demand; the names include their aliases. */
export const shikiSource: HighlighterSource = {
  create: createShikiHighlighter,
  grammar: (name) =>
    Object.hasOwn(bundledLanguages, name) ? bundledLanguages[name as BundledLanguage] : undefined,
}

const shared = createCodeHighlighter(shikiSource, {
  budgetLeft,
  later: (retry) => requestAnimationFrame(() => retry()),
})

/** The page's one highlighter: chat code blocks and file previews. */
export const highlightCode = shared.highlight
/** A previewed file's text, highlighted once its language has loaded. */
export const highlightWhenLoaded = shared.highlightWhenLoaded
/** Bumped when a language finishes loading; readers of `highlightCode` render again. */
export const highlightChanges = shared.changes
