// The settings of one agent, shared by the tabs of its settings page and by
// the onboarding steps that embed those tabs: one store per page, provided by
// the page and injected by its tabs.

import { inject, provide, type ComputedRef, type InjectionKey, type Ref } from 'vue'
import type {
  AppConfigDto,
  GeneralSettingsInput,
  McpServerDto,
  McpServerInput,
  McpStatusDto,
  ProfileDto,
  SubagentDto,
  ToolSummaryDto,
} from '../bindings'

export const NO_AGENT_SELECTED = 'No agent selected'
export const NO_SETTINGS_PAGE = 'useAgentSettings() needs an agent settings page above it'

export interface AgentSettings {
  profile: ComputedRef<ProfileDto | null>
  configContent: Ref<string>
  configPath: Ref<string>
  isSaving: Ref<boolean>
  error: Ref<string | null>
  systemPromptContent: Ref<string>
  systemPromptPath: Ref<string>
  isSavingSystemPrompt: Ref<boolean>
  systemPromptError: Ref<string | null>
  structuredConfig: Ref<AppConfigDto | null>
  isLoadingStructured: Ref<boolean>
  structuredError: Ref<string | null>
  mcpServers: Ref<McpStatusDto[]>
  mcpError: Ref<string | null>
  availableTools: Ref<ToolSummaryDto[]>
  availableSkills: Ref<string[]>
  availableSubagents: Ref<SubagentDto[]>

  loadAll(): void
  refreshLive(): Promise<void>
  loadConfig(): Promise<void>
  saveConfig(text: string): Promise<boolean>
  loadSystemPrompt(): Promise<void>
  saveSystemPrompt(text: string): Promise<boolean>
  loadStructuredConfig(): Promise<void>
  saveGeneralSettings(settings: GeneralSettingsInput): Promise<boolean>
  getMcpServer(name: string): Promise<McpServerDto | null>
  saveMcpServer(name: string, input: McpServerInput, originalName: string | null): Promise<boolean>
  deleteMcpServer(name: string): Promise<boolean>
  getSkillContent(name: string): Promise<string>
  saveSkill(name: string, text: string): Promise<void>
  deleteSkill(name: string): Promise<void>
  getSubagentContent(name: string): Promise<string>
  saveSubagent(name: string, text: string): Promise<void>
  deleteSubagent(name: string): Promise<void>
  refreshSubagents(): Promise<void>
}

const AGENT_SETTINGS: InjectionKey<AgentSettings> = Symbol('agent-settings')

/** Builds the store for the agent `profileId()` names and provides it to the page's tabs. */
export function provideAgentSettings(profileId: () => string | null): AgentSettings {
  const settings = createAgentSettings(profileId)
  provide(AGENT_SETTINGS, settings)
  return settings
}

/** The store of the settings page above; throws NO_SETTINGS_PAGE without one. */
export function useAgentSettings(): AgentSettings {
  const settings = inject(AGENT_SETTINGS, null)
  if (settings === null) throw new Error(NO_SETTINGS_PAGE)
  return settings
}

function createAgentSettings(_profileId: () => string | null): AgentSettings {
  throw new Error('the agent settings store is not built yet')
}
