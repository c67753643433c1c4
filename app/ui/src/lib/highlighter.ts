// Syntax highlighting of code in chat answers and file previews, as the
// page sees it: the highlighting itself runs in a worker
// (`highlightService.ts`); the page asks for HTML and is answered later.
//
// Highlighting never waits: a block is shown plain until its HTML is there.
// A language's grammar is loaded the first time a block asks for it; then the
// block's code is sent for rendering. Each time answers arrive, the shared
// change counter goes up (once per frame, however many arrived) so that every
// view rendering code renders again and finds the HTML in the cache. A name
// with no grammar, or whose grammar fails, stays plain and is never asked for
// again.
//
// Threading: the page's one thread; answers arrive on later tasks.

import { readonly, ref, watch, type Ref } from 'vue'
import { renderingBehind } from './frameBudget'
import type { HighlightAnswer, HighlightPort, HighlightRequest, HighlightService } from './highlightService'

/** Longer code is never highlighted in the chat: its HTML would be too large to keep. */
export const MAX_HIGHLIGHTED_LENGTH = 30000
/** Highlighted results kept; the oldest goes first, however recently it was used. */
export const HIGHLIGHT_CACHE_LIMIT = 200

export interface CodeHighlighter {
  /**
   * The highlighted HTML of `code` in `language`, or null when it is shown
   * plain: too long, an unknown language, or not highlighted yet (it is
   * asked for then). Never throws.
   */
  highlight(code: string, language: string): string | null
  /**
   * The highlighted HTML of a whole file's text in `language`; null for a
   * language the highlighter does not know. No length limit and no caching:
   * the caller decides what to show. Never rejects.
   */
  highlightWhenLoaded(code: string, language: string): Promise<string | null>
  /** Goes up each time answers have arrived (a language loaded, code highlighted). */
  readonly changes: Readonly<Ref<number>>
}

type LanguageState = 'loading' | 'ready' | 'unknown'

/**
 * Runs `bump` once after the answers that arrived in this task: at the next
 * frame in the window, so a burst of answers renders the views once.
 */
export type ChangeScheduler = (bump: () => void) => void

/**
 * `held`: while true, code not highlighted yet is not sent either (cached
 * HTML is still used); once it turns false, the change counter goes up so
 * that the blocks left plain ask again.
 */
export function createCodeHighlighter(
  service: HighlightService,
  schedule: ChangeScheduler = queueMicrotask,
  held: Readonly<Ref<boolean>> = ref(false),
): CodeHighlighter {
  const changes = ref(0)
  const languages = new Map<string, LanguageState>()
  const loads = new Map<string, Promise<void>>()
  // Insertion order is age order: a hit does not move an entry.
  const cache = new Map<string, string>()
  // Code sent for rendering and not answered yet, by cache key.
  const rendering = new Set<string>()
  let bumpPending = false
  // Whether a block was left plain because renders were held.
  let heldBack = false

  const changed = (): void => {
    if (bumpPending) return
    bumpPending = true
    schedule(() => {
      bumpPending = false
      changes.value += 1
    })
  }

  const startLoad = (name: string): Promise<void> => {
    languages.set(name, 'loading')
    const load = service.load(name).then((loaded) => {
      languages.set(name, loaded ? 'ready' : 'unknown')
      if (loaded) changed()
    })
    loads.set(name, load)
    return load
  }

  const keep = (key: string, html: string): void => {
    cache.set(key, html)
    if (cache.size > HIGHLIGHT_CACHE_LIMIT) {
      const oldest = cache.keys().next().value
      if (oldest !== undefined) cache.delete(oldest)
    }
  }

  const startRender = (key: string, code: string, name: string): void => {
    rendering.add(key)
    void service.render(code, name).then((html) => {
      rendering.delete(key)
      // A grammar the regular-expression engine cannot run: plain from now on.
      if (html === null) languages.set(name, 'unknown')
      else keep(key, html)
      changed()
    })
  }

  const highlight = (code: string, language: string): string | null => {
    if (code.length > MAX_HIGHLIGHTED_LENGTH) return null
    const name = language.toLowerCase()
    const state = languages.get(name)
    if (state === undefined) void startLoad(name)
    if (state !== 'ready') return null
    const key = `${name}\u0000${code}`
    const cached = cache.get(key)
    if (cached !== undefined) return cached
    if (held.value) {
      heldBack = true
      return null
    }
    if (!rendering.has(key)) startRender(key, code, name)
    return null
  }

  watch(held, (now) => {
    if (now || !heldBack) return
    heldBack = false
    changed()
  })

  const highlightWhenLoaded = async (code: string, language: string): Promise<string | null> => {
    const name = language.toLowerCase()
    await (loads.get(name) ?? startLoad(name))
    if (languages.get(name) !== 'ready') return null
    return service.render(code, name)
  }

  return { highlight, highlightWhenLoaded, changes: readonly(changes) }
}

// ---- the worker's side, from the page ----------------------------------------------

/** The page's end of the highlighting worker (or of a message channel to a served port). */
export interface HighlightChannel extends HighlightPort {
  /** A worker that failed to start or threw reports it here. */
  addEventListener(type: 'message' | 'error', listener: (event: MessageEvent) => void): void
}

/**
 * The service answered through `channel` (see `serveHighlighting`). When the
 * worker fails, every request unanswered and every later one gets the
 * failure's answer (nothing loaded, nothing highlighted): code stays plain.
 */
export function remoteHighlightService(channel: HighlightChannel): HighlightService {
  let nextId = 1
  let failed = false
  const waiting = new Map<number, (result: HighlightAnswer['result']) => void>()
  channel.addEventListener('message', (event) => {
    const answer = event.data as HighlightAnswer
    const resolve = waiting.get(answer.id)
    waiting.delete(answer.id)
    resolve?.(answer.result)
  })
  channel.addEventListener('error', (event) => {
    console.error('The highlighting worker failed; code is shown plain', event)
    failed = true
    for (const resolve of waiting.values()) resolve(null)
    waiting.clear()
  })
  channel.start?.()

  const ask = (request: HighlightRequest): Promise<HighlightAnswer['result']> => {
    if (failed) return Promise.resolve(null)
    return new Promise((resolve) => {
      waiting.set(request.id, resolve)
      channel.postMessage(request)
    })
  }
  return {
    load: async (language) => (await ask({ id: nextId++, op: 'load', language })) === true,
    render: async (code, language) => {
      const html = await ask({ id: nextId++, op: 'render', language, code })
      return typeof html === 'string' ? html : null
    },
  }
}

/**
 * The page's highlighting service: the worker, started at the first request.
 * Where there is no Worker (the unit tests under Node), the same service runs
 * on this thread; the page's bundle never includes that path.
 */
function sharedService(): HighlightService {
  let started: Promise<HighlightService> | null = null
  const start = async (): Promise<HighlightService> => {
    if (typeof Worker !== 'undefined') {
      const worker = new Worker(new URL('./highlightWorker.ts', import.meta.url), { type: 'module' })
      return remoteHighlightService(worker as unknown as HighlightChannel)
    }
    if (import.meta.env.PROD) throw new Error('no Worker to highlight code in')
    const { createHighlightService, shikiSource } = await import('./highlightService')
    return createHighlightService(shikiSource)
  }
  const service = (): Promise<HighlightService> => (started ??= start())
  const failed = (error: unknown): null => {
    console.error('Code highlighting is not available', error)
    return null
  }
  return {
    load: (language) => service().then((ready) => ready.load(language), () => false),
    render: (code, language) =>
      service().then((ready) => ready.render(code, language), failed),
  }
}

// While a burst of output leaves the page's rendering behind, new code waits
// to be highlighted: the worker's work would compete with the page for the
// processor and each answer would render its blocks again. At a model's pace
// rendering keeps up and code is highlighted as it arrives.
const shared = createCodeHighlighter(
  sharedService(),
  (bump) =>
    typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => bump()) : queueMicrotask(bump),
  renderingBehind,
)

/** The page's one highlighter: chat code blocks and file previews. */
export const highlightCode = shared.highlight
/** A previewed file's text, highlighted once its language has loaded. */
export const highlightWhenLoaded = shared.highlightWhenLoaded
/** Goes up when highlighting answers arrived; readers of `highlightCode` render again. */
export const highlightChanges = shared.changes
