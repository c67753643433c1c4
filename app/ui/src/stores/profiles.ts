// The agents (profiles) and their templates. One instance per page. Before
// list_profiles has answered there is no active agent, so the default
// connection is "local:default".

import { computed, readonly, ref } from 'vue'
import {
  commands,
  type ProfileDto,
  type ProfileSettings,
  type ProfileTemplateDto,
  type SharedMemoryStatsDto,
} from '../bindings'
import { defaultConnectionId, parseConnectionId } from '../lib/connectionId'

export const PROFILES_LOAD_FAILED = 'Failed to list agent profiles:'
export const TEMPLATES_LOAD_FAILED = 'Failed to list agent templates:'

const profiles = ref<ProfileDto[]>([])
const templates = ref<ProfileTemplateDto[]>([])
const activeProfile = computed(() => profiles.value.find((profile) => profile.isActive) ?? null)
const embeddedConnectionId = computed(() => defaultConnectionId(activeProfile.value))

/** Lists the agents again; a failure is logged and the old list stays. Never rejects. */
export async function reloadProfiles(): Promise<void> {
  try {
    profiles.value = await commands.listProfiles()
  } catch (error) {
    console.error(PROFILES_LOAD_FAILED, error)
  }
}

async function loadTemplates(): Promise<void> {
  try {
    templates.value = await commands.listProfileTemplates()
  } catch (error) {
    console.error(TEMPLATES_LOAD_FAILED, error)
  }
}

/** Start-up: the agents and the templates at the same time. Never rejects. */
export async function loadProfiles(): Promise<void> {
  await Promise.all([reloadProfiles(), loadTemplates()])
}

/** The agent whose local connection this is; null for a server's or an unknown id. */
export function profileForConnection(connectionId: string): ProfileDto | null {
  const parsed = parseConnectionId(connectionId)
  if (parsed?.kind !== 'local') return null
  return profiles.value.find((profile) => profile.id === parsed.profileId) ?? null
}

function templateFor(profile: ProfileDto): ProfileTemplateDto | null {
  return templates.value.find((template) => template.id === profile.template) ?? null
}

export interface NewProfile extends ProfileSettings {
  template: string
  sharedMemory: boolean
  defaultProviderFrom: string | null
}

// Every write awaits its command first: a rejection skips the reload, so the
// caller shows the error over an unchanged list.
async function createProfile(input: NewProfile): Promise<ProfileDto> {
  const { template, sharedMemory, defaultProviderFrom, name, description, icon, color } = input
  const created = await commands.createProfile(
    template,
    { name, description, icon, color },
    sharedMemory,
    defaultProviderFrom,
  )
  await reloadProfiles()
  return created
}

async function updateProfile(id: string, settings: ProfileSettings): Promise<void> {
  await commands.updateProfile(id, settings)
  await reloadProfiles()
}

async function deleteProfile(id: string): Promise<void> {
  await commands.deleteProfile(id)
  await reloadProfiles()
}

async function setSharedMemory(id: string, enabled: boolean): Promise<void> {
  await commands.setProfileSharedMemory(id, enabled)
  await reloadProfiles()
}

/**
 * Makes the agent the active one in the back end only; the page follows
 * through the navigation's switch. Rejects with the command's error.
 */
async function activateProfile(id: string): Promise<void> {
  await commands.setActiveProfile(id)
}

function sharedMemoryStats(): Promise<SharedMemoryStatsDto> {
  return commands.getSharedMemoryStats()
}

export function useProfiles() {
  return {
    profiles: readonly(profiles),
    templates: readonly(templates),
    activeProfile,
    embeddedConnectionId,
    templateFor,
    createProfile,
    updateProfile,
    deleteProfile,
    setSharedMemory,
    activateProfile,
    sharedMemoryStats,
  }
}
