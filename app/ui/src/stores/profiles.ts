// The agents (profiles) store. A stub: it lists nothing yet, so the default
// connection stays "local:default"; the profiles subsystem fills it in.

import { computed, readonly, ref } from 'vue'
import { defaultConnectionId } from '../lib/connectionId'

/** The fields of an agent record the root relies on. */
export interface ProfileSummary {
  id: string
  name: string
  isActive: boolean
  embeddedConnectionId: string
}

const profiles = ref<ProfileSummary[]>([])
const activeProfile = computed(() => profiles.value.find((profile) => profile.isActive) ?? null)
const embeddedConnectionId = computed(() => defaultConnectionId(activeProfile.value))

/** Start-up: lists the agents and the agent templates at the same time. Stub: does nothing. */
async function loadProfilesAndTemplates(): Promise<void> {}

export function useProfiles() {
  return {
    profiles: readonly(profiles),
    activeProfile,
    embeddedConnectionId,
    loadProfilesAndTemplates,
  }
}
