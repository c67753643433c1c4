import { describe, expect, it } from 'vitest'
import {
  NAME_REQUIRED,
  NEW_SKILL_TEMPLATE,
  NEW_SUBAGENT_TEMPLATE,
  SKILL_NAME_INVALID,
  SUBAGENT_NAME_INVALID,
  useNamedFileEditor,
  validateSkillName,
  validateSubagentName,
  type NamedFileSource,
} from './namedFileEditor'

describe('name rules', () => {
  const skillRows: Array<[string, string | null]> = [
    ['commit-style', null],
    ['  review.v2 ', null],
    ['', NAME_REQUIRED],
    ['   ', NAME_REQUIRED],
    ['.', SKILL_NAME_INVALID],
    ['..', SKILL_NAME_INVALID],
    ['a..b', SKILL_NAME_INVALID],
    ['a/b', SKILL_NAME_INVALID],
    ['a\\b', SKILL_NAME_INVALID],
    ['a\0b', SKILL_NAME_INVALID],
    ['C:x', SKILL_NAME_INVALID],
    ['1:x', null],
  ]
  for (const [name, expected] of skillRows) {
    it(`skill ${JSON.stringify(name)} → ${expected ?? 'valid'}`, () => expect(validateSkillName(name)).toBe(expected))
  }

  const subagentRows: Array<[string, string | null]> = [
    ['code-reviewer', null],
    [' a_1 ', null],
    ['', NAME_REQUIRED],
    ['Reviewer', SUBAGENT_NAME_INVALID],
    ['a.b', SUBAGENT_NAME_INVALID],
    ['a b', SUBAGENT_NAME_INVALID],
  ]
  for (const [name, expected] of subagentRows) {
    it(`sub-agent ${JSON.stringify(name)} → ${expected ?? 'valid'}`, () => expect(validateSubagentName(name)).toBe(expected))
  }

  it('the messages are the product texts', () => {
    expect([NAME_REQUIRED, SKILL_NAME_INVALID, SUBAGENT_NAME_INVALID]).toEqual([
      'Name is required',
      "Name must be a single path component — letters, digits, dots, hyphens; no '/' or '..'",
      'Name must be lowercase alphanumeric with hyphens/underscores only',
    ])
  })
})

describe('templates', () => {
  it('a new skill is one line of guidance', () => {
    expect(NEW_SKILL_TEMPLATE).toBe("Describe the instructions this skill injects into the agent's system prompt.\n")
  })

  it('a new sub-agent is eight lines, each ended by a newline', () => {
    expect(NEW_SUBAGENT_TEMPLATE).toBe(
      '+++\ndescription = ""\nmodel = ""\nprovider = ""\ntools = []\nmaxIterations = 10\n+++\nYou are a specialized agent. Describe your persona here.\n',
    )
    expect(NEW_SUBAGENT_TEMPLATE.split('\n')).toHaveLength(9)
  })
})

function folder(files: Record<string, string>) {
  const saves: Array<[string, string]> = []
  let failNext: string | null = null
  const take = () => {
    const message = failNext
    failNext = null
    if (message !== null) throw { kind: 'other', message }
  }
  const source: NamedFileSource = {
    async getContent(name) {
      take()
      const text = files[name]
      if (text === undefined) throw { kind: 'not_found', message: `no file ${name}` }
      return text
    },
    async save(name, content) {
      take()
      saves.push([name, content])
      files[name] = content
    },
    async remove(name) {
      take()
      delete files[name]
    },
    validateName: validateSubagentName,
    template: 'TEMPLATE',
  }
  return { source, saves, files, fail: (message: string) => (failNext = message) }
}

describe('useNamedFileEditor', () => {
  it('a new file starts from the template and saves under the trimmed name', async () => {
    const dir = folder({})
    const editor = useNamedFileEditor(dir.source)
    expect(editor.view.value).toBe('list')
    editor.openNew()
    expect([editor.view.value, editor.isNew.value, editor.editingName.value, editor.editingContent.value]).toEqual([
      'edit',
      true,
      '',
      'TEMPLATE',
    ])
    editor.editingName.value = '  reviewer '
    const saving = editor.handleSave()
    expect(editor.isSaving.value).toBe(true)
    await saving
    expect(editor.isSaving.value).toBe(false)
    expect(dir.saves).toEqual([['reviewer', 'TEMPLATE']])
    expect(editor.view.value).toBe('list')
  })

  it('a broken name stops the save before anything is written, also for an existing file', async () => {
    const dir = folder({ Legacy: 'old' })
    const editor = useNamedFileEditor(dir.source)
    editor.openNew()
    await editor.handleSave()
    expect(editor.error.value).toBe(NAME_REQUIRED)
    await editor.openEdit('Legacy')
    expect([editor.view.value, editor.editingContent.value, editor.error.value]).toEqual(['edit', 'old', null])
    await editor.handleSave()
    expect(editor.error.value).toBe(SUBAGENT_NAME_INVALID)
    expect(dir.saves).toEqual([])
    expect(editor.view.value).toBe('edit')
  })

  it('a file that cannot be opened keeps the list and records the error', async () => {
    const editor = useNamedFileEditor(folder({}).source)
    await editor.openEdit('missing')
    expect(editor.view.value).toBe('list')
    expect(editor.error.value).toBe('no file missing')
  })

  it('a refused save stays in the editor with the message', async () => {
    const dir = folder({ a: 'x' })
    const editor = useNamedFileEditor(dir.source)
    await editor.openEdit('a')
    dir.fail('disk full')
    await editor.handleSave()
    expect([editor.view.value, editor.error.value, editor.isSaving.value]).toEqual(['edit', 'disk full', false])
  })

  it('deleting the open file returns to the list; a refusal is shown', async () => {
    const dir = folder({ a: 'x', b: 'y' })
    const editor = useNamedFileEditor(dir.source)
    await editor.openEdit('a')
    dir.fail('locked')
    await editor.handleDelete('a')
    expect([editor.view.value, editor.error.value]).toEqual(['edit', 'locked'])
    await editor.handleDelete('b')
    expect(editor.view.value).toBe('edit')
    await editor.handleDelete('a')
    expect(editor.view.value).toBe('list')
    expect(Object.keys(dir.files)).toEqual([])
  })
})
