// @vitest-environment happy-dom
// The agent settings page over the real stores and bindings, with a stateful
// stand-in back end: the frame, and the General, Projects and System Prompt
// tabs' sequences and texts.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, type App } from 'vue'
import { RouterView, createMemoryHistory, createRouter, type Router } from 'vue-router'
import {
  defaultConfig,
  installAgentBackend,
  profileRecord,
  projectRecord,
  providerRecord,
  type BackendState,
} from '../testdata/agentBackend'

const settle = async () => {
  for (let i = 0; i < 8; i++) {
    await new Promise((resolve) => setTimeout(resolve, 0))
    await nextTick()
  }
}

let app: App | null = null
let backend: ReturnType<typeof installAgentBackend>
let router: Router

const stub = (view: string) => ({ render: () => h('p', { 'data-view': view }) })

async function open(id: string, initial: Partial<BackendState>): Promise<void> {
  vi.resetModules()
  localStorage.clear()
  backend = installAgentBackend({
    providers: [providerRecord('openai', true)],
    ...initial,
  })
  const profiles = await import('../stores/profiles')
  await profiles.loadProfiles()
  const { default: AgentSettingsView } = await import('./AgentSettingsView.vue')
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', name: 'chat', component: stub('chat') },
      { path: '/onboarding', name: 'onboarding', component: stub('onboarding') },
      { path: '/agents/:id/settings', name: 'agent-settings', component: AgentSettingsView, props: true },
    ],
  })
  await router.push(`/agents/${id}/settings`)
  const root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp({ render: () => h(RouterView) })
  app.use(router)
  app.mount(root)
  await settle()
}

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

const text = (selector: string) => document.querySelector(selector)?.textContent?.trim() ?? null
const general = (selector: string) => document.querySelector<HTMLElement>(`[data-agent-settings-panel="general"] ${selector}`)

async function click(element: HTMLElement | null): Promise<void> {
  if (element === null) throw new Error('nothing to click')
  element.click()
  await settle()
}

function buttonNamed(label: string, within: ParentNode = document): HTMLButtonElement | null {
  return [...within.querySelectorAll<HTMLButtonElement>('button')].find((button) => button.textContent?.trim() === label) ?? null
}

async function type(element: HTMLInputElement | HTMLTextAreaElement | null, value: string): Promise<void> {
  if (element === null) throw new Error('no field to type into')
  element.value = value
  element.dispatchEvent(new Event('input'))
  await settle()
}

async function choose(element: HTMLSelectElement | null, value: string): Promise<void> {
  if (element === null) throw new Error('no select')
  element.value = value
  element.dispatchEvent(new Event('change'))
  await settle()
}

const twoAgents = () => [
  profileRecord('a', { name: 'Ada', isActive: true, onboarded: true }),
  profileRecord('b', { name: 'Bob', onboarded: true }),
]

describe('the frame', () => {
  it("names a missing agent and leads back to the chat", async () => {
    await open('nobody', { profiles: twoAgents() })
    expect(text('[data-agent-missing] p')).toBe("This agent doesn't exist anymore.")
    await click(buttonNamed('Back to chat'))
    expect(router.currentRoute.value.name).toBe('chat')
  })

  it('shows the eight tabs in order, keeps every panel mounted, loads the agent and reports the view', async () => {
    await open('b', { profiles: twoAgents(), configs: { b: defaultConfig() } })
    const tabs = [...document.querySelectorAll('[data-agent-settings-tab]')].map((tab) => [
      tab.getAttribute('data-agent-settings-tab'),
      tab.textContent?.trim(),
    ])
    expect(tabs).toEqual([
      ['general', 'General'],
      ['projects', 'Projects'],
      ['system-prompt', 'System Prompt'],
      ['tools', 'Tools'],
      ['subagents', 'Subagents'],
      ['skills', 'Skills'],
      ['mcp', 'MCP'],
      ['advanced', 'Advanced'],
    ])
    expect(document.querySelectorAll('[data-agent-settings-panel]')).toHaveLength(8)
    expect(text('[data-agent-settings-name]')).toBe('Bob')
    expect(backend.bridge.callsOf('track_view_opened').map((call) => call.args)).toEqual([{ view: 'agent_settings' }])
    expect(backend.bridge.callsOf('read_config_structured').map((call) => call.args)).toEqual([{ profileId: 'b' }])
    expect(backend.commandsCalled()).toEqual(expect.arrayContaining(['list_providers', 'list_known_providers']))

    await router.replace({ name: 'agent-settings', params: { id: 'a' } })
    await settle()
    expect(text('[data-agent-settings-name]')).toBe('Ada')
    expect(backend.bridge.callsOf('read_config_structured').map((call) => call.args)).toEqual([
      { profileId: 'b' },
      { profileId: 'a' },
    ])
  })

  it('closes to the chat', async () => {
    await open('a', { profiles: twoAgents() })
    await click(document.querySelector<HTMLElement>('[data-agent-settings-close]'))
    expect(router.currentRoute.value.name).toBe('chat')
  })
})

describe('the General tab', () => {
  // [what changes, the edit, the commands that must run, the commands that must not]
  const rows: Array<[string, () => Promise<void>, Array<[string, unknown]>, string[]]> = [
    [
      'only the identity',
      () => type(general('input[type="text"]') as HTMLInputElement, 'Ada Lovelace'),
      [['update_profile', { id: 'a', settings: { name: 'Ada Lovelace', description: '', icon: 'bot', color: '' } }]],
      ['save_general_settings', 'restart_agent'],
    ],
    [
      'only the general settings',
      () => type(general('[data-max-iterations]') as HTMLInputElement, '25'),
      [
        [
          'save_general_settings',
          {
            profileId: 'a',
            settings: {
              defaultProvider: 'openai',
              maxIterations: 25,
              allowShell: false,
              alwaysAllowedTools: ['read_file'],
              defaultSkills: ['notes'],
            },
          },
        ],
        ['restart_agent', { profileId: 'a' }],
      ],
      ['update_profile'],
    ],
  ]
  for (const [what, edit, expected, absent] of rows) {
    it(`saving ${what}`, async () => {
      await open('a', { profiles: twoAgents(), configs: { a: defaultConfig('openai') } })
      expect(general('[data-general-cancel]')).toBeNull()
      await edit()
      expect(general('[data-general-cancel]')).not.toBeNull()
      await click(general('[data-general-save]'))
      for (const [command, args] of expected) expect(backend.bridge.callsOf(command).at(-1)?.args).toEqual(args)
      for (const command of absent) expect(backend.commandsCalled()).not.toContain(command)
      expect(general('[data-general-save]')?.hasAttribute('disabled')).toBe(true)
      expect(general('[data-general-error]')).toBeNull()
    })
  }

  it('refuses a blank name, and shows a failed restart after the save with its text', async () => {
    await open('a', { profiles: twoAgents(), configs: { a: defaultConfig('openai') } })
    await type(general('input[type="text"]') as HTMLInputElement, '  ')
    await click(general('[data-general-save]'))
    expect(text('[data-general-error]')).toBe('Give the agent a name.')
    expect(backend.commandsCalled()).not.toContain('update_profile')

    await click(general('[data-general-cancel]'))
    expect((general('input[type="text"]') as HTMLInputElement).value).toBe('Ada')
    expect(general('[data-general-error]')).toBeNull()

    backend.state.failures.restart_agent = { kind: 'other', message: 'the agent would not start' }
    await type(general('[data-max-iterations]') as HTMLInputElement, '3')
    await click(general('[data-general-save]'))
    expect(text('[data-general-error]')).toBe(
      'Saved, but the agent failed to restart with the new settings: the agent would not start',
    )
    expect(backend.state.configs.a?.maxIterations).toBe(3)
  })

  it("says when the default provider isn't one of the providers, and marks providers without a key", async () => {
    await open('a', {
      profiles: twoAgents(),
      providers: [providerRecord('openai', true), providerRecord('gemini', false)],
      configs: { a: defaultConfig('mistral') },
    })
    expect(text('[data-unknown-provider]')).toBe(
      "mistral isn't one of the providers. Add it in Settings → Providers or pick another here.",
    )
    const options = [...general('[data-default-provider]')!.querySelectorAll('option')].map((option) => option.textContent)
    expect(options).toEqual(['Pick a provider', 'openai', 'gemini · no API key'])
  })

  // [shared store, notes, the row's text or null for no row]
  const memoryRows: Array<[boolean, number, string | null]> = [
    [false, 3, null],
    [true, 0, 'holds 0 notes.'],
    [true, 1, 'holds 1 note.'],
    [true, 2, 'holds 2 notes.'],
  ]
  for (const [available, notes, fragment] of memoryRows) {
    it(`shared memory ${available ? 'with' : 'without'} the shared store, ${notes} notes`, async () => {
      await open('a', { profiles: twoAgents(), sharedMemory: { available, notes } })
      const row = text('[data-shared-memory-text]')
      if (fragment === null) expect(row).toBeNull()
      else expect(row).toContain(`Shared memory works with any model and ${fragment} Remote servers keep their own memory.`)
    })
  }

  it('offers no deletion with a single agent', async () => {
    await open('a', { profiles: [profileRecord('a', { isActive: true, onboarded: true })] })
    expect(general('[data-delete-agent]')).toBeNull()
  })

  it('deletes the active agent after asking: a refusal stays in the dialog, then it switches away first', async () => {
    await open('a', {
      profiles: [
        profileRecord('a', { name: 'Ada', isActive: true, onboarded: true }),
        profileRecord('b', { name: 'Bob' }),
        profileRecord('c', { name: 'Cy', onboarded: true }),
      ],
      onboarding: { c: { completed: true, step: 'mcp' } },
    })
    await click(general('[data-delete-agent]'))
    const dialog = document.querySelector('[data-delete-agent-dialog]')!
    expect(text('[data-delete-agent-dialog] h2')).toBe('Delete Ada?')
    expect(dialog.textContent).toContain("You'll be switched to the default agent first.")
    expect(dialog.textContent).toContain(
      "This deletes the agent's folder: its configuration and API keys, skills, subagents, history, memory and workspace. It can't be undone.",
    )

    backend.state.failures.delete_profile = { kind: 'other', message: 'the folder is busy' }
    await click(document.querySelector<HTMLElement>('[data-confirm-delete]'))
    expect(text('[data-delete-error]')).toBe('the folder is busy')
    expect(document.querySelector('[data-delete-agent-dialog]')).not.toBeNull()
    // The switch came first and stays.
    expect(backend.bridge.callsOf('set_active_profile').map((call) => call.args)).toEqual([{ id: 'c' }])

    delete backend.state.failures.delete_profile
    await click(document.querySelector<HTMLElement>('[data-confirm-delete]'))
    expect(backend.bridge.callsOf('delete_profile').at(-1)?.args).toEqual({ id: 'a' })
    expect(router.currentRoute.value.name).toBe('chat')
    expect(backend.state.profiles.map((profile) => profile.id)).toEqual(['b', 'c'])
  })

  it('runs the setup again for an agent that is not active: switch, reset, onboarding', async () => {
    await open('b', { profiles: twoAgents() })
    await click(general('[data-run-setup]'))
    const called = backend.commandsCalled()
    expect(backend.bridge.callsOf('set_active_profile').map((call) => call.args)).toEqual([{ id: 'b' }])
    expect(called.indexOf('reset_onboarding')).toBeGreaterThan(called.indexOf('set_active_profile'))
    expect(router.currentRoute.value.name).toBe('onboarding')
  })
})

describe('the System Prompt tab', () => {
  const panel = (selector: string) =>
    document.querySelector<HTMLElement>(`[data-agent-settings-panel="system-prompt"] ${selector}`)

  it('discards back to the stored text, keeps the draft when a save fails, and saves without a restart', async () => {
    await open('a', { profiles: twoAgents(), prompts: { a: 'You are Ada.' } })
    const editor = () => panel('[data-system-prompt-editor]') as HTMLTextAreaElement
    expect(editor().value).toBe('You are Ada.')
    expect(text('[data-system-prompt-path]')).toBe('/data/profiles/a/system.md')
    expect(panel('[data-system-prompt-save]')?.hasAttribute('disabled')).toBe(true)

    await type(editor(), 'You are Ada, terse.')
    await click(panel('[data-system-prompt-discard]'))
    expect(editor().value).toBe('You are Ada.')

    await type(editor(), 'You are Ada, terse.')
    backend.state.failures.save_system_prompt = { kind: 'io', message: 'read-only folder' }
    await click(panel('[data-system-prompt-save]'))
    expect([editor().value, text('[data-system-prompt-error]')]).toEqual(['You are Ada, terse.', 'read-only folder'])

    delete backend.state.failures.save_system_prompt
    await click(panel('[data-system-prompt-save]'))
    expect(backend.state.prompts.a).toBe('You are Ada, terse.')
    expect(panel('[data-system-prompt-error]')).toBeNull()
    expect(backend.commandsCalled()).not.toContain('restart_agent')
  })
})

describe('the Projects tab', () => {
  const shellSelect = (id: string) =>
    document.querySelector<HTMLSelectElement>(`[data-project-row="${id}"] [data-project-shell]`)

  it("lists the page's agent's projects with their marks and maps the shell select", async () => {
    await open('b', {
      profiles: twoAgents(),
      configs: { b: { ...defaultConfig(), allowShell: true } },
      projects: {
        b: [
          projectRecord('site', 'b', { isOpen: true }),
          projectRecord('home', 'b', { isHomeDir: true, folderMissing: true, allowShell: true, alsoUsedBy: [{ id: 'a', name: 'Ada' }] }),
        ],
      },
    })
    expect(text('[data-projects-heading]')).toBe('Projects (2)')
    expect(text('[data-shell-on-note]')).toBe(
      'Shell commands are on for this agent, so it can run any command inside these folders unless a project turns them off.',
    )
    expect(text('[data-project-row="site"] [data-project-running]')).toBe('running')
    expect(text('[data-project-row="home"] [data-project-missing]')).toContain('Folder not found.')
    expect([...document.querySelectorAll('[data-project-row="home"] [data-project-warning]')].map((line) => line.textContent)).toEqual([
      'Your home folder: the agent can read and change everything in it.',
      'Also used by Ada: they could edit the same files at the same time.',
    ])
    const labels = [...shellSelect('site')!.querySelectorAll('option')].map((option) => option.textContent)
    expect(labels).toEqual(['Shell: agent (on)', 'Shell: on', 'Shell: off'])
    expect([shellSelect('site')!.value, shellSelect('home')!.value]).toEqual(['agent', 'on'])

    // [project, choice, the setting sent, or undefined for no call]
    const rows: Array<[string, string, boolean | null | undefined]> = [
      ['site', 'agent', undefined],
      ['site', 'off', false],
      ['home', 'on', undefined],
      ['home', 'agent', null],
    ]
    for (const [project, choice, sent] of rows) {
      const before = backend.bridge.callsOf('set_project_allow_shell').length
      await choose(shellSelect(project), choice)
      const calls = backend.bridge.callsOf('set_project_allow_shell')
      if (sent === undefined) expect(calls.length).toBe(before)
      else expect(calls.slice(before).map((call) => call.args)).toEqual([{ id: project, allowShell: sent }])
    }
    expect([shellSelect('site')!.value, shellSelect('home')!.value]).toEqual(['off', 'agent'])
  })

  it('says when there are no projects', async () => {
    await open('a', { profiles: twoAgents() })
    expect(text('[data-no-projects]')).toBe("No projects yet. Chats run in the agent's own workspace until you add one.")
    expect(text('[data-projects-heading]')).toBe('Projects (0)')
  })
})
