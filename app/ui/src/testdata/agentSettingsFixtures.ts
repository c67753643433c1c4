// Records and answers for the agent settings tests: one agent "p1" whose
// commands all succeed until a test replaces an answer.

import type { AppConfigDto, McpStatusDto, ProfileDto, ToolSummaryDto } from '../bindings'
import type { Answer } from './answeringBridge'

export function agentProfile(isActive = false): ProfileDto {
  return {
    id: 'p1',
    name: 'Agent',
    description: '',
    icon: 'bot',
    color: '',
    template: 'blank',
    createdAt: 1,
    isActive,
    onboarded: true,
    embeddedConnectionId: 'local:p1',
    dir: '/data/profiles/p1',
    sharedMemory: false,
  }
}

export function appConfig(change: Partial<AppConfigDto> = {}): AppConfigDto {
  return {
    defaultProvider: 'loopback',
    maxIterations: 12,
    allowShell: true,
    alwaysAllowedTools: [],
    defaultSkills: [],
    ...change,
  }
}

export const TOOL: ToolSummaryDto = { name: 'read_file', description: 'Reads a file.' }
export const SERVER: McpStatusDto = { name: 'fs', transport: 'stdio', connected: true, toolCount: 2, error: null }

/** A rejection the way the back end sends one. */
export function refusal(message: string): Answer {
  return () => {
    throw { kind: 'other', message }
  }
}

/** Every command the agent settings page sends, answered with success. */
export function agentAnswers(active = false): Record<string, Answer> {
  return {
    list_profiles: () => [agentProfile(active)],
    read_config_structured: () => appConfig(),
    get_config_path: () => '/data/profiles/p1/config.toml',
    read_config: () => 'max_iterations = 12\n',
    save_config: () => null,
    get_system_prompt_path: () => '/data/profiles/p1/system.md',
    read_system_prompt: () => 'You are Agent.\n',
    save_system_prompt: () => null,
    save_general_settings: () => null,
    restart_agent: () => null,
    start_agent: () => null,
    list_available_skills: () => ['commit-style'],
    list_available_tools: () => [TOOL],
    list_mcp_server_statuses: () => [SERVER],
    list_subagents: () => [],
    get_mcp_server: () => null,
    save_mcp_server: () => null,
    delete_mcp_server: () => null,
    get_skill_content: () => 'Skill text\n',
    save_skill_content: () => null,
    delete_skill: () => null,
    get_subagent_content: () => '+++\n+++\n',
    save_subagent_content: () => null,
    delete_subagent: () => null,
    list_models: () => ({ defaultProvider: 'loopback', providers: [] }),
  }
}
