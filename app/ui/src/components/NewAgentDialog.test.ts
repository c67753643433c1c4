// @vitest-environment happy-dom
// The new-agent dialog over the real stores and a bridge the test answers:
// the shared-memory switch only when the shared store is there, the blank
// name refused, and the empty template step when no template has loaded.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, type App } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import type { ProfileDto, ProfileTemplateDto } from '../bindings'
import { installGatedBridge, installPageBridge, removePageBridge, settle } from '../testdata/gatedBridge'

let bridge: ReturnType<typeof installGatedBridge>
let app: App | null = null

const scout: ProfileDto = {
  id: 'scout',
  name: 'Scout',
  description: '',
  icon: 'ai-brain',
  color: '',
  template: 'general',
  createdAt: 1,
  isActive: true,
  onboarded: true,
  embeddedConnectionId: 'local:scout',
  dir: '/data/scout',
  sharedMemory: false,
}

const general: ProfileTemplateDto = {
  id: 'general',
  name: 'General',
  description: 'A general-purpose assistant.',
  icon: 'bot',
}

async function openDialog(templates: ProfileTemplateDto[], sharedStore: 'available' | 'absent' | 'fails') {
  vi.resetModules()
  const profiles = await import('../stores/profiles')
  const loaded = profiles.loadProfiles()
  bridge.last('list_profiles').resolve([scout])
  bridge.last('list_profile_templates').resolve(templates)
  await loaded
  const { default: NewAgentDialog } = await import('./NewAgentDialog.vue')
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: { render: () => null } }] })
  const root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp({ render: () => h(NewAgentDialog, { open: true }) })
  app.use(router)
  app.mount(root)
  await settle()
  const stats = bridge.last('get_shared_memory_stats')
  if (sharedStore === 'fails') stats.reject({ kind: 'io', message: 'no store' })
  else stats.resolve({ available: sharedStore === 'available', notes: 0 })
  await settle()
  await nextTick()
}

function button(text: string): HTMLButtonElement {
  const found = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)
  if (found === undefined) throw new Error(`no button ${text}: ${document.body.textContent}`)
  return found
}

async function typeName(name: string): Promise<void> {
  const field = document.querySelector<HTMLInputElement>('input[placeholder="e.g. Release manager"]')
  if (field === null) throw new Error('no name field')
  field.value = name
  field.dispatchEvent(new Event('input'))
  await nextTick()
}

async function create(): Promise<Record<string, unknown> | undefined> {
  button('Create and set up').click()
  await settle()
  return bridge.callsOf('create_profile').at(-1)?.args
}

beforeEach(() => {
  bridge = installPageBridge()
})

afterEach(() => {
  app?.unmount()
  app = null
  removePageBridge()
})

describe('the shared-memory switch', () => {
  it.each(['absent', 'fails'] as const)('is not offered when the shared store is %s, and the agent is made without it', async (store) => {
    await openDialog([general], store)
    expect(document.body.textContent).not.toContain('Shared memory')
    await typeName('  Builder ')
    expect(await create()).toEqual({
      template: 'general',
      settings: { name: '  Builder ', description: 'A general-purpose assistant.', icon: 'bot', color: '' },
      sharedMemory: false,
      defaultProviderFrom: 'scout',
    })
  })

  it('is offered when the shared store is there, and its setting is sent', async () => {
    await openDialog([general], 'available')
    expect(document.body.textContent).toContain('Reads and writes the memory shared across agents, alongside its own.')
    const toggle = document.querySelector<HTMLButtonElement>('button[role="switch"]')
    toggle?.click()
    await nextTick()
    await typeName('Builder')
    expect((await create())?.sharedMemory).toBe(true)
  })
})

describe('creating', () => {
  it('refuses a blank name without asking the back end', async () => {
    await openDialog([general], 'absent')
    await typeName('   ')
    expect(await create()).toBeUndefined()
    expect(document.querySelector('[role="alert"]')?.textContent).toBe('Give the agent a name.')
  })

  it('keeps the dialog open with the refusal’s message', async () => {
    await openDialog([general], 'absent')
    await typeName('Builder')
    await create()
    bridge.last('create_profile').reject({ kind: 'already_exists', message: 'an agent "builder" exists' })
    await settle()
    await nextTick()
    expect(document.querySelector('[role="alert"]')?.textContent).toBe('an agent "builder" exists')
    expect(button('Create and set up').disabled).toBe(false)
  })
})

describe('templates', () => {
  it('stays on an empty template step with Next disabled when none loaded', async () => {
    await openDialog([], 'absent')
    expect(document.body.textContent).toContain('Start from a template.')
    expect(button('Next').disabled).toBe(true)
    expect(document.querySelector('input[placeholder="e.g. Release manager"]')).toBeNull()
  })

  it('starts on the template step with several, and fills the fields from the chosen one', async () => {
    const coder: ProfileTemplateDto = { id: 'coder', name: 'Coder', description: 'Writes code.', icon: 'source-code' }
    await openDialog([general, coder], 'absent')
    const card = [...document.querySelectorAll('[role="option"]')].find((c) => c.textContent?.includes('Coder'))
    card?.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))
    await nextTick()
    const description = document.querySelector<HTMLInputElement>('input[placeholder="What this agent is for"]')
    expect(description?.value).toBe('Writes code.')
    expect(button('Back')).toBeDefined()
    await typeName('Reviewer')
    expect((await create())?.template).toBe('coder')
  })
})
