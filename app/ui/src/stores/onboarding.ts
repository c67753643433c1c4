// The onboarding state of the active agent: whether the first-run setup is
// done, and the step last reached. Loaded once per page; the router waits for
// it before every navigation.

import { readonly, ref } from 'vue'
import { invoke } from '../lib/ipc'

export const ONBOARDING_STEPS = ['welcome', 'agent', 'provider', 'system-prompt', 'skills', 'mcp'] as const
export type OnboardingStep = (typeof ONBOARDING_STEPS)[number]

export const ONBOARDING_LOAD_FAILED = 'Failed to load onboarding state:'
export const ONBOARDING_STATE_MALFORMED = 'get_onboarding_state answered an unexpected value'

/** A stored step the page does not know (or none) starts at the beginning. */
export function normalizeStep(stored: unknown): OnboardingStep {
  const known: readonly string[] = ONBOARDING_STEPS
  return typeof stored === 'string' && known.includes(stored) ? (stored as OnboardingStep) : 'welcome'
}

const completed = ref(false)
const step = ref<OnboardingStep>('welcome')
let loading: Promise<void> | null = null

async function load(): Promise<void> {
  try {
    const state = await invoke<unknown>('get_onboarding_state')
    if (typeof state !== 'object' || state === null || !('completed' in state)) {
      throw new Error(ONBOARDING_STATE_MALFORMED)
    }
    const record = state as { completed: unknown; step?: unknown }
    if (typeof record.completed !== 'boolean') throw new Error(ONBOARDING_STATE_MALFORMED)
    completed.value = record.completed
    step.value = normalizeStep(record.step)
  } catch (error) {
    console.error(ONBOARDING_LOAD_FAILED, error)
    // Better an unfinished setup than a user locked out of the application.
    completed.value = true
  }
}

/** Loads the state on the first call; later calls share that load. Never rejects. */
function ensureOnboardingLoaded(): Promise<void> {
  loading ??= load()
  return loading
}

export function useOnboarding() {
  return {
    completed: readonly(completed),
    step: readonly(step),
    ensureOnboardingLoaded,
  }
}
