// The general settings an agent's page saves: what was read, with the part
// the page changed. Every save writes all five fields, so the others go back
// as they were read.

import type { AppConfigDto, GeneralSettingsInput } from '../bindings'

export function generalSettingsWith(
  read: AppConfigDto,
  change: Partial<GeneralSettingsInput>,
): GeneralSettingsInput {
  return {
    defaultProvider: read.defaultProvider,
    maxIterations: read.maxIterations,
    allowShell: read.allowShell,
    alwaysAllowedTools: [...read.alwaysAllowedTools],
    defaultSkills: [...read.defaultSkills],
    ...change,
  }
}
