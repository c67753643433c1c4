// @vitest-environment happy-dom
// How long the transcript takes to render: run by hand with
//   npx vitest bench --run src/components/chat/render.bench.ts
// and read the printed figures beside their goals (happy-dom in Node, so the
// page's own engine differs; compare runs of the same machine).
//   - streaming: a 100 KB answer grows once a frame; goal: no frame over 50 ms;
//   - a stored session of 2,000 messages with code: goal: shown within 1 s.
import { afterAll, bench, describe } from 'vitest'
import { createApp, h, nextTick, shallowRef, type App } from 'vue'
import { highlightCode } from '../../lib/highlighter'
import type { TranscriptMessage } from '../../stores/sessions'
import { installConformingNodeIterator } from '../../testdata/nodeIterator'
import ChatMessage from './ChatMessage.vue'

installConformingNodeIterator()

const figures: string[] = []
afterAll(() => console.log(`\n${figures.join('\n')}\n`))

/** Every observed element is on screen at once (happy-dom never reports on its own). */
function everythingVisible(): void {
  class Visible {
    constructor(private readonly callback: IntersectionObserverCallback) {}
    observe(target: Element) {
      queueMicrotask(() =>
        this.callback([{ isIntersecting: true, target } as IntersectionObserverEntry], this as never),
      )
    }
    disconnect() {}
    unobserve() {}
  }
  window.IntersectionObserver = Visible as unknown as typeof IntersectionObserver
}

async function loadLanguages(names: string[]): Promise<void> {
  for (const name of names) {
    while (highlightCode('x', name) === null) await new Promise((resolve) => setTimeout(resolve, 5))
  }
}

const SECTION = [
  '## Step\n\nA paragraph with **bold**, `code`, a [link](https://example.com) and a list:\n\n',
  '- first item\n- second item with more words in it\n\n',
  '```ts\nexport function add(a: number, b: number): number {\n  return a + b // sum\n}\n```\n\n',
  '| key | value |\n|---|---|\n| a | 1 |\n\n',
].join('')

function answerText(size: number): string {
  return SECTION.repeat(Math.ceil(size / SECTION.length)).slice(0, size)
}

const assistant = (id: string, text: string, streaming: boolean): TranscriptMessage => ({
  id,
  role: 'assistant',
  content: '',
  timestamp: new Date(),
  blocks: [
    {
      type: 'tool',
      id: `${id}-tool`,
      tool: { id: `${id}-tool`, name: 'read_file', status: 'completed', input: { path: 'a.ts' }, output: 'x', timestamp: new Date() },
    },
    { type: 'text', id: `${id}-1`, text },
  ],
  ...(streaming ? { isStreaming: true as const } : {}),
})

function mountRoot(render: () => ReturnType<typeof h>): App {
  const root = document.createElement('div')
  document.body.appendChild(root)
  const app = createApp({ render })
  app.mount(root)
  return app
}

describe('transcript rendering', () => {
  bench(
    'a 100 KB answer streamed, 200 characters a frame',
    async () => {
      everythingVisible()
      await loadLanguages(['ts'])
      const full = answerText(100_000)
      const message = shallowRef(assistant('s-1', '', true))
      const app = mountRoot(() => h(ChatMessage, { message: message.value }))
      const frames: number[] = []
      for (let end = 200; end <= full.length + 200; end += 200) {
        const started = performance.now()
        message.value = assistant('s-1', full.slice(0, end), end <= full.length)
        await nextTick()
        frames.push(performance.now() - started)
      }
      app.unmount()
      document.body.innerHTML = ''
      const sorted = [...frames].sort((a, b) => a - b)
      const p = (q: number) => (sorted[Math.floor(q * (sorted.length - 1))] ?? 0).toFixed(2)
      figures.push(
        `streaming 100 KB over ${frames.length} frames: median ${p(0.5)} ms, p99 ${p(0.99)} ms, ` +
          `max ${p(1)} ms (goal: every frame under 50 ms)`,
      )
    },
    { iterations: 2, warmupIterations: 0, time: 0, warmupTime: 0 },
  )

  for (const visible of [false, true]) {
    bench(
      `2,000 stored messages mounted, ${visible ? 'all on screen' : 'off screen (code left plain)'}`,
      async () => {
        if (visible) everythingVisible()
        else window.IntersectionObserver = class {
          observe() {}
          disconnect() {}
          unobserve() {}
        } as unknown as typeof IntersectionObserver
        await loadLanguages(['ts'])
        const messages: TranscriptMessage[] = []
        for (let i = 0; i < 1000; i++) {
          messages.push({ id: `s-${2 * i}`, role: 'user', content: `Question ${i}?`, timestamp: new Date() })
          const code = `\`\`\`ts\nconst value${i} = compute(${i}) // step ${i}\n\`\`\``
          messages.push(assistant(`s-${2 * i + 1}`, `Answer ${i} with **bold**.\n\n${code}\n\nDone.`, false))
        }
        const started = performance.now()
        const app = mountRoot(() => h('div', messages.map((message) => h(ChatMessage, { key: message.id, message }))))
        const mounted = performance.now() - started
        // Let the view observers report and the visible views highlight.
        await new Promise((resolve) => setTimeout(resolve, 0))
        await nextTick()
        const settled = performance.now() - started
        app.unmount()
        document.body.innerHTML = ''
        figures.push(
          `2,000 messages (${visible ? 'on screen' : 'off screen'}): mounted in ${mounted.toFixed(0)} ms, ` +
            `highlighted and settled in ${settled.toFixed(0)} ms (goal: under 1000 ms)`,
        )
      },
      { iterations: 2, warmupIterations: 0, time: 0, warmupTime: 0 },
    )
  }
})
