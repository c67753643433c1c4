// The prompt box's component tests: fresh stores over a gated bridge, a
// component mounted into the page, and the store calls that select a session.

import { vi } from 'vitest'
import { createApp, h, type App, type Component } from 'vue'
import type { EffortLevel, SessionMode } from '../bindings'
import { installGatedBridge, settle } from './gatedBridge'

export type Bridge = ReturnType<typeof installGatedBridge>

let mounted: App | null = null

/** A new bridge and new store modules: nothing carries over from another test. */
export async function freshPage() {
  const bridge = installGatedBridge()
  vi.resetModules()
  const sessions = (await import('../stores/sessions')).useSessions()
  const config = (await import('../stores/agentConfig')).useAgentConfig()
  return { bridge, sessions, config }
}

export function mount(component: Component, props: Record<string, unknown> = {}): HTMLElement {
  const root = document.createElement('div')
  document.body.appendChild(root)
  mounted = createApp({ render: () => h(component, props) })
  mounted.mount(root)
  return root
}

export function unmountPage(): void {
  mounted?.unmount()
  mounted = null
  document.body.innerHTML = ''
}

/** Creates and selects a session the way the sidebar's New session does. */
export async function selectNewSession(
  page: Awaited<ReturnType<typeof freshPage>>,
  id: string,
  connectionId: string,
  settings: { mode: SessionMode; effort: EffortLevel | null; provider: string | null },
): Promise<void> {
  const created = page.sessions.createSession('m', [], connectionId, { mode: settings.mode, effort: settings.effort })
  page.bridge.last('create_session').resolve({
    id,
    settings: { mode: settings.mode, effort: settings.effort ?? 'medium', provider: settings.provider },
  })
  await created
  await settle()
}

/** Every element of the page (menus live in portals outside the component) whose text is `text`. */
export function byText(text: string, selector = '*'): HTMLElement[] {
  return [...document.body.querySelectorAll<HTMLElement>(selector)].filter(
    (element) => element.textContent?.trim() === text,
  )
}
