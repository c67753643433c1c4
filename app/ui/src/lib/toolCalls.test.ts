import { describe, expect, it } from 'vitest'
import type { JsonValue } from '../bindings'
import { displayValue, formatToolCall, parseToolOutput, type FormattedToolCall } from './toolCalls'

const long81 = 'x'.repeat(81)
const long80 = 'y'.repeat(80)

describe('formatToolCall', () => {
  const rows: Array<[string, string, JsonValue | undefined, FormattedToolCall]> = [
    [
      'a command with a timeout: the command is the summary, the rest a field',
      'execute_command',
      { command: 'ls -la', timeout: 5 },
      { summary: 'ls -la', fields: [{ key: 'timeout', label: 'timeout', value: '5', block: false }] },
    ],
    ['list_dir without a path lists "."', 'list_dir', {}, { summary: '.', fields: [] }],
    ['list_dir with an empty path lists "."', 'list_dir', { path: '' }, { summary: '.', fields: [] }],
    ['list_dir with a null path lists "."', 'list_dir', { path: null }, { summary: '.', fields: [] }],
    [
      'delegate_task without an agent is the inline sub-agent',
      'delegate_task',
      { task: 'Summarise the notes', tools: ['read_file', 'list_dir'], max_iterations: 4 },
      {
        summary: 'inline subagent',
        fields: [
          { key: 'task', label: 'Task', value: 'Summarise the notes', block: true },
          { key: 'tools', label: 'Tools', value: 'read_file, list_dir', block: false },
          { key: 'max_iterations', label: 'Max iterations', value: '4', block: false },
        ],
      },
    ],
    [
      'search joins pattern and path',
      'search',
      { path: 'src', pattern: 'foo', case_insensitive: true },
      { summary: 'foo · src', fields: [{ key: 'case_insensitive', label: 'Ignore case', value: 'yes', block: false }] },
    ],
    ['search without a path shows the pattern alone', 'search', { pattern: 'foo' }, { summary: 'foo', fields: [] }],
    [
      'a JSON text holding an object is read as that object',
      'read_file',
      '{"path":"a.txt","limit":20,"offset":3}',
      {
        summary: 'a.txt',
        fields: [
          { key: 'offset', label: 'From line', value: '3', block: false },
          { key: 'limit', label: 'Max lines', value: '20', block: false },
        ],
      },
    ],
    [
      'a text that is not JSON is one Input block',
      'execute_command',
      'ls -la; rm x',
      { summary: null, fields: [{ key: 'input', label: 'Input', value: 'ls -la; rm x', block: true }] },
    ],
    [
      'a JSON text holding a list is one Input block',
      'search',
      '[1, 2]',
      { summary: null, fields: [{ key: 'input', label: 'Input', value: '[1, 2]', block: true }] },
    ],
    [
      'a list input is one Input block, displayed',
      'search',
      ['a', 'b'],
      { summary: null, fields: [{ key: 'input', label: 'Input', value: 'a, b', block: true }] },
    ],
    [
      'a number input is one Input block',
      'forget',
      42,
      { summary: null, fields: [{ key: 'input', label: 'Input', value: '42', block: true }] },
    ],
    ['an absent input is an empty object', 'execute_command', undefined, { summary: null, fields: [] }],
    ['an empty text input is an empty object', 'web_fetch', '', { summary: null, fields: [] }],
    [
      'edit_file: removed and added blocks, then the flag',
      'edit_file',
      { replace_all: false, new_string: 'b', path: 'f.ts', old_string: 'a' },
      {
        summary: 'f.ts',
        fields: [
          { key: 'old_string', label: 'Replace', value: 'a', block: true, tone: 'removed' },
          { key: 'new_string', label: 'With', value: 'b', block: true, tone: 'added' },
          { key: 'replace_all', label: 'All occurrences', value: 'no', block: false },
        ],
      },
    ],
    [
      'unlabelled values: 81 characters or a line break make a block, 80 do not',
      'some_mcp_tool',
      { long_value: long81, two_lines: 'a\nb', just_fits: long80 },
      {
        summary: null,
        fields: [
          { key: 'long_value', label: 'long value', value: long81, block: true },
          { key: 'two_lines', label: 'two lines', value: 'a\nb', block: true },
          { key: 'just_fits', label: 'just fits', value: long80, block: false },
        ],
      },
    ],
    [
      'empty and null values are left out; nested values are indented JSON',
      'mcp_query',
      { a: '', b: null, c: { d: [1, { e: 2 }] } },
      {
        summary: null,
        fields: [
          { key: 'c', label: 'c', value: '{\n  "d": [\n    1,\n    {\n      "e": 2\n    }\n  ]\n}', block: true },
        ],
      },
    ],
    [
      'a tool named like an object property has no entry',
      'constructor',
      { path: 'x' },
      { summary: null, fields: [{ key: 'path', label: 'path', value: 'x', block: false }] },
    ],
  ]
  for (const [name, tool, input, expected] of rows) {
    it(name, () => expect(formatToolCall(tool, input)).toEqual(expected))
  }
})

describe('displayValue', () => {
  const rows: Array<[JsonValue, string]> = [
    ['text', 'text'],
    [true, 'yes'],
    [false, 'no'],
    [3.5, '3.5'],
    [null, 'null'],
    [[1, 'a', true, null], '1, a, true, null'],
    [[[1]], '[\n  [\n    1\n  ]\n]'],
    [{ a: 1 }, '{\n  "a": 1\n}'],
  ]
  for (const [value, shown] of rows) {
    it(`${JSON.stringify(value)} → ${JSON.stringify(shown)}`, () => expect(displayValue(value)).toBe(shown))
  }
})

describe('parseToolOutput', () => {
  const rows: Array<[string, string, ReturnType<typeof parseToolOutput>]> = [
    ['plain output unchanged', 'a\n\n b \n', { text: 'a\n\n b \n', truncatedAt: null, timedOut: false }],
    [
      'the truncation marker on the second line',
      'first line\n[output truncated at 65536 bytes]',
      { text: 'first line', truncatedAt: 65536, timedOut: false },
    ],
    [
      'a marker before the text leaves no leading blank lines',
      '[output truncated at 100 bytes]\n\n  \nrest\n\n',
      { text: 'rest', truncatedAt: 100, timedOut: false },
    ],
    [
      'only the first marker is removed',
      'a [output truncated at 1 bytes] b [output truncated at 2 bytes]',
      { text: 'a  b [output truncated at 2 bytes]', truncatedAt: 1, timedOut: false },
    ],
    [
      'a timed-out command',
      'Command timed out after 5 s\npartial',
      { text: 'Command timed out after 5 s\npartial', truncatedAt: null, timedOut: true },
    ],
    [
      'a timed-out command that was also cut',
      'Command timed out after 5 s\npartial\n[output truncated at 10 bytes]\n',
      { text: 'Command timed out after 5 s\npartial', truncatedAt: 10, timedOut: true },
    ],
    [
      'the timeout text only counts at the start',
      'x Command timed out after 5 s',
      { text: 'x Command timed out after 5 s', truncatedAt: null, timedOut: false },
    ],
    [
      'a marker without digits is text',
      'a [output truncated at many bytes]',
      { text: 'a [output truncated at many bytes]', truncatedAt: null, timedOut: false },
    ],
  ]
  for (const [name, text, expected] of rows) {
    it(name, () => expect(parseToolOutput(text)).toEqual(expected))
  }
})
