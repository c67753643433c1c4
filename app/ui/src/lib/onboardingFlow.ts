// The onboarding flow's rules that do not depend on the page: which steps an
// agent goes through, how the counter and buttons read, which provider
// becomes the default, and the example identity text.

import type { ProviderDto } from '../bindings'
import { ONBOARDING_STEPS, type OnboardingStep } from '../stores/onboarding'

export const STEP_REQUIRED = ' · Required'
export const STEP_OPTIONAL = ' · Optional'
export const NO_TEMPLATE = 'There is no agent template to start from.'
export const NAME_HINT = 'Give your agent a name to continue.'
export const PROVIDER_HINT = 'Add an API key to at least one provider to continue.'
export const FALLBACK_AGENT_NAME = 'your agent'
export const USAGE_DATA_SAVE_FAILED = 'Failed to save the usage data setting:'
export const COMPLETE_FAILED = 'Failed to complete onboarding:'

/** The steps an agent goes through: the agent step only for the first agent. */
export function visibleSteps(firstAgent: boolean, providerHidden: boolean): OnboardingStep[] {
  return ONBOARDING_STEPS.filter(
    (step) => (step !== 'agent' || firstAgent) && (step !== 'provider' || !providerHidden),
  )
}

/** Where `step` stands among the visible steps; 0 for a step that is not among them. */
export function stepPosition(visible: readonly OnboardingStep[], step: OnboardingStep): number {
  return Math.max(0, visible.indexOf(step))
}

/** "Step n of m", marked required or optional where it applies; welcome is not counted. */
export function stepCounter(visible: readonly OnboardingStep[], step: OnboardingStep): string {
  const counter = `Step ${stepPosition(visible, step)} of ${visible.length - 1}`
  if (step === 'provider') return counter + STEP_REQUIRED
  if (step === 'skills' || step === 'mcp') return counter + STEP_OPTIONAL
  return counter
}

export function primaryLabel(step: OnboardingStep, last: boolean, busy: boolean): string {
  if (busy) return 'Saving…'
  if (step === 'welcome') return 'Get started'
  return last ? 'Start chatting' : 'Continue'
}

/** A provider is ready when it has a key, or needs none (a local server without a variable). */
export function readyProviderNames(
  providers: readonly Pick<ProviderDto, 'name' | 'hasApiKey' | 'envVar'>[],
): string[] {
  return providers.filter((provider) => provider.hasApiKey || provider.envVar === null).map((provider) => provider.name)
}

/**
 * The provider to make the default, or null to keep the current one. A
 * provider the user switched on during this visit wins over a default that
 * was already ready; a ready default is kept otherwise. Expects at least one
 * ready provider.
 */
export function chooseDefaultProvider(
  current: string,
  ready: readonly string[],
  becameReady: readonly string[],
): string | null {
  if (ready.includes(current) && !becameReady.includes(current)) return null
  const pick =
    becameReady.find((name) => ready.includes(name)) ?? (ready.includes(current) ? current : ready[0])
  return pick === undefined || pick === current ? null : pick
}

/** The trimmed draft name, else the agent's, else a generic one. */
export function agentDisplayName(draftName: string, activeName: string | null | undefined): string {
  const trimmed = draftName.trim()
  if (trimmed !== '') return trimmed
  return activeName !== null && activeName !== undefined && activeName !== '' ? activeName : FALLBACK_AGENT_NAME
}

export function exampleSystemPrompt(agentName: string): string {
  return [
    `You are ${agentName}, a helpful assistant.`,
    '',
    'About me:',
    '- I work as a <role>, mostly with <languages, tools, or topics>.',
    '',
    'How to respond:',
    '- Be concise and skip filler.',
    '- Do not use emojis.',
    '- Ask before doing anything that is hard to undo.',
  ]
    .map((line) => line + '\n')
    .join('')
}

export interface StepOutline {
  title: string
  line: string
}

/** What the welcome step's list says about each later step. */
export const STEP_OUTLINES: Record<Exclude<OnboardingStep, 'welcome'>, StepOutline> = {
  agent: { title: 'Name it', line: 'A name, a short description and an icon.' },
  provider: { title: 'Connect a model', line: 'Pick the provider it runs on and add an API key.' },
  'system-prompt': { title: 'Give it instructions', line: 'Who it is, what you work on, how it should answer.' },
  skills: { title: 'Teach it skills', line: 'Instructions it loads only when a chat needs them. Optional.' },
  mcp: { title: 'Give it tools', line: 'Connect MCP servers for GitHub, databases, browsers and more. Optional.' },
}
