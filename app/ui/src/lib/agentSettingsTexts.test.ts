import { describe, expect, it } from 'vitest'
import { projectTabWarnings, sharedMemoryText, shellChoice, shellOptions, shellSetting, type ShellChoice } from './agentSettingsTexts'

describe("a project's shell select", () => {
  // [the project's setting, the select's choice]
  const rows: Array<[boolean | null, ShellChoice]> = [
    [null, 'agent'],
    [true, 'on'],
    [false, 'off'],
  ]
  for (const [setting, choice] of rows) {
    it(`shows ${String(setting)} as ${choice} and maps it back`, () => {
      expect(shellChoice(setting)).toBe(choice)
      expect(shellSetting(choice)).toBe(setting)
    })
  }

  it("names the agent's own setting in the first choice", () => {
    expect(shellOptions(true).map((option) => option.label)).toEqual(['Shell: agent (on)', 'Shell: on', 'Shell: off'])
    expect(shellOptions(false)[0]?.label).toBe('Shell: agent (off)')
  })
})

describe('texts', () => {
  it('counts shared notes in the singular only for one', () => {
    expect([0, 1, 2].map((count) => sharedMemoryText(count).match(/holds (\d+ \w+)\./)?.[1])).toEqual([
      '0 notes',
      '1 note',
      '2 notes',
    ])
  })

  it('warns about the home folder first, then the other agents', () => {
    expect(projectTabWarnings({ isHomeDir: true, alsoUsedBy: [{ name: 'Ada' }, { name: 'Bob' }] })).toEqual([
      'Your home folder: the agent can read and change everything in it.',
      'Also used by Ada, Bob: they could edit the same files at the same time.',
    ])
    expect(projectTabWarnings({ isHomeDir: false, alsoUsedBy: [] })).toEqual([])
  })
})
