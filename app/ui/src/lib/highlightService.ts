// The highlighting itself: one TextMate-grammar highlighter with one dark
// theme, built on first use with no languages; each language's grammar is
// loaded the first time it is asked for. Uses the JavaScript
// regular-expression engine: the page's policy allows no WebAssembly.
//
// A grammar's first use converts its regular expressions, which can take a
// second for a large one: this runs in the highlighting worker
// (`highlightWorker.ts`), never on the page's thread, which only sends
// requests and receives HTML (`highlighter.ts`). `serveHighlighting` answers
// those requests over a message port.
//
// Threading: the thread that created the service; loads and renders complete
// on later tasks.

import type { HighlighterCore, LanguageInput } from 'shiki/core'
import { bundledLanguages, type BundledLanguage } from 'shiki/langs'

// How long one line may take to tokenize before the rest of it is left
// plain. Shiki's default (half a second) cut lines short on a busy machine,
// while the grammar's first use was still compiling its patterns; off the
// page's thread a generous limit costs no frames and still ends a
// pathological line.
const LINE_TIME_LIMIT_MS = 10_000

export const HIGHLIGHT_THEME = 'github-dark-default'

/** Where the highlighter and its grammars come from. */
export interface HighlighterSource {
  /** Builds the highlighter with the theme and no languages. */
  create(): Promise<HighlighterCore>
  /** The grammar of a lower-case language name or alias; undefined when none is known. */
  grammar(name: string): LanguageInput | undefined
}

export interface HighlightService {
  /**
   * Loads the grammar of a lower-case language name (once, however often
   * asked). Resolves false for a name with no grammar or one that failed to
   * load; never rejects.
   */
  load(language: string): Promise<boolean>
  /**
   * The highlighted HTML of `code` in `language`, loading the language
   * first; null when it cannot be loaded or its grammar fails on the code.
   * Never rejects.
   */
  render(code: string, language: string): Promise<string | null>
}

export function createHighlightService(source: HighlighterSource): HighlightService {
  let creating: Promise<HighlighterCore> | null = null
  const loads = new Map<string, Promise<boolean>>()

  const load = (language: string): Promise<boolean> => {
    const known = loads.get(language)
    if (known !== undefined) return known
    const grammar = source.grammar(language)
    let loading: Promise<boolean>
    if (grammar === undefined) {
      loading = Promise.resolve(false)
    } else {
      creating ??= source.create()
      loading = creating
        .then((highlighter) => highlighter.loadLanguage(grammar))
        .then(
          () => true,
          (error: unknown) => {
            console.error('Failed to load the highlighting of', language, error)
            return false
          },
        )
    }
    loads.set(language, loading)
    return loading
  }

  const render = async (code: string, language: string): Promise<string | null> => {
    if (!(await load(language)) || creating === null) return null
    const highlighter = await creating
    try {
      return highlighter.codeToHtml(code, {
        lang: language,
        theme: HIGHLIGHT_THEME,
        tokenizeTimeLimit: LINE_TIME_LIMIT_MS,
      })
    } catch (error) {
      console.error('Failed to highlight', language, error)
      return null
    }
  }

  return { load, render }
}

async function createShikiHighlighter(): Promise<HighlighterCore> {
  const [{ createHighlighterCore }, { createJavaScriptRegexEngine }] = await Promise.all([
    import('shiki/core'),
    import('shiki/engine/javascript'),
  ])
  return createHighlighterCore({
    themes: [import('shiki/themes/github-dark-default.mjs')],
    langs: [],
    // The window's engine (JavaScriptCore) runs some grammars' expressions
    // wrongly in the newest syntax the engine would pick for it (a TypeScript
    // line came out as one token); translated to ES2018 they run right, and
    // their conversion costs less.
    engine: createJavaScriptRegexEngine({ target: 'ES2018' }),
  })
}

/** Shiki's bundled grammars, each imported on demand; the names include their aliases. */
export const shikiSource: HighlighterSource = {
  create: createShikiHighlighter,
  grammar: (name) =>
    Object.hasOwn(bundledLanguages, name) ? bundledLanguages[name as BundledLanguage] : undefined,
}

// ---- the messages between the page and the worker -----------------------------

export type HighlightRequest =
  | { id: number; op: 'load'; language: string }
  | { id: number; op: 'render'; language: string; code: string }

/** The answer to the request of the same id: `load`'s boolean or `render`'s HTML. */
export interface HighlightAnswer {
  id: number
  result: boolean | string | null
}

/** A worker's global scope, or one end of a message channel. */
export interface HighlightPort {
  postMessage(message: unknown): void
  addEventListener(type: 'message', listener: (event: MessageEvent) => void): void
  /** Starts a message port's delivery; a worker's scope delivers from the start. */
  start?(): void
}

/** Answers every request arriving at `port` with `service`, each as soon as it is done. */
export function serveHighlighting(port: HighlightPort, service: HighlightService): void {
  port.addEventListener('message', (event) => {
    const request = event.data as HighlightRequest
    const result =
      request.op === 'load' ? service.load(request.language) : service.render(request.code, request.language)
    void result.then((answer) => port.postMessage({ id: request.id, result: answer } satisfies HighlightAnswer))
  })
  port.start?.()
}
