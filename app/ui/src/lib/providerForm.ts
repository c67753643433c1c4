// The provider editor's form and the rules around it: what the form starts
// from, when it differs from what is saved, what a save sends, and the checks
// a new custom provider passes. Pure, so the components stay thin.

import type { DeepReadonly } from 'vue'
import type { EffortLevel, KnownProviderDto, ProviderDto, ProviderInput, ProviderKindName } from '../bindings'

/** A provider as the settings store hands it out. */
export type ProviderRecord = DeepReadonly<ProviderDto>
/** A catalogue card as the settings store hands it out. */
export type KnownProviderCard = DeepReadonly<KnownProviderDto>

export const PROVIDER_KINDS: ReadonlyArray<{ value: ProviderKindName; label: string }> = [
  { value: 'openai_compatible', label: 'OpenAI-compatible' },
  { value: 'openai', label: 'OpenAI' },
  { value: 'anthropic', label: 'Anthropic' },
  { value: 'gemini', label: 'Google Gemini' },
]

export const EFFORT_CHOICES: ReadonlyArray<{ value: EffortLevel; label: string }> = [
  { value: 'default', label: 'API default' },
  { value: 'low', label: 'Low' },
  { value: 'medium', label: 'Medium' },
  { value: 'high', label: 'High' },
]

export const NAME_REQUIRED = 'Name is required'
export const NAME_CHARACTERS = 'Lowercase alphanumeric, hyphens and underscores only'
export const NAME_TAKEN = 'A provider with this name already exists'
export const API_BASE_REQUIRED = 'API base URL is required'
export const MODEL_REQUIRED = 'Add at least one model'

/** A kind's label; a kind the list doesn't know shows as its own text. */
export function kindLabel(kind: string): string {
  return PROVIDER_KINDS.find((choice) => choice.value === kind)?.label ?? kind
}

/** Whether the kind speaks the OpenAI wire format, where replaying thinking applies. */
export function kindReplaysThinking(kind: ProviderKindName): boolean {
  return kind === 'openai' || kind === 'openai_compatible'
}

/** What an editor falls back to for a provider that has no saved value. */
export interface ProviderDefaults {
  apiBase: string
  defaultModel: string
  models: readonly string[]
  envVar: string | null
  effort: EffortLevel
}

export interface ProviderForm {
  kind: ProviderKindName
  defaultModel: string
  models: string[]
  apiBase: string
  envVar: string
  timeoutSecs: number | null
  maxTokens: number | null
  contextWindow: number | null
  replayThinking: boolean
  effort: EffortLevel
}

export function knownProviderDefaults(card: KnownProviderCard): ProviderDefaults {
  return {
    apiBase: card.apiBase,
    defaultModel: card.defaultModel,
    models: card.models,
    envVar: card.envVar,
    effort: card.effort,
  }
}

export function initialForm(configured: ProviderRecord | null, defaults: ProviderDefaults): ProviderForm {
  if (configured === null) {
    return {
      kind: 'openai_compatible',
      defaultModel: defaults.defaultModel,
      models: [...defaults.models],
      apiBase: defaults.apiBase,
      envVar: defaults.envVar ?? '',
      timeoutSecs: null,
      maxTokens: null,
      contextWindow: null,
      replayThinking: false,
      effort: defaults.effort,
    }
  }
  // A saved provider without an env var has none: the default's would show
  // as a change nobody made.
  return {
    kind: configured.kind,
    defaultModel: configured.defaultModel,
    models: [...configured.models],
    apiBase: configured.apiBase,
    envVar: configured.envVar ?? '',
    timeoutSecs: configured.timeoutSecs,
    maxTokens: configured.maxTokens,
    contextWindow: configured.contextWindow,
    replayThinking: configured.replayThinking,
    effort: configured.effort,
  }
}

/** The editor's state beside the form. */
export interface KeyState {
  keyInput: string
  clearKey: boolean
}

function sameList(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((item, index) => item === b[index])
}

/** Whether saving would change anything; a provider that isn't configured has nothing to save. */
export function hasUnsavedChanges(
  form: ProviderForm,
  key: KeyState,
  configured: ProviderRecord | null,
  isCustom: boolean,
): boolean {
  if (configured === null) return false
  const envVar = form.envVar === '' ? null : form.envVar
  return (
    (isCustom && form.kind !== configured.kind) ||
    form.defaultModel !== configured.defaultModel ||
    form.apiBase !== configured.apiBase ||
    envVar !== configured.envVar ||
    form.timeoutSecs !== configured.timeoutSecs ||
    form.maxTokens !== configured.maxTokens ||
    form.contextWindow !== configured.contextWindow ||
    form.replayThinking !== configured.replayThinking ||
    form.effort !== configured.effort ||
    !sameList(form.models, configured.models) ||
    key.keyInput.trim() !== '' ||
    key.clearKey
  )
}

/** A model list with its default, as the editor and the dialog edit it. */
export interface ModelList {
  models: string[]
  defaultModel: string
}

/**
 * Appends the trimmed name unless it is empty or listed already; the first
 * model becomes the default. Answers whether it was added (the caller then
 * empties its input).
 */
export function addModel(list: ModelList, input: string): boolean {
  const name = input.trim()
  if (name === '' || list.models.includes(name)) return false
  list.models.push(name)
  if (list.defaultModel === '') list.defaultModel = name
  return true
}

/** Removes a model; when it was the default, the first remaining one takes over. */
export function removeModel(list: ModelList, name: string): void {
  list.models = list.models.filter((model) => model !== name)
  if (list.defaultModel === name) list.defaultModel = list.models[0] ?? ''
}

/** A number field's text: empty is null, anything else is taken as a number. */
export function parseNumberField(text: string): number | null {
  return text.trim() === '' ? null : Number(text)
}

function trimmedOrNull(text: string): string | null {
  const trimmed = text.trim()
  return trimmed === '' ? null : trimmed
}

/** What saving an editor sends. A known provider keeps the kind its name implies. */
export function editorInput(form: ProviderForm, key: KeyState, isCustom: boolean): ProviderInput {
  return {
    kind: isCustom ? form.kind : null,
    apiBase: form.apiBase,
    defaultModel: form.defaultModel,
    models: [...form.models],
    envVar: trimmedOrNull(form.envVar),
    apiKey: trimmedOrNull(key.keyInput),
    clearApiKey: key.clearKey,
    timeoutSecs: form.timeoutSecs,
    maxTokens: form.maxTokens,
    contextWindow: form.contextWindow,
    replayThinking: kindReplaysThinking(form.kind) ? form.replayThinking : false,
    effort: form.effort,
  }
}

/** What turning a known provider on saves: the catalogue's card as it is. */
export function knownProviderInput(card: KnownProviderCard): ProviderInput {
  return {
    kind: null,
    apiBase: card.apiBase,
    defaultModel: card.defaultModel,
    models: [...card.models],
    envVar: card.envVar,
    apiKey: null,
    clearApiKey: false,
    timeoutSecs: null,
    maxTokens: null,
    contextWindow: null,
    replayThinking: false,
    effort: card.effort,
  }
}

/** The custom-provider dialog's fields. */
export interface CustomProviderDraft {
  name: string
  kind: ProviderKindName
  apiBase: string
  models: string[]
  defaultModel: string
  apiKey: string
  envVar: string
}

export function emptyCustomProviderDraft(): CustomProviderDraft {
  return { name: '', kind: 'openai_compatible', apiBase: '', models: [], defaultModel: '', apiKey: '', envVar: '' }
}

const PROVIDER_NAME = /^[a-z0-9_-]+$/

/**
 * Checks a new custom provider against the configured names. Answers the
 * first failed check's message, or the name and input to save.
 */
export function validateCustomProvider(
  draft: CustomProviderDraft,
  configuredNames: readonly string[],
): { error: string } | { name: string; input: ProviderInput } {
  const name = draft.name.trim().toLowerCase()
  if (name === '') return { error: NAME_REQUIRED }
  if (!PROVIDER_NAME.test(name)) return { error: NAME_CHARACTERS }
  if (configuredNames.includes(name)) return { error: NAME_TAKEN }
  if (draft.apiBase.trim() === '') return { error: API_BASE_REQUIRED }
  if (draft.defaultModel === '') return { error: MODEL_REQUIRED }
  return {
    name,
    input: {
      kind: draft.kind,
      apiBase: draft.apiBase.trim(),
      defaultModel: draft.defaultModel,
      models: [...draft.models],
      envVar: trimmedOrNull(draft.envVar),
      apiKey: trimmedOrNull(draft.apiKey),
      clearApiKey: false,
      timeoutSecs: null,
      maxTokens: null,
      contextWindow: null,
      replayThinking: false,
      effort: 'default',
    },
  }
}

/**
 * The dialog's base URL after its kind changed: the known provider named like
 * the new kind lends its URL while the field is blank or still holds the
 * previous kind's; a URL the user typed stays.
 */
export function baseUrlForKind(
  current: string,
  previousKind: ProviderKindName,
  nextKind: ProviderKindName,
  known: readonly KnownProviderCard[],
): string {
  const urlOf = (kind: ProviderKindName) => known.find((card) => card.name === kind)?.apiBase ?? ''
  if (current.trim() !== '' && current !== urlOf(previousKind)) return current
  return urlOf(nextKind)
}

/**
 * The selection after the list of names changed: it stays while listed, else
 * moves to the first configured name, else the first name, else none.
 */
export function nextSelection(
  current: string | null,
  names: readonly string[],
  configuredNames: readonly string[],
): string | null {
  if (current !== null && names.includes(current)) return current
  return names.find((name) => configuredNames.includes(name)) ?? names[0] ?? null
}
