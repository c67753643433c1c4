// The start-up sequence of the page: stages run one after another, and the
// steps of one stage run at the same time. Steps log their own failures with
// their own texts; a step that rejects anyway is logged here and never stops
// the steps beside it or the stages after it, so one broken store cannot keep
// the others empty.

export interface StartupStep {
  /** Names the step in the console when it rejects. */
  name: string
  run: () => Promise<void>
}

export type StartupStage = readonly StartupStep[]

export const STARTUP_STEP_FAILED = 'Start-up step failed:'

export async function runStartup(stages: readonly StartupStage[]): Promise<void> {
  for (const stage of stages) {
    const outcomes = await Promise.allSettled(stage.map(async (step) => step.run()))
    outcomes.forEach((outcome, index) => {
      if (outcome.status === 'rejected') {
        console.error(STARTUP_STEP_FAILED, stage[index]?.name, outcome.reason)
      }
    })
  }
}
