// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import { NEW_SKILL_TEMPLATE, SKILL_NAME_INVALID } from '../../lib/namedFileEditor'
import { reloadProfiles } from '../../stores/profiles'
import { agentAnswers, appConfig } from '../../testdata/agentSettingsFixtures'
import { all, buttonNamed, click, find, flush, hasButton, mountTab, typeInto, type MountedTab } from '../../testdata/agentSettingsHost'
import { installAnsweringBridge } from '../../testdata/answeringBridge'
import SkillsTab from './SkillsTab.vue'

let bridge: ReturnType<typeof installAnsweringBridge>
let mounted: MountedTab | null = null

beforeEach(async () => {
  bridge = installAnsweringBridge(agentAnswers())
  vi.spyOn(console, 'error').mockImplementation(() => {})
  await reloadProfiles()
})

afterEach(() => {
  mounted?.app.unmount()
  mounted = null
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

async function showSkills(skills: string[], defaults: string[] | null, props: Record<string, unknown> = {}) {
  mounted = mountTab(SkillsTab, props)
  mounted.store.availableSkills.value = skills
  mounted.store.structuredConfig.value = defaults === null ? null : appConfig({ defaultSkills: defaults, alwaysAllowedTools: ['read_file'] })
  await flush()
  return mounted
}

function rowLines(root: HTMLElement): string[] {
  return all(root, '[data-file-row]').map((row) => `${row.dataset.name}: ${find(row, '[data-skill-load]').textContent}`)
}

function switchOf(root: HTMLElement, name: string): HTMLElement {
  return find(root, `[data-file-row][data-name="${name}"] [role="switch"]`)
}

describe('SkillsTab defaults', () => {
  it('saves the changed selection without defaults whose skill is gone', async () => {
    const { root } = await showSkills(['commit-style', 'review'], ['commit-style', 'deleted-skill'])
    expect(root.textContent).toContain('Default skills are loaded automatically in every new session.')
    expect(rowLines(root)).toEqual(['commit-style: Loaded in every new session', 'review: Loaded via the model picker'])
    expect(switchOf(root, 'review').getAttribute('aria-label')).toBe('Load review by default')
    const save = find(root, '[data-defaults-save]') as HTMLButtonElement
    expect(save.disabled).toBe(true)
    await click(switchOf(root, 'review'))
    expect(save.disabled).toBe(false)
    bridge.answers.read_config_structured = () => appConfig({ defaultSkills: ['commit-style', 'review'] })
    bridge.answers.list_available_skills = () => ['commit-style', 'review']
    await click(save)
    expect(bridge.callsOf('save_general_settings')[0]?.args).toEqual({
      profileId: 'p1',
      settings: appConfig({ defaultSkills: ['commit-style', 'review'], alwaysAllowedTools: ['read_file'] }),
    })
    expect(bridge.callsOf('restart_agent')).toHaveLength(1)
    expect(save.disabled).toBe(true)
    expect(rowLines(root)).toEqual(['commit-style: Loaded in every new session', 'review: Loaded in every new session'])
  })

  it('a re-read of the settings resets the selection and the changed mark', async () => {
    const { root, store } = await showSkills(['a', 'b'], ['a'])
    await click(switchOf(root, 'a'))
    expect(rowLines(root)).toEqual(['a: Loaded via the model picker', 'b: Loaded via the model picker'])
    store.structuredConfig.value = appConfig({ defaultSkills: ['b'] })
    await flush()
    expect(rowLines(root)).toEqual(['a: Loaded via the model picker', 'b: Loaded in every new session'])
    expect((find(root, '[data-defaults-save]') as HTMLButtonElement).disabled).toBe(true)
  })

  it('a failed restart shows its text under the list over the saved selection', async () => {
    const { root } = await showSkills(['a'], [])
    bridge.answers.read_config_structured = () => appConfig({ defaultSkills: ['a'] })
    bridge.answers.restart_agent = () => {
      throw { kind: 'other', message: 'bad provider' }
    }
    await click(switchOf(root, 'a'))
    await click(find(root, '[data-defaults-save]'))
    expect(find(root, '[data-defaults-error]').textContent).toBe(
      'Saved, but the agent failed to restart with the new settings: bad provider',
    )
    // The settings were re-read before the restart: the saved selection shows, unchanged.
    expect(rowLines(root)).toEqual(['a: Loaded in every new session'])
    expect((find(root, '[data-defaults-save]') as HTMLButtonElement).disabled).toBe(true)
  })

  it('a refused save keeps the selection changed for a retry', async () => {
    const { root } = await showSkills(['a'], [])
    bridge.answers.save_general_settings = () => {
      throw { kind: 'invalid', message: "unknown provider 'x'" }
    }
    await click(switchOf(root, 'a'))
    await click(find(root, '[data-defaults-save]'))
    expect(find(root, '[data-defaults-error]').textContent).toBe("unknown provider 'x'")
    expect((find(root, '[data-defaults-save]') as HTMLButtonElement).disabled).toBe(false)
    expect(rowLines(root)).toEqual(['a: Loaded in every new session'])
  })

  it('hideDefaults, or settings not yet read, shows no switches and no save', async () => {
    for (const [props, defaults] of [[{ hideDefaults: true }, ['a']], [{}, null]] as const) {
      const { root, app } = await showSkills(['a'], defaults === null ? null : [...defaults], props)
      expect(all(root, '[role="switch"]')).toEqual([])
      expect(root.querySelector('[data-defaults-save]')).toBeNull()
      expect(root.textContent).not.toContain('Default skills are loaded')
      expect(rowLines(root)).toEqual(['a: Loaded via the model picker'])
      app.unmount()
    }
    mounted = null
  })
})

describe('SkillsTab editor', () => {
  it('"Create first skill" opens the template; a saved skill needs no restart', async () => {
    const { root } = await showSkills([], null)
    expect(root.textContent).toContain('No skills yet')
    await click(buttonNamed(root, 'Create first skill'))
    expect(find(root, '[data-editor-title]').textContent).toBe('New skill')
    expect((find(root, '[data-editor-content]') as HTMLTextAreaElement).value).toBe(NEW_SKILL_TEMPLATE)
    expect(find(root, '[data-editor-name]').getAttribute('placeholder')).toBe('e.g. commit-style')
    await typeInto(find(root, '[data-editor-name]'), '../escape')
    await click(buttonNamed(root, 'Save'))
    expect(find(root, '[data-editor-error]').textContent).toBe(SKILL_NAME_INVALID)
    expect(bridge.callsOf('save_skill_content')).toEqual([])
    await typeInto(find(root, '[data-editor-name]'), ' commit-style ')
    await click(buttonNamed(root, 'Save'))
    expect(bridge.callsOf('save_skill_content')[0]?.args).toEqual({ profileId: 'p1', name: 'commit-style', content: NEW_SKILL_TEMPLATE })
    expect(bridge.callsOf('restart_agent')).toEqual([])
    expect(find(root, '[data-skills-tab]').dataset.view).toBe('list')
    expect(all(root, '[data-file-row]').map((row) => row.dataset.name)).toEqual(['commit-style'])
  })

  it('a click opens the file; Delete removes it and returns to the list', async () => {
    const { root } = await showSkills(['commit-style'], [])
    await click(find(root, '[data-file-row]'))
    expect(find(root, '[data-editor-title]').textContent).toBe('commit-style')
    expect(root.querySelector('[data-editor-name]')).toBeNull()
    expect((find(root, '[data-editor-content]') as HTMLTextAreaElement).value).toBe('Skill text\n')
    await click(buttonNamed(root, 'Delete'))
    expect(bridge.callsOf('delete_skill')[0]?.args).toEqual({ profileId: 'p1', name: 'commit-style' })
    expect(find(root, '[data-skills-tab]').dataset.view).toBe('list')
  })

  it('a host opens a new skill through the exposed openNew and sees the view', async () => {
    const tab = ref<{ view: string; openNew(): void } | null>(null)
    const Host = defineComponent({ setup: () => () => h(SkillsTab, { ref: tab, hideDefaults: true }) })
    const { root } = (mounted = (await import('../../testdata/agentSettingsHost')).mountTab(Host))
    await flush()
    expect(tab.value?.view).toBe('list')
    tab.value?.openNew()
    await flush()
    expect(tab.value?.view).toBe('edit')
    expect(hasButton(root, 'Delete')).toBe(false)
  })
})
