// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest'
import { createApp, h, type App } from 'vue'
import ProviderLogo from './ProviderLogo.vue'

let app: App | null = null

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
})

function render(name: string, size?: 'xs' | 'sm' | 'default' | 'lg'): HTMLElement {
  const root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp({ render: () => h(ProviderLogo, { name, ...(size !== undefined ? { size } : {}) }) })
  app.mount(root)
  const logo = root.querySelector<HTMLElement>('[data-provider-logo]')
  if (logo === null) throw new Error('no logo')
  return logo
}

describe('ProviderLogo', () => {
  const rows: Array<[string, 'xs' | 'sm' | 'default' | 'lg' | undefined, { kind: string; letter: string; framed: boolean }]> = [
    ['OpenAI', undefined, { kind: 'mark', letter: '', framed: true }],
    ['deepseek', 'lg', { kind: 'mark', letter: '', framed: true }],
    ['gemini', 'xs', { kind: 'mark', letter: '', framed: false }],
    ['my-llm', 'sm', { kind: 'letter', letter: 'M', framed: false }],
    ['ügrid', 'xs', { kind: 'letter', letter: 'Ü', framed: false }],
    ['', undefined, { kind: 'letter', letter: '?', framed: false }],
  ]
  it.each(rows)('%s at %s', (name, size, expected) => {
    const logo = render(name, size)
    expect({
      kind: logo.dataset.providerLogo,
      letter: logo.querySelector('svg') === null ? logo.textContent?.trim() : '',
      framed: logo.classList.contains('border'),
    }).toEqual(expected)
    expect(logo.getAttribute('aria-label')).toBe(name)
  })
})
