// A small stateful stand-in for the back end of the agents: profiles and
// templates, each agent's settings, identity file, projects and onboarding
// state, and the shared providers. Answers through the answering bridge;
// a test makes any command fail by putting its error into `failures`.

import type { AppConfigDto, ProfileDto, ProjectDto, ProviderDto } from '../bindings'
import { installAnsweringBridge, type Answer } from './answeringBridge'

export function profileRecord(id: string, extra: Partial<ProfileDto> = {}): ProfileDto {
  return {
    id,
    name: id.toUpperCase(),
    description: '',
    icon: 'bot',
    color: '',
    template: 'general',
    createdAt: 1,
    isActive: false,
    onboarded: false,
    embeddedConnectionId: `local:${id}`,
    dir: `/data/profiles/${id}`,
    sharedMemory: false,
    ...extra,
  }
}

export function providerRecord(name: string, ready: boolean): ProviderDto {
  return {
    name,
    kind: 'openai',
    apiBase: 'http://127.0.0.1:9/v1',
    defaultModel: 'm',
    models: ['m'],
    envVar: `${name.toUpperCase()}_API_KEY`,
    hasApiKey: ready,
    timeoutSecs: null,
    maxTokens: null,
    contextWindow: null,
    replayThinking: false,
    effort: 'default',
  }
}

export function projectRecord(id: string, profileId: string, extra: Partial<ProjectDto> = {}): ProjectDto {
  return {
    id,
    profileId,
    name: id,
    path: `/home/u/${id}`,
    createdAt: 1,
    lastOpenedAt: null,
    connectionId: `local:${profileId}/${id}`,
    isOpen: false,
    alsoUsedBy: [],
    isHomeDir: false,
    folderMissing: false,
    allowShell: null,
    ...extra,
  }
}

export interface BackendState {
  profiles: ProfileDto[]
  templates: { id: string; name: string; description: string; icon: string }[]
  providers: ProviderDto[]
  configs: Record<string, AppConfigDto>
  prompts: Record<string, string>
  projects: Record<string, ProjectDto[]>
  onboarding: Record<string, { completed: boolean; step: string }>
  sharedMemory: { available: boolean; notes: number }
  /** Command name → the error its next calls reject with. */
  failures: Record<string, unknown>
}

export function defaultConfig(defaultProvider = 'openai'): AppConfigDto {
  return { defaultProvider, maxIterations: 10, allowShell: false, alwaysAllowedTools: ['read_file'], defaultSkills: ['notes'] }
}

type Args = Record<string, unknown> | undefined

function text(args: Args, key: string): string {
  return String(args?.[key] ?? '')
}

export function installAgentBackend(initial: Partial<BackendState>) {
  const state: BackendState = {
    profiles: [],
    templates: [{ id: 'general', name: 'General', description: 'A general assistant', icon: 'ai-brain' }],
    providers: [],
    configs: {},
    prompts: {},
    projects: {},
    onboarding: {},
    sharedMemory: { available: false, notes: 0 },
    failures: {},
    ...initial,
  }
  const active = () => state.profiles.find((profile) => profile.isActive) ?? null
  const onboardingOf = (id: string) => (state.onboarding[id] ??= { completed: false, step: 'welcome' })
  const profileOf = (id: string) => {
    const found = state.profiles.find((profile) => profile.id === id)
    if (found === undefined) throw { kind: 'not_found', message: `no agent ${id}` }
    return found
  }

  const answers: Record<string, Answer> = {
    list_profiles: () => state.profiles.map((profile) => ({ ...profile })),
    list_profile_templates: () => state.templates,
    create_profile: (args) => {
      const settings = args?.settings as { name: string; description: string; icon: string; color: string }
      const created = profileRecord(`agent${state.profiles.length + 1}`, { ...settings, template: text(args, 'template') })
      state.profiles.push(created)
      state.configs[created.id] = defaultConfig()
      return created
    },
    set_active_profile: (args) => {
      for (const profile of state.profiles) profile.isActive = profile.id === text(args, 'id')
      return profileOf(text(args, 'id'))
    },
    update_profile: (args) => Object.assign(profileOf(text(args, 'id')), args?.settings as object),
    delete_profile: (args) => {
      state.profiles = state.profiles.filter((profile) => profile.id !== text(args, 'id'))
      return null
    },
    set_profile_shared_memory: (args) =>
      Object.assign(profileOf(text(args, 'id')), { sharedMemory: args?.enabled === true }),
    get_shared_memory_stats: () => state.sharedMemory,
    read_config_structured: (args) => state.configs[text(args, 'profileId')] ?? defaultConfig(),
    save_general_settings: (args) => {
      state.configs[text(args, 'profileId')] = args?.settings as AppConfigDto
      return null
    },
    get_config_path: (args) => `/data/profiles/${text(args, 'profileId')}/config.toml`,
    read_config: () => '',
    restart_agent: () => null,
    start_agent: () => null,
    list_available_skills: () => [],
    list_available_tools: () => [],
    list_mcp_server_statuses: () => [],
    list_subagents: () => [],
    get_system_prompt_path: (args) => `/data/profiles/${text(args, 'profileId')}/system.md`,
    read_system_prompt: (args) => state.prompts[text(args, 'profileId')] ?? '',
    save_system_prompt: (args) => {
      state.prompts[text(args, 'profileId')] = text(args, 'content')
      return null
    },
    list_providers: () => state.providers.map((provider) => ({ ...provider })),
    list_known_providers: () => [],
    list_projects: (args) => state.projects[text(args, 'profileId')] ?? [],
    set_project_allow_shell: (args) => {
      for (const list of Object.values(state.projects)) {
        const found = list.find((project) => project.id === text(args, 'id'))
        if (found !== undefined) return Object.assign(found, { allowShell: args?.allowShell ?? null })
      }
      throw { kind: 'not_found', message: 'no such project' }
    },
    get_onboarding_state: () => {
      const agent = active()
      return agent === null ? { completed: false, step: 'welcome' } : onboardingOf(agent.id)
    },
    set_onboarding_step: (args) => {
      const agent = active()
      if (agent !== null) onboardingOf(agent.id).step = text(args, 'step')
      return null
    },
    complete_onboarding: () => {
      const agent = active()
      if (agent !== null) {
        onboardingOf(agent.id).completed = true
        agent.onboarded = true
      }
      return null
    },
    reset_onboarding: () => {
      const agent = active()
      if (agent !== null) state.onboarding[agent.id] = { completed: false, step: 'welcome' }
      return null
    },
    get_analytics_enabled: () => true,
    set_analytics_enabled: () => null,
    track_view_opened: () => null,
    list_servers: () => [],
    list_connections: () => [],
    list_all_sessions: () => [],
    get_connection_work_dir: () => '/data/workspace',
    list_models: () => ({ defaultProvider: 'openai', providers: [] }),
  }
  // Every answer first checks whether the test wants it to fail.
  const guarded: Record<string, Answer> = {}
  for (const [command, answer] of Object.entries(answers)) {
    guarded[command] = (args) => {
      if (command in state.failures) throw state.failures[command]
      return answer(args)
    }
  }
  const bridge = installAnsweringBridge(guarded)
  return { state, bridge, commandsCalled: () => bridge.calls.map((call) => call.cmd) }
}
