// @vitest-environment happy-dom
// index.html paints the layout's first frame as static markup before the
// script has loaded; mounting replaces it. The two must show the same thing,
// or the window visibly jumps when the page mounts.
import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import type { Window as HappyDomWindow } from 'happy-dom'
import { afterEach, expect, it } from 'vitest'
import { createApp, h, type App } from 'vue'
import AppSidebar from './components/AppSidebar.vue'
import SidebarInset from './components/sidebar/SidebarInset.vue'
import SidebarProvider from './components/sidebar/SidebarProvider.vue'

// The static sidebar is hidden by a media query on narrow windows, where the
// mounted page shows the sidebar as a closed sheet instead.
const NARROW_WINDOW_HIDDEN = '[@media(max-width:768px)]:hidden'

let app: App | null = null

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  localStorage.clear()
})

function staticFrame(): Element {
  const html = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', 'index.html'), 'utf8')
  const page = new DOMParser().parseFromString(html, 'text/html')
  const root = page.getElementById('app')
  if (root === null) throw new Error('index.html has no #app')
  return root
}

// App's first render before the router has resolved a route: the sidebar
// beside an empty page.
function mountedFrame(): Element {
  ;(window as unknown as HappyDomWindow).happyDOM.setViewport({ width: 1200, height: 800 })
  const root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp({
    render: () =>
      h(SidebarProvider, null, { default: () => [h(AppSidebar), h(SidebarInset)] }),
  })
  app.mount(root)
  return root
}

/** The differences between the static and the mounted tree, by path. */
function differences(stat: Element, mounted: Element, path = '#app'): string[] {
  if (stat.tagName !== mounted.tagName) return [`${path}: ${stat.tagName} vs ${mounted.tagName}`]
  const found: string[] = []
  const mountedClasses = new Set(mounted.classList)
  for (const name of stat.classList) {
    if (name !== NARROW_WINDOW_HIDDEN && !mountedClasses.has(name)) {
      found.push(`${path}: class ${name} is not in the mounted page`)
    }
  }
  if (stat.children.length !== mounted.children.length) {
    found.push(`${path}: ${stat.children.length} vs ${mounted.children.length} children`)
    return found
  }
  if (stat.children.length === 0) {
    const text = (element: Element) => (element.textContent ?? '').replace(/\s+/g, ' ').trim()
    if (text(stat) !== text(mounted)) found.push(`${path}: "${text(stat)}" vs "${text(mounted)}"`)
  }
  for (let index = 0; index < stat.children.length; index++) {
    const child = `${path} > ${stat.children[index]!.tagName.toLowerCase()}`
    found.push(...differences(stat.children[index]!, mounted.children[index]!, child))
  }
  return found
}

it('the static first frame in index.html is what the layout first renders', () => {
  const stat = staticFrame()
  expect(stat.textContent).toContain('Velmoran Studio')
  expect(differences(stat, mountedFrame())).toEqual([])
})
