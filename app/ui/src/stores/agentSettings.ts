// The settings of one agent, shared by the tabs of its settings page and by
// the onboarding steps that embed those tabs: one store per page, provided by
// the page and injected by its tabs.

import { computed, inject, provide, ref, type ComputedRef, type InjectionKey, type Ref } from 'vue'
import {
  commands,
  type AppConfigDto,
  type GeneralSettingsInput,
  type McpServerDto,
  type McpServerInput,
  type McpStatusDto,
  type ProfileDto,
  type SubagentDto,
  type ToolSummaryDto,
} from '../bindings'
import { errorMessage } from '../lib/ipc'
import { resyncChat } from './chatResync'
import { useProfiles } from './profiles'

export const NO_AGENT_SELECTED = 'No agent selected'
export const NO_SETTINGS_PAGE = 'useAgentSettings() needs an agent settings page above it'
export const CONFIG_RESTART_FAILED = 'Saved, but the agent failed to restart with the new config'
export const SETTINGS_RESTART_FAILED = 'Saved, but the agent failed to restart with the new settings'
export const SERVER_RESTART_FAILED = 'Saved, but the agent failed to restart with the new server'
export const REMOVE_RESTART_FAILED = 'Removed, but the agent failed to restart afterwards'
export const SUBAGENTS_REFRESH_FAILED = 'Failed to refresh subagents:'
export const CHAT_RESYNC_FAILED = 'Failed to resync the chat after a settings change:'
export const LIVE_LIST_FAILED = "Failed to list the agent's skills, tools or MCP servers:"

/** The console text of a failed start of the agent `id`. */
export function startFailedText(id: string): string {
  return `Failed to start agent '${id}':`
}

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
  // Outside any component inject() answers undefined rather than the default.
  const settings = inject(AGENT_SETTINGS, null)
  if (settings === null || settings === undefined) throw new Error(NO_SETTINGS_PAGE)
  return settings
}

/** The store itself, without providing it (tests, and hosts that provide it their own way). */
export function createAgentSettings(profileId: () => string | null): AgentSettings {
  const profiles = useProfiles()
  const profile = computed(() => {
    const id = profileId()
    return id === null ? null : (profiles.profiles.value.find((entry) => entry.id === id) ?? null)
  })

  const configContent = ref('')
  const configPath = ref('')
  const isSaving = ref(false)
  const error = ref<string | null>(null)
  const systemPromptContent = ref('')
  const systemPromptPath = ref('')
  const isSavingSystemPrompt = ref(false)
  const systemPromptError = ref<string | null>(null)
  const structuredConfig = ref<AppConfigDto | null>(null)
  const isLoadingStructured = ref(false)
  const structuredError = ref<string | null>(null)
  const mcpServers = ref<McpStatusDto[]>([])
  const mcpError = ref<string | null>(null)
  const availableTools = ref<ToolSummaryDto[]>([])
  const availableSkills = ref<string[]>([])
  const availableSubagents = ref<SubagentDto[]>([])

  function requireId(): string {
    const id = profileId()
    if (id === null) throw new Error(NO_AGENT_SELECTED)
    return id
  }

  // A load that answers after the page moved to another agent belongs to the
  // agent it was made for, not to the one shown now.
  function stillShowing(id: string): boolean {
    return profileId() === id
  }

  async function loadConfig(): Promise<void> {
    error.value = null
    try {
      const id = requireId()
      const [path, content] = await Promise.all([commands.getConfigPath(id), commands.readConfig(id)])
      if (!stillShowing(id)) return
      configPath.value = path
      configContent.value = content
    } catch (failure) {
      error.value = errorMessage(failure)
    }
  }

  async function loadStructuredConfig(): Promise<void> {
    isLoadingStructured.value = true
    structuredError.value = null
    try {
      const id = requireId()
      const config = await commands.readConfigStructured(id)
      if (stillShowing(id)) structuredConfig.value = config
    } catch (failure) {
      structuredError.value = errorMessage(failure)
    } finally {
      isLoadingStructured.value = false
    }
  }

  async function loadSystemPrompt(): Promise<void> {
    systemPromptError.value = null
    try {
      const id = requireId()
      const [path, content] = await Promise.all([commands.getSystemPromptPath(id), commands.readSystemPrompt(id)])
      if (!stillShowing(id)) return
      systemPromptPath.value = path
      systemPromptContent.value = content
    } catch (failure) {
      systemPromptError.value = errorMessage(failure)
    }
  }

  async function saveSystemPrompt(text: string): Promise<boolean> {
    isSavingSystemPrompt.value = true
    systemPromptError.value = null
    try {
      await commands.saveSystemPrompt(requireId(), text)
      systemPromptContent.value = text
      return true
    } catch (failure) {
      systemPromptError.value = errorMessage(failure)
      return false
    } finally {
      isSavingSystemPrompt.value = false
    }
  }

  async function refreshLive(): Promise<void> {
    const shown = profile.value
    if (shown === null) return
    try {
      await commands.startAgent(shown.id)
    } catch (failure) {
      console.error(startFailedText(shown.id), failure)
      return
    }
    const connectionId = shown.embeddedConnectionId
    const [skills, tools, servers] = await Promise.allSettled([
      commands.listAvailableSkills(connectionId),
      commands.listAvailableTools(connectionId),
      commands.listMcpServerStatuses(connectionId),
    ])
    for (const result of [skills, tools, servers]) {
      if (result.status === 'rejected') console.error(LIVE_LIST_FAILED, result.reason)
    }
    if (!stillShowing(shown.id)) return
    if (skills.status === 'fulfilled') availableSkills.value = skills.value
    if (tools.status === 'fulfilled') availableTools.value = tools.value
    if (servers.status === 'fulfilled') mcpServers.value = servers.value
  }

  /** The chat follows a change of the active agent only; never rejects. */
  async function resyncChatIfActive(): Promise<void> {
    if (profile.value?.isActive !== true) return
    try {
      await resyncChat()
    } catch (failure) {
      console.error(CHAT_RESYNC_FAILED, failure)
    }
  }

  async function refreshSubagents(): Promise<void> {
    try {
      const id = requireId()
      const listed = await commands.listSubagents(id)
      if (stillShowing(id)) availableSubagents.value = listed
    } catch (failure) {
      console.error(SUBAGENTS_REFRESH_FAILED, failure)
    }
  }

  /**
   * Writes, re-reads the settings, restarts the agent and lets the live lists
   * and the chat catch up. Answers true only when all of it worked; a failed
   * write or restart leaves its text in `holder`. Never rejects.
   */
  async function saveThenRestart(
    holder: Ref<string | null>,
    write: (id: string) => Promise<unknown>,
    restartFailed: string,
  ): Promise<boolean> {
    holder.value = null
    let id: string
    try {
      id = requireId()
      await write(id)
    } catch (failure) {
      holder.value = errorMessage(failure)
      return false
    }
    await Promise.all([loadStructuredConfig(), loadConfig()])
    try {
      await commands.restartAgent(id)
    } catch (failure) {
      holder.value = `${restartFailed}: ${errorMessage(failure)}`
      return false
    }
    await Promise.all([refreshLive(), resyncChatIfActive()])
    return true
  }

  async function saveConfig(text: string): Promise<boolean> {
    isSaving.value = true
    try {
      return await saveThenRestart(error, (id) => commands.saveConfig(id, text), CONFIG_RESTART_FAILED)
    } finally {
      isSaving.value = false
    }
  }

  function saveGeneralSettings(settings: GeneralSettingsInput): Promise<boolean> {
    return saveThenRestart(
      structuredError,
      (id) => commands.saveGeneralSettings(id, settings),
      SETTINGS_RESTART_FAILED,
    )
  }

  async function getMcpServer(name: string): Promise<McpServerDto | null> {
    mcpError.value = null
    try {
      return await commands.getMcpServer(requireId(), name)
    } catch (failure) {
      mcpError.value = errorMessage(failure)
      return null
    }
  }

  function saveMcpServer(name: string, input: McpServerInput, originalName: string | null): Promise<boolean> {
    return saveThenRestart(
      mcpError,
      (id) => commands.saveMcpServer(id, name, originalName, input),
      SERVER_RESTART_FAILED,
    )
  }

  function deleteMcpServer(name: string): Promise<boolean> {
    return saveThenRestart(mcpError, (id) => commands.deleteMcpServer(id, name), REMOVE_RESTART_FAILED)
  }

  // Skills need no restart here: the back end reloads the agent's skills
  // itself; the lists and the chat's skill picker follow.
  async function afterSkillChange(): Promise<void> {
    await Promise.all([refreshLive(), resyncChatIfActive()])
  }

  async function getSkillContent(name: string): Promise<string> {
    return commands.getSkillContent(requireId(), name)
  }

  async function saveSkill(name: string, text: string): Promise<void> {
    await commands.saveSkillContent(requireId(), name, text)
    await afterSkillChange()
  }

  async function deleteSkill(name: string): Promise<void> {
    await commands.deleteSkill(requireId(), name)
    await afterSkillChange()
  }

  async function getSubagentContent(name: string): Promise<string> {
    return commands.getSubagentContent(requireId(), name)
  }

  async function saveSubagent(name: string, text: string): Promise<void> {
    await commands.saveSubagentContent(requireId(), name, text)
    await refreshSubagents()
  }

  async function deleteSubagent(name: string): Promise<void> {
    await commands.deleteSubagent(requireId(), name)
    await refreshSubagents()
  }

  function loadAll(): void {
    structuredConfig.value = null
    configContent.value = ''
    configPath.value = ''
    systemPromptContent.value = ''
    systemPromptPath.value = ''
    availableSkills.value = []
    availableTools.value = []
    mcpServers.value = []
    availableSubagents.value = []
    void loadStructuredConfig()
    void loadConfig()
    void loadSystemPrompt()
    void refreshSubagents()
    void refreshLive()
  }

  return {
    profile,
    configContent,
    configPath,
    isSaving,
    error,
    systemPromptContent,
    systemPromptPath,
    isSavingSystemPrompt,
    systemPromptError,
    structuredConfig,
    isLoadingStructured,
    structuredError,
    mcpServers,
    mcpError,
    availableTools,
    availableSkills,
    availableSubagents,
    loadAll,
    refreshLive,
    loadConfig,
    saveConfig,
    loadSystemPrompt,
    saveSystemPrompt,
    loadStructuredConfig,
    saveGeneralSettings,
    getMcpServer,
    saveMcpServer,
    deleteMcpServer,
    getSkillContent,
    saveSkill,
    deleteSkill,
    getSubagentContent,
    saveSubagent,
    deleteSubagent,
    refreshSubagents,
  }
}
