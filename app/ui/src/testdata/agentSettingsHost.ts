// Mounts an agent settings tab the way the settings page does: under a host
// that provides the page's store for agent "p1". For happy-dom tests.

import { createApp, defineComponent, h, nextTick, type App, type Component } from 'vue'
import { provideAgentSettings, type AgentSettings } from '../stores/agentSettings'
import { settle } from './gatedBridge'

export interface MountedTab {
  store: AgentSettings
  root: HTMLElement
  app: App
}

export function mountTab(tab: Component, props: Record<string, unknown> = {}, profileId: string | null = 'p1'): MountedTab {
  let store: AgentSettings | null = null
  const root = document.createElement('div')
  document.body.appendChild(root)
  const Host = defineComponent({
    setup() {
      store = provideAgentSettings(() => profileId)
      return () => h(tab, props)
    },
  })
  const app = createApp(Host)
  app.mount(root)
  if (store === null) throw new Error('the host did not mount')
  return { store, root, app }
}

/** Lets the answered commands and the re-renders after them run. */
export async function flush(): Promise<void> {
  for (let round = 0; round < 4; round += 1) {
    await settle()
    await nextTick()
  }
}

export function find(root: ParentNode, selector: string): HTMLElement {
  const found = root.querySelector<HTMLElement>(selector)
  if (found === null) throw new Error(`nothing matches ${selector}`)
  return found
}

export function all(root: ParentNode, selector: string): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(selector)]
}

export function buttonNamed(root: ParentNode, text: string): HTMLButtonElement {
  const found = [...root.querySelectorAll('button')].find((button) => button.textContent?.trim() === text)
  if (found === undefined) throw new Error(`no button "${text}"`)
  return found
}

export function hasButton(root: ParentNode, text: string): boolean {
  return [...root.querySelectorAll('button')].some((button) => button.textContent?.trim() === text)
}

/**
 * Types into a text field or text area as a user would (one input event),
 * then lets the page re-render, as it does between two user actions.
 */
export async function typeInto(field: HTMLElement, value: string): Promise<void> {
  ;(field as HTMLInputElement).value = value
  field.dispatchEvent(new Event('input', { bubbles: true }))
  await flush()
}

export async function click(element: HTMLElement): Promise<void> {
  element.click()
  await flush()
}
