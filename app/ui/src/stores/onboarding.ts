// The onboarding state of the active agent: whether the first-run setup is
// done, and the step last reached. Loaded once per page (and again after the
// active agent changes); the router waits for it before every navigation.

import { readonly, ref } from 'vue'
import { commands } from '../bindings'

export const ONBOARDING_STEPS = ['welcome', 'agent', 'provider', 'system-prompt', 'skills', 'mcp'] as const
export type OnboardingStep = (typeof ONBOARDING_STEPS)[number]

export const ONBOARDING_LOAD_FAILED = 'Failed to load onboarding state:'
export const ONBOARDING_STEP_SAVE_FAILED = 'Failed to save onboarding step:'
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
    const state: unknown = await commands.getOnboardingState()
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
export function loadOnboardingState(): Promise<void> {
  loading ??= load()
  return loading
}

/** Forgets the loaded state and loads it again (the active agent changed). Never rejects. */
export function reloadOnboardingState(): Promise<void> {
  loading = null
  return loadOnboardingState()
}

/** Moves to `next` at once; a failed save is logged and the new step stays. */
async function setStep(next: OnboardingStep): Promise<void> {
  step.value = next
  try {
    await commands.setOnboardingStep(next)
  } catch (error) {
    console.error(ONBOARDING_STEP_SAVE_FAILED, error)
  }
}

/** Marks onboarding done; rejects with the command's error, leaving it not done. */
async function complete(): Promise<void> {
  await commands.completeOnboarding()
  completed.value = true
}

/** Starts onboarding over; rejects with the command's error before anything changes. */
async function reset(): Promise<void> {
  await commands.resetOnboarding()
  completed.value = false
  step.value = 'welcome'
}

export function useOnboarding() {
  return {
    completed: readonly(completed),
    step: readonly(step),
    setStep,
    complete,
    reset,
  }
}
