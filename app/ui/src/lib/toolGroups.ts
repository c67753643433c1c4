// The agent's tools as the Tools tab lists them: the built-in ones in their
// fixed order, then one group per MCP server.

import type { ToolSummaryDto } from '../bindings'

export const BUILT_IN_ORDER: readonly string[] = [
  'list_dir',
  'search',
  'read_file',
  'write_file',
  'edit_file',
  'remember',
  'edit_memory',
  'forget',
  'search_memory',
  'web_fetch',
  'delegate_task',
]

export const BUILT_IN_LABEL = 'Built-in'
export const MCP_GROUP_PREFIX = 'MCP · '

export interface ToolGroup {
  label: string
  tools: ToolSummaryDto[]
}

/** The MCP server a tool comes from (the text before its first "__"), or null for a built-in. */
export function mcpServerOf(name: string): string | null {
  const at = name.indexOf('__')
  return at < 0 ? null : name.slice(0, at)
}

function builtInRank(name: string): number {
  const at = BUILT_IN_ORDER.indexOf(name)
  return at < 0 ? BUILT_IN_ORDER.length : at
}

/** "Built-in" first (when it has tools), then the servers by the locale's collation. */
export function groupTools(tools: readonly ToolSummaryDto[]): ToolGroup[] {
  const builtIn: ToolSummaryDto[] = []
  const servers = new Map<string, ToolSummaryDto[]>()
  for (const tool of tools) {
    const server = mcpServerOf(tool.name)
    if (server === null) builtIn.push(tool)
    else servers.set(server, [...(servers.get(server) ?? []), tool])
  }
  // Array.prototype.sort is stable: unknown names keep the order received.
  builtIn.sort((a, b) => builtInRank(a.name) - builtInRank(b.name))
  const groups: ToolGroup[] = builtIn.length > 0 ? [{ label: BUILT_IN_LABEL, tools: builtIn }] : []
  const names = [...servers.keys()].sort((a, b) => a.localeCompare(b))
  for (const name of names) groups.push({ label: MCP_GROUP_PREFIX + name, tools: servers.get(name) ?? [] })
  return groups
}

/** Saved always-allowed names that no available tool carries, in the saved order. */
export function allowedButUnavailable(saved: readonly string[], tools: readonly ToolSummaryDto[]): string[] {
  const available = new Set(tools.map((tool) => tool.name))
  return saved.filter((name) => !available.has(name))
}
