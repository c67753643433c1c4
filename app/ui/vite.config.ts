import tailwindcss from '@tailwindcss/vite'
import vue from '@vitejs/plugin-vue'
import type { Plugin } from 'vite'
import { defineConfig } from 'vitest/config'

// The style sheet goes into index.html itself: a linked sheet holds the first
// paint until the webview has fetched it from the shell, while inline styles
// are there as soon as the page is. The page's policy admits inline styles.
function inlineStyleSheet(): Plugin {
  return {
    name: 'velmoran-inline-style-sheet',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, { bundle }) {
        if (!bundle) return html
        return html.replace(
          /<link rel="stylesheet"[^>]*href="\/([^"]+\.css)"[^>]*>/g,
          (link, fileName: string) => {
            const sheet = bundle[fileName]
            if (sheet?.type !== 'asset') return link
            delete bundle[fileName]
            return `<style>${String(sheet.source)}</style>`
          },
        )
      },
    },
  }
}

// The page is served by the desktop shell from its own scheme at the root
// ("/index.html", "/assets/..."), under a policy that admits only the bundled
// script files: no inline script, no eval, nothing fetched from the network.
export default defineConfig({
  base: '/',
  plugins: [vue(), tailwindcss(), inlineStyleSheet()],
  resolve: {
    alias: [
      // The task-list plugin imports markdown-it's token class by its older
      // file name; markdown-it 14 ships it as an ES module under .mjs.
      { find: /^markdown-it\/lib\/token\.js$/, replacement: 'markdown-it/lib/token.mjs' },
    ],
  },
  // Every component is written with <script setup>: without the Options API
  // and the devtools hooks, Vue's runtime in the first script is smaller.
  define: {
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // The webview supports module preloading natively; the polyfill would
    // fetch() modules, which the page's connect policy does not allow.
    modulePreload: { polyfill: false },
    // Inlined assets become data: URLs; scripts may not be data: URLs, and
    // fonts may only come from the page's own origin.
    assetsInlineLimit: 0,
    sourcemap: false,
    reportCompressedSize: false,
    // The largest chunks are code-highlighting grammars, each loaded only
    // when a code block in its language is shown.
    chunkSizeWarningLimit: 1000,
  },
  // The highlighting worker loads each grammar on demand: a module worker
  // whose chunks are files beside it.
  worker: { format: 'es' },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    // The first navigation to a lazy view compiles it; on a loaded build
    // machine that alone can pass the default 5 s. The limit only catches hangs.
    testTimeout: 30_000,
    // Run through Vite, so the alias above reaches it.
    server: { deps: { inline: ['@hedgedoc/markdown-it-task-lists'] } },
  },
})
