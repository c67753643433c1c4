// @vitest-environment happy-dom
import type { Window as HappyDomWindow } from 'happy-dom'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createApp, defineComponent, h, nextTick, type App } from 'vue'
import { useSidebar, type SidebarContext } from './context'
import SidebarProvider from './SidebarProvider.vue'

let app: App | null = null
let sidebar: SidebarContext | null = null

const Probe = defineComponent({
  setup() {
    sidebar = useSidebar()
    return () => h('input', { id: 'chat-input' })
  },
})

function mount(): SidebarContext {
  const root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp({ render: () => h(SidebarProvider, null, { default: () => h(Probe) }) })
  app.mount(root)
  if (sidebar === null) throw new Error('the probe did not mount')
  return sidebar
}

function pressCtrlB(): boolean {
  const target = document.getElementById('chat-input') ?? document.body
  const event = new KeyboardEvent('keydown', { key: 'b', ctrlKey: true, bubbles: true, cancelable: true })
  target.dispatchEvent(event)
  return event.defaultPrevented
}

function setWindowWidth(width: number) {
  // The narrow-window media query follows the viewport.
  ;(window as unknown as HappyDomWindow).happyDOM.setViewport({ width, height: 800 })
}

beforeEach(() => {
  localStorage.clear()
  // Expired outright: a cookie deleted with max-age=0 can still read back, empty, within the same millisecond.
  document.cookie = 'sidebar_state=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/'
  setWindowWidth(1200)
})

afterEach(() => {
  app?.unmount()
  app = null
  sidebar = null
  document.body.innerHTML = ''
})

describe('SidebarProvider', () => {
  it('toggles on Ctrl+B, even from a text field, and remembers the state', async () => {
    const state = mount()
    expect(state.open.value).toBe(true)
    expect(pressCtrlB()).toBe(true)
    await nextTick()
    expect(state.open.value).toBe(false)
    expect(state.state.value).toBe('collapsed')
    expect(localStorage.getItem('sidebar_state')).toBe('false')
    pressCtrlB()
    expect(state.open.value).toBe(true)
    expect(localStorage.getItem('sidebar_state')).toBe('true')
  })

  it('starts collapsed when the stored state says so', () => {
    localStorage.setItem('sidebar_state', 'false')
    expect(mount().open.value).toBe(false)
  })

  it('toggles the sheet on a narrow window without storing anything', () => {
    setWindowWidth(700)
    const state = mount()
    expect(state.isMobile.value).toBe(true)
    expect(state.openMobile.value).toBe(false)
    pressCtrlB()
    expect(state.openMobile.value).toBe(true)
    expect(state.open.value).toBe(true)
    expect(localStorage.getItem('sidebar_state')).toBeNull()
  })

  it('stops listening when unmounted', () => {
    const state = mount()
    app?.unmount()
    app = null
    expect(pressCtrlB()).toBe(false)
    expect(state.open.value).toBe(true)
  })
})
