// @vitest-environment happy-dom
// The chat's pickers over the real stores: what their buttons and menus show,
// and which session command a choice sends.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import type { ModelsDto } from '../../bindings'
import { settle } from '../../testdata/gatedBridge'
import { byText, freshPage, mount, selectNewSession, unmountPage } from '../../testdata/chatInputPage'

let page: Awaited<ReturnType<typeof freshPage>>

beforeEach(async () => {
  page = await freshPage()
})

afterEach(() => {
  unmountPage()
  vi.restoreAllMocks()
})

function picker(root: HTMLElement, name: string): HTMLButtonElement {
  const button = root.querySelector<HTMLButtonElement>(`[data-picker="${name}"]`)
  if (button === null) throw new Error(`no ${name} picker`)
  return button
}

/** Opens a picker's menu and answers the menu element (it lives in a portal). */
async function open(button: HTMLButtonElement): Promise<HTMLElement> {
  button.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }))
  await settle()
  const menu = document.body.querySelector<HTMLElement>('[role="menu"]')
  if (menu === null) throw new Error('the menu did not open')
  // Placed against its own button: a menu that found no anchor is never
  // positioned and stays out of sight, above the window.
  expect(menu.parentElement?.style.getPropertyValue('--reka-popper-anchor-width')).not.toBe('')
  return menu
}

function item(menu: HTMLElement, label: string): HTMLElement {
  const found = [...menu.querySelectorAll<HTMLElement>('[role^="menuitem"]')].find((entry) =>
    entry.textContent?.includes(label),
  )
  if (found === undefined) throw new Error(`no item ${label}`)
  return found
}

const emphasised = (menu: HTMLElement) =>
  [...menu.querySelectorAll('[data-active]')].map((element) => element.textContent?.trim())

async function loadCatalogue(models: ModelsDto, skills: string[] = []): Promise<void> {
  const done = page.config.refreshAgentConfig()
  page.bridge.last('list_models').resolve(models)
  page.bridge.last('list_available_skills').resolve(skills)
  await done
}

async function mountSkillPicker() {
  return mount((await import('./ModelSkillPicker.vue')).default)
}

async function mountModelPicker() {
  return mount((await import('./ModelPicker.vue')).default)
}

describe('ModelSkillPicker', () => {
  it("applies a chosen mode to the selected session on the session's connection", async () => {
    await selectNewSession(page, 's1', 'local:p1/site', { mode: 'code', effort: null, provider: 'openai' })
    const root = await mountSkillPicker()
    expect(picker(root, 'mode').textContent).toContain('Code')
    const menu = await open(picker(root, 'mode'))
    expect(emphasised(menu)).toEqual([expect.stringContaining('Code')])
    item(menu, 'Architect').click()
    await settle()
    expect(page.bridge.last('set_session_mode').args).toEqual({
      sessionId: 's1',
      mode: 'architect',
      connectionId: 'local:p1/site',
    })
    expect(page.config.selectedMode.value).toBe('architect')
    page.bridge.last('set_session_mode').resolve(null)
    await settle()
    expect(picker(root, 'mode').textContent).toContain('Architect')
  })

  it('keeps a mode chosen without a session for the next one and sends nothing', async () => {
    const root = await mountSkillPicker()
    item(await open(picker(root, 'mode')), 'Architect').click()
    await settle()
    expect(page.config.selectedMode.value).toBe('architect')
    expect(page.bridge.callsOf('set_session_mode')).toEqual([])
    expect(picker(root, 'mode').textContent).toContain('Architect')
  })

  it('shows "API default" for a session at the level default, with no item emphasised', async () => {
    await selectNewSession(page, 's1', 'local:p1', { mode: 'code', effort: 'default', provider: 'anthropic' })
    const root = await mountSkillPicker()
    expect(picker(root, 'effort').textContent).toContain('API default')
    const menu = await open(picker(root, 'effort'))
    expect(byText('Effort')).toHaveLength(1)
    expect(emphasised(menu)).toEqual([])
    item(menu, 'High').click()
    await settle()
    expect(page.bridge.last('set_session_effort').args).toEqual({
      sessionId: 's1',
      effort: 'high',
      provider: 'anthropic',
      connectionId: 'local:p1',
    })
  })

  it("emphasises Default while the effort follows the provider's level", async () => {
    const root = await mountSkillPicker()
    expect(picker(root, 'effort').textContent).toContain('Default')
    const menu = await open(picker(root, 'effort'))
    expect(emphasised(menu)).toEqual([expect.stringContaining('Default')])
  })

  it('offers skills only when the agent has some, and shows the chosen ones as removable chips', async () => {
    const root = await mountSkillPicker()
    expect(root.querySelector('[data-picker="skills"]')).toBeNull()
    await loadCatalogue({ defaultProvider: 'a', providers: [] }, ['review', 'notes'])
    await nextTick()
    expect(picker(root, 'skills').textContent).toContain('+ skill')
    const menu = await open(picker(root, 'skills'))
    expect(byText('Skills')).toHaveLength(1)
    item(menu, 'notes').click()
    await settle()
    expect(page.config.selectedSkills.value).toEqual(['notes'])
    expect(item(menu, 'notes').getAttribute('aria-checked')).toBe('true')
    expect(item(menu, 'review').getAttribute('aria-checked')).toBe('false')
    const chips = root.querySelectorAll<HTMLButtonElement>('[data-skill-chip]')
    expect([...chips].map((chip) => [chip.textContent?.replace(/\s+/g, ''), chip.getAttribute('aria-label')])).toEqual([
      ['notes×', 'Remove skill: notes'],
    ])
    chips[0]?.click()
    await nextTick()
    expect(page.config.selectedSkills.value).toEqual([])
    expect(root.querySelectorAll('[data-skill-chip]')).toHaveLength(0)
  })
})

describe('ModelPicker', () => {
  it('shows "No model" and "No providers configured" before there is a catalogue', async () => {
    const root = await mountModelPicker()
    expect(picker(root, 'model').textContent).toContain('No model')
    const menu = await open(picker(root, 'model'))
    expect(menu.textContent?.trim()).toBe('No providers configured')
  })

  it('groups models by provider, marks the active one and switches the selected session', async () => {
    await loadCatalogue({
      defaultProvider: 'openai',
      providers: [
        { name: 'anthropic', defaultModel: 'claude-a', models: ['claude-a', 'claude-b'] },
        { name: 'openai', defaultModel: 'gpt-a', models: ['gpt-a'] },
      ],
    })
    await selectNewSession(page, 's1', 'local:p1', { mode: 'code', effort: null, provider: 'openai' })
    const root = await mountModelPicker()
    expect(picker(root, 'model').textContent).toContain('gpt-a')
    const menu = await open(picker(root, 'model'))
    const groups = [...menu.querySelectorAll('[role="group"]')].map((group) => [
      group.querySelector('[role="menuitem"]')?.previousElementSibling?.textContent?.trim(),
      [...group.querySelectorAll('[role="menuitem"]')].map((entry) => entry.textContent?.replace(/\s+/g, ' ').trim()),
    ])
    expect(groups).toEqual([
      ['anthropic', ['claude-a', 'claude-b']],
      ['openai', ['gpt-a active']],
    ])
    expect(menu.querySelectorAll('[role="separator"]')).toHaveLength(1)
    expect(emphasised(menu)).toEqual(['gpt-a'])
    item(menu, 'claude-b').click()
    await settle()
    expect(page.bridge.last('switch_session_model').args).toEqual({
      sessionId: 's1',
      provider: 'anthropic',
      model: 'claude-b',
      connectionId: 'local:p1',
    })
    expect([page.config.selectedProvider.value, page.config.selectedModel.value]).toEqual(['anthropic', 'claude-b'])
    expect(picker(root, 'model').textContent).toContain('claude-b')
  })
})
