// What the agent behind the chat's current connection offers (its model
// catalogue and skills) and what the user chose for the next session: model,
// mode, effort and skills. One instance per page; nothing of it is persisted.

import { computed, readonly, ref, watch } from 'vue'
import { commands, events, type EffortLevel, type ProviderModelsDto, type SessionMode } from '../bindings'
import { isConnectionOfProfile, parseConnectionId } from '../lib/connectionId'
import { isStartingError } from '../lib/ipc'
import { useProfiles } from './profiles'
import { currentConnectionId } from './servers'
import { useSessions, type NewSessionSettings } from './sessions'

export const MODELS_REFRESH_FAILED = 'Failed to refresh models:'
export const DEFAULT_SKILLS_FAILED = 'Failed to load default skills:'
export const SESSION_SWITCH_REFRESH_FAILED = 'Failed to refresh agent info for session switch:'
export const READY_REFRESH_FAILED = 'Failed to refresh agent info after embedded connection became ready:'

const availableProviders = ref<ProviderModelsDto[]>([])
const defaultProvider = ref('')
const availableSkills = ref<string[]>([])
const selectedProvider = ref<string | null>(null)
const selectedModel = ref<string | null>(null)
const selectedSkills = ref<string[]>([])
const selectedMode = ref<SessionMode>('code')
const selectedEffort = ref<EffortLevel | null>(null)
const defaultSkills = ref<string[]>([])
// Default skills put into the selection once: one the user removed stays removed.
const addedDefaults = new Set<string>()
let initialized = false

const sessions = useSessions()
const profiles = useProfiles()

/** The selected session's connection, else the current selection's. */
const chatConnectionId = computed(() => sessions.activeConnectionForSession.value ?? currentConnectionId.value)

function setModel(provider: string, model: string): void {
  selectedProvider.value = provider
  selectedModel.value = model
}

function setMode(mode: SessionMode): void {
  selectedMode.value = mode
}

function setEffort(effort: EffortLevel | null): void {
  selectedEffort.value = effort
}

function newSessionSettings(): NewSessionSettings {
  return { mode: selectedMode.value, effort: selectedEffort.value }
}

function toggleSkill(name: string): void {
  if (selectedSkills.value.includes(name)) removeSkill(name)
  else selectedSkills.value = [...selectedSkills.value, name]
}

function removeSkill(name: string): void {
  selectedSkills.value = selectedSkills.value.filter((skill) => skill !== name)
}

async function loadModels(connectionId: string): Promise<void> {
  const catalogue = await commands.listModels(connectionId)
  defaultProvider.value = catalogue.defaultProvider
  availableProviders.value = catalogue.providers
  const kept = catalogue.providers.some(
    (provider) =>
      provider.name === selectedProvider.value &&
      selectedModel.value !== null &&
      provider.models.includes(selectedModel.value),
  )
  if (kept) return
  const fallback =
    catalogue.providers.find((provider) => provider.name === catalogue.defaultProvider) ?? catalogue.providers[0]
  if (fallback === undefined) return
  setModel(fallback.name, fallback.defaultModel)
}

/** Drops selected skills the agent no longer offers, and forgets them as added defaults. */
function setAvailableSkills(skills: string[]): void {
  availableSkills.value = skills
  selectedSkills.value = selectedSkills.value.filter((skill) => skills.includes(skill))
  for (const name of [...addedDefaults]) {
    if (!skills.includes(name)) addedDefaults.delete(name)
  }
}

function isActiveProfileEmbedded(connectionId: string): boolean {
  const profile = profiles.activeProfile.value
  if (profile === null) return false
  const parsed = parseConnectionId(connectionId)
  // An agent's own connection and its projects' all run its embedded engine.
  return parsed?.kind === 'local' && isConnectionOfProfile(connectionId, profile.id)
}

async function loadDefaultSkills(connectionId: string): Promise<void> {
  if (!isActiveProfileEmbedded(connectionId)) return
  try {
    const config = await commands.readConfigStructured(null)
    defaultSkills.value = config.defaultSkills ?? []
  } catch (error) {
    console.error(DEFAULT_SKILLS_FAILED, error)
    return
  }
  for (const name of defaultSkills.value) {
    if (addedDefaults.has(name)) continue
    addedDefaults.add(name)
    if (!selectedSkills.value.includes(name)) selectedSkills.value = [...selectedSkills.value, name]
  }
}

/** Reloads catalogue, skills and default skills for the chat's connection. Never rejects. */
export async function refreshAgentConfig(): Promise<void> {
  const connectionId = chatConnectionId.value
  const [models, skills] = await Promise.allSettled([
    loadModels(connectionId),
    commands.listAvailableSkills(connectionId),
  ])
  if (models.status === 'rejected' && !isStartingError(models.reason)) {
    console.error(MODELS_REFRESH_FAILED, models.reason)
  }
  if (skills.status === 'fulfilled') setAvailableSkills(skills.value)
  await loadDefaultSkills(connectionId)
}

/** Start-up, once per page: loads, then follows the chat's connection and its agent's restarts. */
export async function initAgentConfig(): Promise<void> {
  if (initialized) return
  initialized = true
  await refreshAgentConfig()
  watch(
    () => sessions.activeConnectionForSession.value,
    () => {
      refreshAgentConfig().catch((error: unknown) => console.error(SESSION_SWITCH_REFRESH_FAILED, error))
    },
  )
  // The selected session's skills are the start of the next new session's.
  watch(
    () => sessions.activeSession.value?.skills,
    (skills) => {
      if (skills !== undefined) selectedSkills.value = [...skills]
    },
  )
  await events.embeddedReady.listen(({ payload }) => {
    if (payload.connectionId !== currentConnectionId.value) return
    refreshAgentConfig().catch((error: unknown) => console.error(READY_REFRESH_FAILED, error))
  })
}

export function useAgentConfig() {
  return {
    availableProviders: readonly(availableProviders),
    defaultProvider: readonly(defaultProvider),
    availableSkills: readonly(availableSkills),
    selectedProvider: readonly(selectedProvider),
    selectedModel: readonly(selectedModel),
    selectedSkills: readonly(selectedSkills),
    selectedMode: readonly(selectedMode),
    selectedEffort: readonly(selectedEffort),
    defaultSkills: readonly(defaultSkills),
    setModel,
    setMode,
    setEffort,
    newSessionSettings,
    toggleSkill,
    removeSkill,
    refreshAgentConfig,
  }
}
