import { describe, expect, it } from 'vitest'
import type { ToolSummaryDto } from '../bindings'
import { allowedButUnavailable, BUILT_IN_ORDER, groupTools, mcpServerOf } from './toolGroups'

const tools = (...names: string[]): ToolSummaryDto[] => names.map((name) => ({ name, description: `${name} does it` }))
const shape = (list: ToolSummaryDto[]) => groupTools(list).map((group) => [group.label, group.tools.map((tool) => tool.name)])

describe('groupTools', () => {
  it('built-in first, then each MCP server with its tools in the order received', () => {
    expect(shape(tools('fs__read', 'read_file', 'fs__write'))).toEqual([
      ['Built-in', ['read_file']],
      ['MCP · fs', ['fs__read', 'fs__write']],
    ])
  })

  it('a tool belongs to the server before its first "__"', () => {
    expect(mcpServerOf('a__b__c')).toBe('a')
    expect(shape(tools('a__b__c'))).toEqual([['MCP · a', ['a__b__c']]])
  })

  it('built-ins follow the fixed order; unknown names come last in the order received', () => {
    const received = tools('execute_command', 'delegate_task', 'shared_recall', 'list_dir', 'web_fetch', 'read_file')
    expect(shape(received)).toEqual([
      ['Built-in', ['list_dir', 'read_file', 'web_fetch', 'delegate_task', 'execute_command', 'shared_recall']],
    ])
    expect(BUILT_IN_ORDER).toHaveLength(11)
  })

  it('servers are ordered by the collation, not by arrival', () => {
    expect(shape(tools('zeta__x', 'Beta__y', 'alpha__z')).map(([label]) => label)).toEqual(['MCP · alpha', 'MCP · Beta', 'MCP · zeta'])
    expect(groupTools([])).toEqual([])
  })
})

describe('allowedButUnavailable', () => {
  it('lists saved names no tool carries, in the saved order', () => {
    expect(allowedButUnavailable(['gh__pr', 'read_file', 'db__q'], tools('read_file'))).toEqual(['gh__pr', 'db__q'])
  })
})
