// The providers every agent shares, and the catalogue of well-known ones. One
// instance per page. A change is saved, then every agent is restarted on it,
// then the chat picks the new catalogue up.

import { readonly, ref } from 'vue'
import { commands, type KnownProviderDto, type ProviderDto, type ProviderInput } from '../bindings'
import { errorMessage } from '../lib/ipc'
import { resyncChat } from './chatResync'

export const KNOWN_PROVIDERS_LOAD_FAILED = 'Failed to load known providers:'
export const RESYNC_FAILED = 'Failed to resync after restarting the agents:'
export const SAVE_RESTART_FAILED = 'Saved, but an agent failed to restart with the new provider'
export const DELETE_RESTART_FAILED = 'Removed, but an agent failed to restart afterwards'

const providers = ref<ProviderDto[]>([])
const providersError = ref<string | null>(null)
const knownProviders = ref<KnownProviderDto[]>([])

/** Lists the providers again; a failure becomes `providersError`. Never rejects. */
async function loadProviders(): Promise<void> {
  try {
    providers.value = await commands.listProviders()
  } catch (error) {
    providersError.value = errorMessage(error)
  }
}

async function loadKnownProviders(): Promise<void> {
  try {
    knownProviders.value = await commands.listKnownProviders()
  } catch (error) {
    console.error(KNOWN_PROVIDERS_LOAD_FAILED, error)
  }
}

async function changeProviders(change: () => Promise<unknown>, restartFailed: string): Promise<boolean> {
  providersError.value = null
  try {
    await change()
  } catch (error) {
    providersError.value = errorMessage(error)
    return false
  }
  await loadProviders()
  try {
    await commands.restartAllAgents()
  } catch (error) {
    providersError.value = `${restartFailed}: ${errorMessage(error)}`
    return false
  }
  try {
    await resyncChat()
  } catch (error) {
    console.error(RESYNC_FAILED, error)
  }
  return true
}

/** Saves a provider and restarts the agents on it; answers whether all of it worked. */
function saveProvider(name: string, input: ProviderInput): Promise<boolean> {
  return changeProviders(() => commands.saveProvider(name, input), SAVE_RESTART_FAILED)
}

/** Removes a provider and restarts the agents; answers whether all of it worked. */
function deleteProvider(name: string): Promise<boolean> {
  return changeProviders(() => commands.deleteProvider(name), DELETE_RESTART_FAILED)
}

export function useSettings() {
  return {
    providers: readonly(providers),
    providersError: readonly(providersError),
    knownProviders: readonly(knownProviders),
    loadProviders,
    loadKnownProviders,
    saveProvider,
    deleteProvider,
  }
}
