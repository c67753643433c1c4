// The editor of a folder of named text files (an agent's skills or its
// sub-agents): a list view, and an edit view over one file or a new one.

import { ref, type Ref } from 'vue'
import { errorMessage } from './ipc'

export const NAME_REQUIRED = 'Name is required'
export const SKILL_NAME_INVALID = "Name must be a single path component — letters, digits, dots, hyphens; no '/' or '..'"
export const SUBAGENT_NAME_INVALID = 'Name must be lowercase alphanumeric with hyphens/underscores only'

export const NEW_SKILL_TEMPLATE = "Describe the instructions this skill injects into the agent's system prompt.\n"

// The sub-agent reader knows max_iterations, not maxIterations, so the
// template's iteration line sets no limit; it stays as the file users know.
export const NEW_SUBAGENT_TEMPLATE = [
  '+++',
  'description = ""',
  'model = ""',
  'provider = ""',
  'tools = []',
  'maxIterations = 10',
  '+++',
  'You are a specialized agent. Describe your persona here.',
  '',
].join('\n')

/** A skill's file name: one path component, nothing a path could escape with. */
export function validateSkillName(raw: string): string | null {
  const name = raw.trim()
  if (name === '') return NAME_REQUIRED
  const broken =
    name === '.' ||
    name === '..' ||
    name.includes('/') ||
    name.includes('\\') ||
    name.includes('..') ||
    name.includes('\0') ||
    /^[A-Za-z]:/.test(name)
  return broken ? SKILL_NAME_INVALID : null
}

/** A sub-agent's name: lower-case letters, digits, "-" and "_". */
export function validateSubagentName(raw: string): string | null {
  const name = raw.trim()
  if (name === '') return NAME_REQUIRED
  return /^[a-z0-9_-]+$/.test(name) ? null : SUBAGENT_NAME_INVALID
}

export interface NamedFileSource {
  getContent(name: string): Promise<string>
  save(name: string, content: string): Promise<void>
  remove(name: string): Promise<void>
  validateName(name: string): string | null
  template: string
}

export interface NamedFileEditor {
  view: Ref<'list' | 'edit'>
  editingName: Ref<string>
  editingContent: Ref<string>
  error: Ref<string | null>
  isSaving: Ref<boolean>
  isNew: Ref<boolean>
  openEdit(name: string): Promise<void>
  openNew(): void
  backToList(): void
  handleSave(): Promise<void>
  handleDelete(name: string): Promise<void>
}

export function useNamedFileEditor(source: NamedFileSource): NamedFileEditor {
  const view = ref<'list' | 'edit'>('list')
  const editingName = ref('')
  const editingContent = ref('')
  const error = ref<string | null>(null)
  const isSaving = ref(false)
  const isNew = ref(false)

  // A file that cannot be read keeps the list; the list shows no error.
  async function openEdit(name: string): Promise<void> {
    error.value = null
    isNew.value = false
    editingName.value = name
    try {
      editingContent.value = await source.getContent(name)
      view.value = 'edit'
    } catch (failure) {
      error.value = errorMessage(failure)
    }
  }

  function openNew(): void {
    isNew.value = true
    editingName.value = ''
    editingContent.value = source.template
    error.value = null
    view.value = 'edit'
  }

  function backToList(): void {
    view.value = 'list'
  }

  // The name is checked for existing files too: one whose name breaks the
  // rule can be read here but not written back.
  async function handleSave(): Promise<void> {
    const name = editingName.value.trim()
    const refusal = source.validateName(name)
    if (refusal !== null) {
      error.value = refusal
      return
    }
    isSaving.value = true
    try {
      await source.save(name, editingContent.value)
      view.value = 'list'
    } catch (failure) {
      error.value = errorMessage(failure)
    } finally {
      isSaving.value = false
    }
  }

  async function handleDelete(name: string): Promise<void> {
    try {
      await source.remove(name)
      if (editingName.value === name) view.value = 'list'
    } catch (failure) {
      error.value = errorMessage(failure)
    }
  }

  return {
    view,
    editingName,
    editingContent,
    error,
    isSaving,
    isNew,
    openEdit,
    openNew,
    backToList,
    handleSave,
    handleDelete,
  }
}
