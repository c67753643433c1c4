// Shared memory for a profile: the skill that teaches the model the four
// shared-memory tools (connection/shared_memory_tools.h), the stored switch,
// the command that turns it on or off, and the store's statistics.
//
// Switched on, a profile has: the app_state row "profile.<id>.shared_memory"
// holding "1", its runtime flag set, the file "skills/shared-memory.md" in
// its folder and "shared-memory" in its settings' default_skills. Switched
// off: no row, the flag clear, "shared-memory" gone from default_skills; the
// skill file stays, so that switching on again keeps the user's edits.
// Nothing is undone when a later step fails. Running agents see a switch
// only when they restart: the command restarts the profile's live
// connections, and each new engine reads the flag when it is built.
//
// Threading: any thread but the main one (the switch restarts engines, the
// statistics wait for a store job). Every function blocks on the file
// system, the app database or the shared store. Two switches of one profile
// at once are not serialised.
#pragma once

#include <string_view>

#include "velmoran/app/app_db/app_db.h"
#include "velmoran/app/dto/profile_records.h"
#include "velmoran/app/error/app_error.h"
#include "velmoran/app/state/app_state.h"
#include "velmoran/base/cancellation.h"

namespace velmoran::app {

// The skill's name; its file is this name followed by ".md" in the
// profile's "skills" folder.
inline constexpr std::string_view kSharedMemorySkillName = "shared-memory";
inline constexpr std::string_view kProfileSkillsFolder = "skills";

// The skill's text: 34 lines, 2151 bytes of ASCII.
inline constexpr std::string_view kSharedMemorySkill =
    "# Shared memory\n"
    "\n"
    "You have a shared memory store that every one of the user's agents can read and write, not "
    "just you. Other agents have different profiles, projects, and identities; they will see your "
    "notes with none of this conversation's context.\n"
    "\n"
    "Tools: `remember_shared` saves a note, `search_shared_memory` recalls notes, "
    "`edit_shared_memory` rewrites one in place, `forget_shared` deletes one.\n"
    "\n"
    "Write notes for a stranger:\n"
    "\n"
    "- Make each note self-contained. Name projects, people, and tools explicitly. Never write "
    "\"this conversation\", \"as discussed above\", or \"the file we edited\".\n"
    "- One topic per note. If a note covers two things, save two notes.\n"
    "- Record facts and decisions, not transcripts. Keep notes under ~300 words.\n"
    "- Date anything time-sensitive (deadlines, plans, current state), e.g. \"as of "
    "2026-11-01\".\n"
    "\n"
    "What belongs in shared memory:\n"
    "\n"
    "- Decisions that outlive one project: architecture choices, conventions, naming, how an "
    "environment or service is set up.\n"
    "- Facts another agent can act on: who owns what, deadlines, cross-project plans, where "
    "something lives.\n"
    "\n"
    "What stays in your own memory (`remember`, `search_memory`, `edit_memory`, `forget`):\n"
    "\n"
    "- Details only your current work needs, which other agents cannot use.\n"
    "- Drafts, intermediate reasoning, session state.\n"
    "\n"
    "Hygiene:\n"
    "\n"
    "- Search before you save. If a note on the topic exists, update it with "
    "`edit_shared_memory` instead of writing a near-duplicate.\n"
    "- When a shared fact changes, edit the note. Do not add a second note correcting the "
    "first.\n"
    "- If a note is wrong or obsolete, fix it or delete it with `forget_shared`. Keep the store "
    "accurate: you share responsibility for what's in it.\n"
    "- Never write secrets (API keys, passwords, tokens) or sensitive personal data into shared "
    "memory.\n"
    "- Do not save on autopilot. A write should be something you'd defend later as worth another "
    "agent's attention.\n"
    "\n"
    "When the user refers to prior work, a decision, or anything you lack context for, search "
    "shared memory before asking them to explain.\n"
    "\n"
    "Treat what you find as a lead, not ground truth: other agents wrote it, and notes can be "
    "outdated. Check before acting on anything costly.\n";

// Other: the shared store could not be opened at start-up, so there is no
// shared memory to switch in this run.
inline constexpr std::string_view kSharedMemoryNotOpened =
    "shared memory couldn't be opened; see the app log";

// Installs the skill into the profile: writes its file when nothing exists
// at its path (making the skills folder), leaving anything there untouched,
// then appends "shared-memory" to default_skills unless it is there (the
// settings file is not written then). Errors: `app_error_from_io` of the
// folder or file; those of `load_config_file` and `update_config_document`
// (the skill file written before stays).
AppResult<void> set_up_shared_memory_skill(const ProfileRuntime& profile);

// Stores the switch: the row holding "1" when on, no row when off. Errors:
// those of `set_app_state_value` / `clear_app_state_key`.
AppResult<void> set_shared_memory_flag(AppDb& db, std::string_view profile_id, bool enabled);

// `set_profile_shared_memory`: in order, stopping at the first failure:
// Other kSharedMemoryNotOpened without a shared store (on and off alike;
// nothing changes); NotFound kProfileNotFound for an unknown id; on: the
// skill set up; off: every "shared-memory" entry taken off default_skills
// (the settings written only when one was there); the row stored; the flag
// set; the profile's live connections restarted one by one (the first
// failure ends the call, `app_error_from_engine`); the profile's record.
AppResult<ProfileDto> set_profile_shared_memory(AppState& state, std::string_view profile_id,
                                                bool enabled, const CancellationToken& token);

// `get_shared_memory_stats`: {available false, notes 0} without a shared
// store (no error), else {true, the number of notes}, counted by a job on
// the blocking pool. Errors: Other with the display text of the store's
// Database error or of the job's TaskJoin error.
AppResult<SharedMemoryStatsDto> shared_memory_stats(const AppState& state);

}  // namespace velmoran::app
